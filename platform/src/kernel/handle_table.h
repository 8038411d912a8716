// The process's handle table. A HANDLE is a slot index with a generation, a multiple of 4
// below 2^31, never NULL or INVALID_HANDLE_VALUE; a closed value comes back only after its
// slot has been reused 512 times, and slots are recycled first in, first out from a pool of
// at least 4096, so stale handles fail with ERROR_INVALID_HANDLE instead of reaching a new
// object. Lookups take no lock: a call borrows the handle through its thread's hazard
// record, and CloseHandle waits for the borrowers of that handle to move on before dropping
// the table's reference (borrowers through other handles are covered by those handles'
// references). The record keeps the last handle after the call, so a thread that calls on
// the same handle again skips the table; CloseHandle clears it from every record. A call
// that blocks takes a reference of its own first. The slot remembers the one thread that
// has used the handle; when that thread closes it there is no one to wait for, and the
// close costs no fence.
#pragma once

#include "platform/src/kernel/object.h"
#include "platform/src/kernel/thread_context.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// Inserts a reference; NULL (with ERROR_NOT_ENOUGH_MEMORY) when the table is full.
HANDLE InsertHandle(Ref<KernelObject> object, DWORD access);

// Removes the handle and returns the table's reference, or null for a handle that is not open.
Ref<KernelObject> RemoveHandle(HANDLE handle);

// Stores `value` and orders the store before the caller's next loads, as a closer sees it.
// With asymmetric fences (ThreadContext::asymmetricFences) a compiler barrier does, as the
// closer runs membarrier().
template <class T>
inline void StoreBeforeLoads(const ThreadContext& thread, std::atomic<T>& word, T value) {
  if (thread.asymmetricFences) {
    word.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    word.store(value, std::memory_order_seq_cst);
  }
}

// The object behind a handle, for the length of one call on this thread. Only one borrow
// may be active per thread at a time.
class BorrowedHandle {
 public:
  explicit BorrowedHandle(HANDLE handle) {
    ThreadContext& thread = CurrentThread();
    HazardRecord& hazard = *thread.hazard;
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // The handle this thread borrowed last, unless a CloseHandle cleared it meanwhile: once
    // busy is visible, a closer that has not cleared it yet waits for this call to end.
    if (value != 0 && hazard.handle.load(std::memory_order_relaxed) == value) {
      StoreBeforeLoads(thread, hazard.busy, 1u);
      if (hazard.handle.load(std::memory_order_seq_cst) == value) {
        mHazard = &hazard;
        mObject = thread.borrowedObject;
        mAccess = thread.borrowedAccess;
        return;
      }
    }
    BorrowFromTable(thread, value);
  }
  ~BorrowedHandle() { Clear(); }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;

  [[nodiscard]] explicit operator bool() const { return mObject != nullptr; }
  KernelObject* get() const { return mObject; }
  DWORD access() const { return mAccess; }
  // A reference that outlives the borrow.
  Ref<KernelObject> Keep() const { return Ref<KernelObject>::Share(mObject); }
  // Ends the borrow early.
  void Clear() {
    if (mHazard) mHazard->busy.store(0, std::memory_order_release);
    mHazard = nullptr;
    mObject = nullptr;
  }

 private:
  void BorrowFromTable(ThreadContext& thread, uintptr_t value);

  HazardRecord* mHazard = nullptr;
  KernelObject* mObject = nullptr;
  DWORD mAccess = 0;
};

// The handle's object when it is open and of the given type, else null (the caller reports
// ERROR_INVALID_HANDLE).
template <class T>
T* BorrowAs(const BorrowedHandle& borrowed, ObjectType type) {
  return borrowed && borrowed.get()->type() == type ? static_cast<T*>(borrowed.get()) : nullptr;
}

}  // namespace platform::kernel
#pragma GCC visibility pop
