#include "platform/src/kernel/handle_table.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "errhandlingapi.h"
#include "winerror.h"

namespace platform::kernel {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Whether a thread other than the caller has a hazard record, i.e. may be borrowing.
bool OtherBorrowersPossible() {
  const HazardRecord* mine = CurrentThread().hazard;
  for (HazardRecord* record = FirstHazardRecord(); record; record = record->next)
    if (record != mine && record->inUse.load(std::memory_order_seq_cst)) return true;
  return false;
}

void CloserFence() {
  if (!AsymmetricFencesRegistered()) return;  // the borrowers fenced themselves
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // Registration belongs to the address space; make sure of it (a forked child) and retry.
  syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

constexpr uintptr_t kSlotsPerChunk = 1024;
constexpr uintptr_t kChunks = 1024;
constexpr uintptr_t kIndexBits = 20;
constexpr uintptr_t kGenerationBits = 9;
constexpr size_t kMinimumFreeBeforeReuse = 4096;

struct Slot {
  std::atomic<uintptr_t> handle{0};
  std::atomic<KernelObject*> object{nullptr};
  std::atomic<DWORD> access{0};
  // The hazard record of the one thread that has used the handle (its creator first), or
  // kManyBorrowers. A close by that same thread has no one to wait for and skips the fence.
  std::atomic<HazardRecord*> borrower{nullptr};
  uint32_t generation = 0;  // guarded by the table lock
};

HazardRecord* const kManyBorrowers = reinterpret_cast<HazardRecord*>(uintptr_t(1));

class HandleTable {
 public:
  HANDLE Insert(Ref<KernelObject> object, DWORD access) {
    std::lock_guard lock(mLock);
    uintptr_t index;
    if (mFree.size() >= kMinimumFreeBeforeReuse || (mNext == kSlotsPerChunk * kChunks && !mFree.empty())) {
      index = mFree.front();
      mFree.pop_front();
    } else if (mNext < kSlotsPerChunk * kChunks) {
      index = mNext++;
      if (index % kSlotsPerChunk == 0)
        mChunks[index / kSlotsPerChunk].store(new Slot[kSlotsPerChunk], std::memory_order_release);
    } else {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Slot& slot = SlotAt(index);
    slot.generation = (slot.generation + 1) & ((1u << kGenerationBits) - 1);
    const uintptr_t value = (uintptr_t(slot.generation) << (kIndexBits + 2)) | ((index + 1) << 2);
    slot.access.store(access, std::memory_order_relaxed);
    slot.borrower.store(CurrentThread().hazard, std::memory_order_relaxed);
    slot.object.store(object.Detach(), std::memory_order_release);
    slot.handle.store(value, std::memory_order_release);
    return reinterpret_cast<HANDLE>(value);
  }

  Ref<KernelObject> Remove(HANDLE handle) {
    KernelObject* object = nullptr;
    bool onlyMine = false;
    {
      std::lock_guard lock(mLock);
      Slot* slot = Find(handle);
      if (!slot) return {};
      slot->handle.store(0, std::memory_order_seq_cst);
      object = slot->object.exchange(nullptr, std::memory_order_seq_cst);
      // Read after the slot is empty: a borrower that marks the slot later finds it empty.
      onlyMine = slot->borrower.load(std::memory_order_seq_cst) == CurrentThread().hazard;
      mFree.push_back(IndexOf(handle));
    }
    if (onlyMine)
      ClearHandle(*CurrentThread().hazard, reinterpret_cast<uintptr_t>(handle));
    else
      WaitForBorrowers(reinterpret_cast<uintptr_t>(handle));
    return Ref<KernelObject>::Adopt(object);
  }

  // The slot a handle value names, if it is open now (no lock needed).
  Slot* Find(HANDLE handle) const {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 3) != 0 || value >= (uintptr_t(1) << (kIndexBits + kGenerationBits + 2))) return nullptr;
    const uintptr_t index = IndexOf(handle);
    if (index >= kSlotsPerChunk * kChunks) return nullptr;
    Slot* chunk = mChunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    Slot& slot = chunk[index % kSlotsPerChunk];
    return slot.handle.load(std::memory_order_acquire) == value ? &slot : nullptr;
  }

 private:
  static uintptr_t IndexOf(HANDLE handle) {
    return ((reinterpret_cast<uintptr_t>(handle) >> 2) & ((uintptr_t(1) << kIndexBits) - 1)) - 1;
  }
  Slot& SlotAt(uintptr_t index) {
    return mChunks[index / kSlotsPerChunk].load(std::memory_order_relaxed)[index % kSlotsPerChunk];
  }
  // Clears the handle from every hazard record, then waits for the calls that read it
  // before that: a record cleared while its thread is busy may be in such a call. Borrows
  // are short and never block, so a brief yield loop is enough. A record showing the handle
  // again was published by a borrow that raced with the removal; its re-check of the slot
  // decides, so clear and look once more. A thread without a hazard record has never
  // borrowed, and one that takes a record now sees the slot empty.
  static void WaitForBorrowers(uintptr_t handle) {
    HazardRecord* mine = CurrentThread().hazard;
    ClearHandle(*mine, handle);  // this thread is not borrowing now
    if (!OtherBorrowersPossible()) return;
    for (bool again = true; again;) {
      again = false;
      for (HazardRecord* record = FirstHazardRecord(); record; record = record->next)
        if (record != mine) ClearHandle(*record, handle);
      CloserFence();
      for (HazardRecord* record = FirstHazardRecord(); record && !again; record = record->next) {
        if (record == mine) continue;
        for (;;) {
          const uintptr_t seen = record->handle.load(std::memory_order_seq_cst);
          if (seen == handle) {
            again = true;
            break;
          }
          // Another handle: the thread has moved on to a later borrow.
          if (seen != 0 || record->busy.load(std::memory_order_seq_cst) == 0) break;
          sched_yield();
        }
      }
    }
  }

  static void ClearHandle(HazardRecord& record, uintptr_t handle) {
    uintptr_t expected = handle;
    record.handle.compare_exchange_strong(expected, 0, std::memory_order_seq_cst, std::memory_order_relaxed);
  }

  std::mutex mLock;
  std::atomic<Slot*> mChunks[kChunks] = {};
  uintptr_t mNext = 0;
  std::deque<uintptr_t> mFree;

  friend class platform::kernel::BorrowedHandle;
};

HandleTable& Table() {
  static auto* table = new HandleTable();  // never destroyed: threads may outlive static destruction
  return *table;
}

}  // namespace

