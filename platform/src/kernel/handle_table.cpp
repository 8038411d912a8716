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

// Asymmetric fences. Every handle call borrows, few close: a borrow orders its hazard store
// before its re-check with a compiler barrier only, and a close makes up for it with
// membarrier(), which runs a full barrier on every running thread of the process. Without
// the system call (or under ThreadSanitizer, which cannot see it) both sides fence fully.
bool AsymmetricFences() {
  static const bool registered =
      !kThreadSanitizer && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

// Makes the hazard visible before the borrower re-reads the slot.
void PublishHazard(HazardRecord& hazard, KernelObject* object) {
  if (AsymmetricFences()) {
    hazard.object.store(object, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    hazard.object.store(object, std::memory_order_seq_cst);
  }
}

// Whether a thread other than the caller has a hazard record, i.e. may be borrowing.
bool OtherBorrowersPossible() {
  const HazardRecord* mine = CurrentThread().hazard;
  for (HazardRecord* record = FirstHazardRecord(); record; record = record->next)
    if (record != mine && record->inUse.load(std::memory_order_seq_cst)) return true;
  return false;
}

void CloserFence() {
  if (!AsymmetricFences()) return;  // the borrowers fenced themselves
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
  uint32_t generation = 0;  // guarded by the table lock
};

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
    slot.object.store(object.Detach(), std::memory_order_release);
    slot.handle.store(value, std::memory_order_release);
    return reinterpret_cast<HANDLE>(value);
  }

  Ref<KernelObject> Remove(HANDLE handle) {
    KernelObject* object = nullptr;
    {
      std::lock_guard lock(mLock);
      Slot* slot = Find(handle);
      if (!slot) return {};
      slot->handle.store(0, std::memory_order_seq_cst);
      object = slot->object.exchange(nullptr, std::memory_order_seq_cst);
      mFree.push_back(IndexOf(handle));
    }
    WaitForBorrowers(object);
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
  // Borrows are short and never block, so a brief yield loop is enough. A thread without a
  // hazard record has never borrowed, and one that takes a record now sees the slot empty.
  static void WaitForBorrowers(KernelObject* object) {
    if (!OtherBorrowersPossible()) return;
    CloserFence();
    for (HazardRecord* record = FirstHazardRecord(); record; record = record->next)
      while (record->object.load(std::memory_order_seq_cst) == object) sched_yield();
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

BorrowedHandle::BorrowedHandle(HANDLE handle) {
  Slot* slot = Table().Find(handle);
  if (!slot) return;
  KernelObject* object = slot->object.load(std::memory_order_acquire);
  if (!object) return;
  HazardRecord* hazard = CurrentThread().hazard;
  PublishHazard(*hazard, object);
  // Still the same handle and object after the hazard is visible: CloseHandle now waits for us.
  if (slot->object.load(std::memory_order_seq_cst) != object ||
      slot->handle.load(std::memory_order_seq_cst) != reinterpret_cast<uintptr_t>(handle)) {
    hazard->object.store(nullptr, std::memory_order_release);
    return;
  }
  mHazard = hazard;
  mObject = object;
  mAccess = slot->access.load(std::memory_order_relaxed);
}

}  // namespace platform::kernel
