// Mutexes, events, semaphores and threads as waitable kernel objects. Their state lives
// either inside the object (unnamed: process-local) or in a named object's shared mapping
// (named: shared by every process of the machine root that opens the name).
//
// Mechanism. Every object has one 32-bit futex word that changes whenever a wait on it
// might succeed; waiters sleep on it with FUTEX_WAIT, or on several at once with
// futex_waitv, so nothing polls. A mutex is a robust pthread mutex, process-shared when
// named, whose lock word is that futex word: the kernel marks it when the owner dies (a
// thread that ends, or a process killed with SIGKILL) and wakes a waiter, which then gets
// WAIT_ABANDONED with the ownership. Threads that end normally give up their mutexes
// themselves (marking them abandoned) before their thread handle is signalled, so a wait
// on the thread followed by a wait on the mutex sees the abandonment deterministically.
#pragma once

#include <linux/futex.h>
#include <pthread.h>

#include <cerrno>

#include <memory>

#include "platform/src/kernel/object.h"
#include "platform/src/kernel/thread_context.h"
#include "winerror.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

class NamedSection;

struct MutexState {
  pthread_mutex_t lock;
  uint32_t recursion;               // touched by the owner only
  std::atomic<uint32_t> abandoned;  // set by an ending owner, taken by the next owner
};

struct EventState {
  std::atomic<uint32_t> word;  // (signal generation << 1) | signalled
  std::atomic<uint32_t> waiters;
  uint32_t manualReset;
};

struct SemaphoreState {
  std::atomic<uint32_t> count;
  std::atomic<uint32_t> waiters;
  uint32_t maximum;
};

void InitMutexState(MutexState& state, bool processShared);
void InitEventState(EventState& state, bool manualReset, bool initialState);
void InitSemaphoreState(SemaphoreState& state, uint32_t initial, uint32_t maximum);

// Base of the synchronisation objects: owns the named mapping, if any.
class SyncObject : public KernelObject, public Waitable {
 public:
  SyncObject(ObjectType type, std::unique_ptr<NamedSection> section);
  ~SyncObject() override;
  Waitable* AsWaitable() override { return this; }
  void DoneSleeping() override {}

 protected:
  void OnLastRelease() override;
  // Deletes the object once it has left the named-object lookup.
  virtual void Destroy() { delete this; }

 private:
  std::unique_ptr<NamedSection> mSection;
};

class MutexObject final : public SyncObject {
 public:
  // Unnamed when `section` is null; otherwise `state` lies in the section's mapping.
  MutexObject(MutexState* state, std::unique_ptr<NamedSection> section);
  ~MutexObject() override;

  TakeResult TryTake(uint32_t startWord) override;
  bool IsReady() override;
  void UndoTake(TakeResult how) override;
  std::atomic<uint32_t>* Word() override { return reinterpret_cast<std::atomic<uint32_t>*>(&mState->lock.__data.__lock); }
  bool PrepareToSleep(uint32_t observed, uint32_t& expected) override;
  void PassOnWakeUp() override;
  void TakenAfterSleep() override;

  // TryTake for the calling thread, already looked up.
  TakeResult TakeBy(ThreadContext& thread);
  // 0, or ERROR_NOT_OWNER when the calling thread does not own the mutex.
  DWORD ReleaseBy(ThreadContext& thread);
  // Records the calling thread as owner of a mutex it locked while creating it.
  void AdoptInitialOwnership();
  // For the ending owner thread (under the ownership lock): returns whether the object was
  // orphaned, i.e. is now the caller's to delete.
  bool AbandonByEndingThread();
  // In a fork()ed child: the owner is the parent's thread, not one of this process.
  void ForgetOwnerAfterFork();

 protected:
  void Destroy() override;

 private:
  bool OwnedByCaller(const ThreadContext& thread) const;
  void NoteOwner(ThreadContext& thread);
  void ForgetOwner(ThreadContext& thread);

  MutexState* mState;
  std::unique_ptr<MutexState> mLocalState;
  std::atomic<bool> mOwnedHere{false};  // a thread of this process owns it
  bool mOrphaned = false;               // guarded by the ownership lock
  // The owner thread's list of owned mutexes (ThreadContext::ownedMutexes); owner only.
  MutexObject* mOwnedPrev = nullptr;
  MutexObject* mOwnedNext = nullptr;

  friend void AbandonOwnedMutexes(ThreadContext& context);
  friend void ForgetOwnedMutexesAfterFork(ThreadContext& context);
};

class EventObject final : public SyncObject {
 public:
  EventObject(EventState* state, std::unique_ptr<NamedSection> section);
  TakeResult TryTake(uint32_t startWord) override;
  bool IsReady() override;
  void UndoTake(TakeResult how) override;
  std::atomic<uint32_t>* Word() override { return &mState->word; }
  bool PrepareToSleep(uint32_t observed, uint32_t& expected) override;
  void DoneSleeping() override;

  void Set();
  void Reset();
  static EventObject* NewUnnamed(bool manualReset, bool initialState);

