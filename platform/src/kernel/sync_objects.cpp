#include "platform/src/kernel/sync_objects.h"

#include <linux/futex.h>

#include <cerrno>
#include <mutex>

#include "platform/src/kernel/futex.h"
#include "platform/src/kernel/named_objects.h"
#include "winerror.h"

namespace platform::kernel {
namespace {

// Serialises a mutex's last release against its owner thread ending (see MutexObject).
std::mutex& OwnershipLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// Waiters counts let Set/Release skip the wake system call when nobody sleeps. The
// sequentially consistent pairs (word change, then waiters load; waiters increment, then
// word load) make a lost wake-up impossible.
bool RegisterSleeper(std::atomic<uint32_t>& word, std::atomic<uint32_t>& waiters, uint32_t observed) {
  waiters.fetch_add(1, std::memory_order_seq_cst);
  if (word.load(std::memory_order_seq_cst) == observed) return true;
  waiters.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void WakeSleepers(std::atomic<uint32_t>& word, std::atomic<uint32_t>& waiters) {
  if (waiters.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&word);
}

}  // namespace

void InitMutexState(MutexState& state, bool processShared) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attributes, processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  pthread_mutex_init(&state.lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  state.recursion = 0;
  state.abandoned.store(0, std::memory_order_relaxed);
}

void InitEventState(EventState& state, bool manualReset, bool initialState) {
  state.word.store(initialState ? 1 : 0, std::memory_order_relaxed);
  state.waiters.store(0, std::memory_order_relaxed);
  state.manualReset = manualReset ? 1 : 0;
}

void InitSemaphoreState(SemaphoreState& state, uint32_t initial, uint32_t maximum) {
  state.count.store(initial, std::memory_order_relaxed);
  state.waiters.store(0, std::memory_order_relaxed);
  state.maximum = maximum;
}

SyncObject::SyncObject(ObjectType type, std::unique_ptr<NamedSection> section)
    : KernelObject(type), mSection(std::move(section)) {}

SyncObject::~SyncObject() = default;

void SyncObject::OnLastRelease() {
  if (mSection) ForgetNamedObject(*mSection, this);
  Destroy();
}

// ---- Mutex ----
//
// Lifetime while owned: the owner's list of owned mutexes holds a plain pointer. When the
// last reference goes while a thread of this process still owns the mutex, the object is
// only marked orphaned; the owner deletes it when it gives the mutex up at its end (it can
// no longer release it otherwise, having no handle). The ownership lock orders the two.

MutexObject::MutexObject(MutexState* state, std::unique_ptr<NamedSection> section)
    : SyncObject(ObjectType::Mutex, std::move(section)), mState(state) {
  if (!mState) {
    mLocalState = std::make_unique<MutexState>();
    InitMutexState(*mLocalState, false);
    mState = mLocalState.get();
  }
}

MutexObject::~MutexObject() {
  if (mLocalState) pthread_mutex_destroy(&mLocalState->lock);
}

void MutexObject::Destroy() {
  {
    std::lock_guard lock(OwnershipLock());
    if (mOwnedHere.load(std::memory_order_relaxed)) {
      mOrphaned = true;
      return;
    }
  }
  delete this;
}




TakeResult MutexObject::TryTake(uint32_t) { return TakeBy(CurrentThread()); }


bool MutexObject::IsReady() {
  const uint32_t owner = Word()->load(std::memory_order_relaxed) & FUTEX_TID_MASK;
  return owner == 0 || owner == static_cast<uint32_t>(CurrentThread().tid);
}

void MutexObject::UndoTake(TakeResult how) {
  if (mState->recursion > 1) {
    --mState->recursion;
    return;
  }
  ForgetOwner(CurrentThread());
  mState->recursion = 0;
  if (how == TakeResult::Abandoned) mState->abandoned.store(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&mState->lock);
}

// The kernel's robust-futex protocol: a sleeper sets FUTEX_WAITERS on an owned word so the
// owner's unlock (or the kernel, when the owner dies) wakes a waiter.
bool MutexObject::PrepareToSleep(uint32_t observed, uint32_t& expected) {
  uint32_t word = Word()->load(std::memory_order_relaxed);
  // Free (or its owner died): retry the take rather than sleep, as no unlock will wake us.
  if (word != observed || (word & FUTEX_TID_MASK) == 0) return false;
  if ((word & FUTEX_WAITERS) != 0) {
    expected = word;
    return true;
  }
  if (!Word()->compare_exchange_strong(word, word | FUTEX_WAITERS, std::memory_order_relaxed)) return false;
  expected = word | FUTEX_WAITERS;
  return true;
}

// An unlock wakes one waiter and clears FUTEX_WAITERS; a waiter that took the mutex after
// sleeping restores the bit, as other sleepers may remain.
void MutexObject::TakenAfterSleep() { Word()->fetch_or(FUTEX_WAITERS, std::memory_order_relaxed); }

// The wake-up may have been the unlock's only one (which cleared FUTEX_WAITERS): wake the
// next sleeper if the mutex is free, else make sure its current owner's unlock wakes one.
void MutexObject::PassOnWakeUp() {
  uint32_t word = Word()->load(std::memory_order_relaxed);
  for (;;) {
    if ((word & FUTEX_TID_MASK) == 0) {
      FutexWake(Word(), 1);
      return;
    }
    if ((word & FUTEX_WAITERS) != 0 ||
        Word()->compare_exchange_weak(word, word | FUTEX_WAITERS, std::memory_order_relaxed))
      return;
  }
}

void MutexObject::AdoptInitialOwnership() { NoteOwner(CurrentThread()); }


bool MutexObject::AbandonByEndingThread() {
  mState->recursion = 0;
  mState->abandoned.store(1, std::memory_order_relaxed);
  mOwnedHere.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&mState->lock);
  return mOrphaned;
}

// Most recent first. Orphans are chained through the link the list no longer needs.
void AbandonOwnedMutexes(ThreadContext& context) {
  if (!context.ownedMutexes) return;
  MutexObject* orphans = nullptr;
  {
    std::lock_guard lock(OwnershipLock());
    while (MutexObject* mutex = context.ownedMutexes) {
      context.ownedMutexes = mutex->mOwnedNext;
      mutex->mOwnedPrev = mutex->mOwnedNext = nullptr;
      if (mutex->AbandonByEndingThread()) {
        mutex->mOwnedNext = orphans;
        orphans = mutex;
      }
    }
  }
  while (MutexObject* mutex = orphans) {
    orphans = mutex->mOwnedNext;
    delete mutex;
  }
}

void ForgetOwnedMutexesAfterFork(ThreadContext& context) {
  while (MutexObject* mutex = context.ownedMutexes) {
    context.ownedMutexes = mutex->mOwnedNext;
    mutex->mOwnedPrev = mutex->mOwnedNext = nullptr;
    mutex->ForgetOwnerAfterFork();
  }
}

void MutexObject::ForgetOwnerAfterFork() { mOwnedHere.store(false, std::memory_order_relaxed); }

// ---- Event ----

EventObject::EventObject(EventState* state, std::unique_ptr<NamedSection> section)
    : SyncObject(ObjectType::Event, std::move(section)), mState(state) {
  if (!mState) {
    mLocalState = std::make_unique<EventState>();
    mState = mLocalState.get();
  }
}

EventObject* EventObject::NewUnnamed(bool manualReset, bool initialState) {
  auto* event = new EventObject(nullptr, nullptr);
  InitEventState(*event->mState, manualReset, initialState);
  return event;
}

TakeResult EventObject::TryTake(uint32_t startWord) {
  uint32_t word = mState->word.load(std::memory_order_acquire);
  while (word & 1) {
    if (mState->manualReset) return TakeResult::Taken;
    if (mState->word.compare_exchange_weak(word, word & ~1u, std::memory_order_acq_rel)) return TakeResult::Taken;
  }
  // A manual-reset event set and reset again while this waiter slept still released it.
  if (mState->manualReset && (word >> 1) != (startWord >> 1)) return TakeResult::Taken;
  return TakeResult::NotReady;
}

bool EventObject::IsReady() { return (mState->word.load(std::memory_order_acquire) & 1) != 0; }

void EventObject::UndoTake(TakeResult) {
  if (!mState->manualReset) Set();
}

bool EventObject::PrepareToSleep(uint32_t observed, uint32_t& expected) {
  expected = observed;
  return RegisterSleeper(mState->word, mState->waiters, observed);
}

void EventObject::DoneSleeping() { mState->waiters.fetch_sub(1, std::memory_order_relaxed); }

void EventObject::Set() {
  uint32_t word = mState->word.load(std::memory_order_relaxed);
  do {
    if (word & 1) return;
  } while (!mState->word.compare_exchange_weak(word, (((word >> 1) + 1) << 1) | 1, std::memory_order_seq_cst));
  WakeSleepers(mState->word, mState->waiters);
}

void EventObject::Reset() { mState->word.fetch_and(~1u, std::memory_order_acq_rel); }

// ---- Semaphore ----

SemaphoreObject::SemaphoreObject(SemaphoreState* state, std::unique_ptr<NamedSection> section)
    : SyncObject(ObjectType::Semaphore, std::move(section)), mState(state) {
  if (!mState) {
    mLocalState = std::make_unique<SemaphoreState>();
    mState = mLocalState.get();
  }
}

SemaphoreObject* SemaphoreObject::NewUnnamed(uint32_t initial, uint32_t maximum) {
  auto* semaphore = new SemaphoreObject(nullptr, nullptr);
  InitSemaphoreState(*semaphore->mState, initial, maximum);
  return semaphore;
}

TakeResult SemaphoreObject::TryTake(uint32_t) {
  uint32_t count = mState->count.load(std::memory_order_acquire);
  while (count > 0)
    if (mState->count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return TakeResult::Taken;
  return TakeResult::NotReady;
}

bool SemaphoreObject::IsReady() { return mState->count.load(std::memory_order_acquire) > 0; }

void SemaphoreObject::UndoTake(TakeResult) { ReleaseCount(1, nullptr); }

bool SemaphoreObject::PrepareToSleep(uint32_t observed, uint32_t& expected) {
  expected = observed;
  return RegisterSleeper(mState->count, mState->waiters, observed);
}

void SemaphoreObject::DoneSleeping() { mState->waiters.fetch_sub(1, std::memory_order_relaxed); }

DWORD SemaphoreObject::ReleaseCount(uint32_t count, uint32_t* previous) {
  uint32_t current = mState->count.load(std::memory_order_relaxed);
  do {
    if (count > mState->maximum || current > mState->maximum - count) return ERROR_TOO_MANY_POSTS;
  } while (!mState->count.compare_exchange_weak(current, current + count, std::memory_order_seq_cst));
  if (previous) *previous = current;
  WakeSleepers(mState->count, mState->waiters);
  return 0;
}

// ---- Thread ----

bool ThreadObject::PrepareToSleep(uint32_t observed, uint32_t& expected) {
  expected = observed;
  return RegisterSleeper(mEnded, mWaiters, observed);
}

void ThreadObject::MarkEnded(DWORD exitCode) {
  mExitCode.store(exitCode, std::memory_order_release);
  mEnded.store(1, std::memory_order_seq_cst);
  WakeSleepers(mEnded, mWaiters);
}

void ThreadObject::PublishId(pid_t tid) {
  mTid.store(static_cast<uint32_t>(tid), std::memory_order_release);
  FutexWakeAll(&mTid);
}

pid_t ThreadObject::WaitForId() {
  uint32_t tid;
  while ((tid = mTid.load(std::memory_order_acquire)) == 0) FutexWait(&mTid, 0, std::nullopt);
  return static_cast<pid_t>(tid);
}

void ThreadObject::WaitUntilResumed() {
  while (mSuspended.load(std::memory_order_acquire) != 0) FutexWait(&mSuspended, 1, std::nullopt);
}

DWORD ThreadObject::Resume() {
  const uint32_t before = mSuspended.exchange(0, std::memory_order_acq_rel);
  if (before) FutexWakeAll(&mSuspended);
  return before;
}

}  // namespace platform::kernel