HANDLE InsertHandle(Ref<KernelObject> object, DWORD access) { return Table().Insert(std::move(object), access); }

Ref<KernelObject> RemoveHandle(HANDLE handle) { return Table().Remove(handle); }

// Asymmetric fences. Every handle call borrows, few close: a borrow orders its hazard stores
// before its re-checks with a compiler barrier only, and a close makes up for it with
// membarrier(), which runs a full barrier on every running thread of the process. Without
// the system call (or under ThreadSanitizer, which cannot see it) both sides fence fully.
bool AsymmetricFencesRegistered() {
  static const bool registered =
      !kThreadSanitizer && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

namespace {

// Records that `mine` uses the slot, before its hazard shows and the slot is checked again.
// The read-modify-write is a full fence, so a closer either sees the mark or this borrow
// finds the slot empty. A thread that is the slot's one borrower already writes nothing.
void MarkBorrower(Slot& slot, HazardRecord* mine) {
  HazardRecord* seen = slot.borrower.load(std::memory_order_relaxed);
  while (seen != mine && seen != kManyBorrowers) {
    HazardRecord* const next = seen == nullptr ? mine : kManyBorrowers;
    if (slot.borrower.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_relaxed)) return;
  }
}

}  // namespace

void BorrowedHandle::BorrowFromTable(ThreadContext& thread, uintptr_t value) {
  HazardRecord& hazard = *thread.hazard;
  Slot* slot = Table().Find(reinterpret_cast<HANDLE>(value));
  KernelObject* object = slot ? slot->object.load(std::memory_order_acquire) : nullptr;
  if (!object) {
    hazard.busy.store(0, std::memory_order_release);
    return;
  }
  MarkBorrower(*slot, &hazard);
  thread.borrowedObject = object;
  thread.borrowedAccess = slot->access.load(std::memory_order_relaxed);
  // Busy before the handle shows: a closer that clears the handle then waits for this call.
  hazard.busy.store(1, std::memory_order_relaxed);
  StoreBeforeLoads(thread, hazard.handle, value);
  // Still the same handle and object after the hazard is visible: CloseHandle now waits for us.
  if (slot->object.load(std::memory_order_seq_cst) != object || slot->handle.load(std::memory_order_seq_cst) != value) {
    hazard.handle.store(0, std::memory_order_relaxed);
    hazard.busy.store(0, std::memory_order_release);
    return;
  }
  mHazard = &hazard;
  mObject = object;
  mAccess = thread.borrowedAccess;
}

}  // namespace platform::kernel