 private:
  EventState* mState;
  std::unique_ptr<EventState> mLocalState;
};

class SemaphoreObject final : public SyncObject {
 public:
  SemaphoreObject(SemaphoreState* state, std::unique_ptr<NamedSection> section);
  TakeResult TryTake(uint32_t startWord) override;
  bool IsReady() override;
  void UndoTake(TakeResult how) override;
  std::atomic<uint32_t>* Word() override { return &mState->count; }
  bool PrepareToSleep(uint32_t observed, uint32_t& expected) override;
  void DoneSleeping() override;

  // 0, or ERROR_TOO_MANY_POSTS (count unchanged).
  DWORD ReleaseCount(uint32_t count, uint32_t* previous);
  static SemaphoreObject* NewUnnamed(uint32_t initial, uint32_t maximum);

 private:
  SemaphoreState* mState;
  std::unique_ptr<SemaphoreState> mLocalState;
};

// A thread started by CreateThread; signalled when the thread has ended.
class ThreadObject final : public KernelObject, public Waitable {
 public:
  ThreadObject() : KernelObject(ObjectType::Thread) {}
  Waitable* AsWaitable() override { return this; }
  TakeResult TryTake(uint32_t) override { return IsReady() ? TakeResult::Taken : TakeResult::NotReady; }
  bool IsReady() override { return mEnded.load(std::memory_order_acquire) != 0; }
  void UndoTake(TakeResult) override {}
  std::atomic<uint32_t>* Word() override { return &mEnded; }
  bool PrepareToSleep(uint32_t observed, uint32_t& expected) override;
  void DoneSleeping() override { mWaiters.fetch_sub(1, std::memory_order_relaxed); }

  void MarkEnded(DWORD exitCode);
  DWORD exitCode() const { return mExitCode.load(std::memory_order_acquire); }
  // The thread id, once the thread has published it.
  pid_t WaitForId();
  void PublishId(pid_t tid);
  // CREATE_SUSPENDED: the new thread waits here until ResumeThread.
  void WaitUntilResumed();
  // Returns the suspend count before the call.
  DWORD Resume();
  void StartSuspended() { mSuspended.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> mEnded{0};
  std::atomic<uint32_t> mWaiters{0};
  std::atomic<DWORD> mExitCode{259};  // STILL_ACTIVE
  std::atomic<uint32_t> mTid{0};
  std::atomic<uint32_t> mSuspended{0};
};

// The mutex's hot paths, inline so the wait and release functions need no call for them.

inline bool MutexObject::OwnedByCaller(const ThreadContext& thread) const {
  const uint32_t word = const_cast<MutexObject*>(this)->Word()->load(std::memory_order_relaxed);
  return (word & FUTEX_TID_MASK) == static_cast<uint32_t>(thread.tid);
}

inline void MutexObject::NoteOwner(ThreadContext& thread) {
  mState->recursion = 1;
  mOwnedHere.store(true, std::memory_order_relaxed);
  mOwnedPrev = nullptr;
  mOwnedNext = thread.ownedMutexes;
  if (mOwnedNext) mOwnedNext->mOwnedPrev = this;
  thread.ownedMutexes = this;
}

inline void MutexObject::ForgetOwner(ThreadContext& thread) {
  (mOwnedPrev ? mOwnedPrev->mOwnedNext : thread.ownedMutexes) = mOwnedNext;
  if (mOwnedNext) mOwnedNext->mOwnedPrev = mOwnedPrev;
  mOwnedPrev = mOwnedNext = nullptr;
  mOwnedHere.store(false, std::memory_order_relaxed);
}

inline TakeResult MutexObject::TakeBy(ThreadContext& thread) {
  if (OwnedByCaller(thread)) {
    if (mState->recursion == 0x7FFFFFFFu) return TakeResult::Failed;
    ++mState->recursion;
    return TakeResult::Taken;
  }
  bool abandoned = false;
  switch (pthread_mutex_trylock(&mState->lock)) {
    case 0: break;
    case EBUSY: return TakeResult::NotReady;
    case EOWNERDEAD:
      // The owner died without giving it up (its process was killed).
      pthread_mutex_consistent(&mState->lock);
      abandoned = true;
      break;
    default: return TakeResult::Failed;
  }
  // Read before the exchange: the flag is rarely set, and a plain load costs far less.
  if (mState->abandoned.load(std::memory_order_relaxed) != 0 && mState->abandoned.exchange(0, std::memory_order_relaxed) != 0)
    abandoned = true;
  NoteOwner(thread);
  return abandoned ? TakeResult::Abandoned : TakeResult::Taken;
}

inline DWORD MutexObject::ReleaseBy(ThreadContext& thread) {
  if (!OwnedByCaller(thread)) return ERROR_NOT_OWNER;
  if (--mState->recursion > 0) return 0;
  ForgetOwner(thread);
  pthread_mutex_unlock(&mState->lock);
  return 0;
}

}  // namespace platform::kernel
#pragma GCC visibility pop
