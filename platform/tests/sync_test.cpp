// Mutexes, events, semaphores, waits and threads inside one process (several threads).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

// Closes a handle at the end of a scope.
class Handle {
 public:
  // A null handle is accepted and later left unclosed, so the result of a failed create can be
  // wrapped before it is checked.
  explicit Handle(HANDLE h = nullptr) : mHandle(h) {}
  ~Handle() {
    if (mHandle) CloseHandle(mHandle);
  }
  // A copy would make two destructors close the same handle value.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return mHandle; }
  HANDLE release() { return std::exchange(mHandle, nullptr); }

 private:
  HANDLE mHandle;
};

// Runs `body` on a thread made by CreateThread and returns its handle.
HANDLE RunOnThread(std::function<DWORD()> body) {
  // The thread may start after this function has returned, so it needs a heap copy of the body.
  // Anything the body captures by reference must be kept alive by the caller until the thread
  // ends.
  auto* copy = new std::function<DWORD()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        // Takes over the copy, so it is freed once the body has returned.
        std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
        return (*f)();
      },
      copy, 0, nullptr);
  // No thread started, so nothing else will free the copy.
  if (!thread) delete copy;
  return thread;
}

// Runs the body on a second thread and returns its result as the thread's exit code. The thread
// has ended by the time this returns, so mutexes it still owned are already abandoned and its
// by-reference captures are no longer in use.
DWORD RunAndJoin(std::function<DWORD()> body) {
  Handle thread(RunOnThread(std::move(body)));
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  return code;
}

class SyncTest : public ::testing::Test {
 protected:
  // Gives each test its own namespace for names. Being a fixture member, it is destroyed after the
  // handles local to the test body.
  qxtesting::ScopedMachineRoot root;
};

// ---- Mutexes ----

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndRefusesOthers) {
  // A null name makes the mutex unnamed, and both kinds must follow the same ownership rules. The
  // cast gives the braced list a single element type, without which it could not be deduced.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Local\\recursive"}) {
    // TRUE makes this thread the owner at once, with a count of 1.
    Handle mutex(CreateMutexW(nullptr, TRUE, name));
    ASSERT_TRUE(mutex.get());
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // count 2
    EXPECT_EQ(RunAndJoin([&] {
                const DWORD wait = WaitForSingleObject(mutex.get(), 0);
                // Clears the error left by earlier calls, so that ERROR_NOT_OWNER can only come
                // from the release. The checks are folded into 1 or 0 because a thread hands back
                // just a DWORD.
                SetLastError(0);
                const BOOL released = ReleaseMutex(mutex.get());
                return wait == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1u : 0u;
              }),
              1u);
    // Brings the count from 2 to 1, which is not enough to let another thread in.
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(RunAndJoin([&] { return WaitForSingleObject(mutex.get(), 0); }), DWORD(WAIT_TIMEOUT));  // still count 1
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    // The count reached 0 with the release above, so this thread is no longer the owner and one
    // release more is refused.
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    // Free now: another thread takes it (and abandons it by ending).
    EXPECT_EQ(RunAndJoin([&] { return WaitForSingleObject(mutex.get(), 0); }), DWORD(WAIT_OBJECT_0));
    // RunAndJoin has waited for the other thread to end, so a zero time-out is enough. An
    // abandoned result grants ownership all the same and has to be paired with a release.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), DWORD(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
  }
}

TEST_F(SyncTest, MutexLeftByAnEndingThreadIsAbandonedOnce) {
  struct Case {
    const char* how;
    const char16_t* name;
    // Selects ExitThread instead of a plain return. Both ways must abandon the mutex and report
    // exit code 7.
    bool exitThread;
  };
  const Case cases[] = {{"return, unnamed", nullptr, false},
                        {"return, named", u"abandon-return", false},
                        {"ExitThread, unnamed", nullptr, true},
                        {"ExitThread, named", u"Global\\abandon-exit", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Handle mutex(CreateMutexW(nullptr, FALSE, c.name));
    ASSERT_TRUE(mutex.get());
    // Tells the main thread that the mutex has been taken.
    Handle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle thread(RunOnThread([&]() -> DWORD {
      // The thread never releases the mutex; ending while it owns it is the point. Exit code 1
      // would fail the check for 7 below.
      if (WaitForSingleObject(mutex.get(), INFINITE) != WAIT_OBJECT_0) return 1;
      SetEvent(held.get());
      if (c.exitThread) ExitThread(7);
      return 7;
    }));
    // Without this step the main thread could take the mutex first and see WAIT_OBJECT_0 instead
    // of an abandoned one.
    ASSERT_EQ(WaitForSingleObject(held.get(), INFINITE), WAIT_OBJECT_0);
    // A waiter blocked on the mutex while the owner ends gets it, abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), DWORD(WAIT_ABANDONED));
    // The mutex may be handed over before the thread's own handle is signalled. Reading the exit
    // code without this wait could give STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // normal again
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
  }
}

// The owner's list of owned mutexes gives up any one of them, not only the latest.
TEST_F(SyncTest, MutexesReleasedOutOfOrderAreNotAbandonedAndTheRestAre) {
  struct Case {
    const char* order;
    std::vector<int> released;  // of mutexes 0, 1, 2, taken in that order
  };
  // Releases from the front, the middle and the end of the owned set, alone and combined. For {1,
  // 0}, mutexes 0 and 1 must come back as WAIT_OBJECT_0 and mutex 2 as WAIT_ABANDONED.
  const Case cases[] = {{"first", {0}}, {"middle", {1}}, {"last", {2}}, {"middle then first", {1, 0}}, {"all", {2, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // The middle mutex is named and its neighbours are not, so the owner holds both kinds at the
    // same time.
    Handle mutexes[3] = {Handle(CreateMutexW(nullptr, FALSE, nullptr)), Handle(CreateMutexW(nullptr, FALSE, u"owned-1")),
                         Handle(CreateMutexW(nullptr, FALSE, nullptr))};
    EXPECT_EQ(RunAndJoin([&]() -> DWORD {
                // Exit codes 1 and 2 tell a failed wait from a failed release.
                for (Handle& mutex : mutexes)
                  if (WaitForSingleObject(mutex.get(), 0) != WAIT_OBJECT_0) return 1;
                for (int i : c.released)
                  if (!ReleaseMutex(mutexes[i].get())) return 2;
                return 0;
              }),
              0u);
    // The owning thread has ended by now, so each mutex is free and a zero time-out must succeed.
    // Only the result differs between released and abandoned ones.
    for (int i = 0; i < 3; ++i) {
      const bool released = std::find(c.released.begin(), c.released.end(), i) != c.released.end();
      EXPECT_EQ(WaitForSingleObject(mutexes[i].get(), 0), released ? WAIT_OBJECT_0 : DWORD(WAIT_ABANDONED)) << i;
      EXPECT_TRUE(ReleaseMutex(mutexes[i].get()));
    }
  }
}

TEST_F(SyncTest, MutexGivesMutualExclusion) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\counter"));
  ASSERT_TRUE(mutex.get());
  long counter = 0;  // guarded by the mutex; TSan checks the claim
  constexpr int kThreads = 16, kRounds = 3000;
  std::vector<HANDLE> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(RunOnThread([&, t]() -> DWORD {
      // Each thread opens the mutex by name as well. The odd ones use that handle and the even
      // ones share the creator's, so exclusion must hold across different handles of one object.
      Handle own(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\counter"));
      HANDLE h = t % 2 ? own.get() : mutex.get();
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
        ++counter;
        if (!ReleaseMutex(h)) return 2;
      }
      return 0;
    }));
  // The threads capture locals by reference, so they must all have ended before the counter is
  // read.
  ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) {
    // Neither thread path returns 99, so a failed read of the exit code cannot pass for success.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  // 16 threads times 3000 rounds gives 48000; a smaller value would mean that increments
  // overlapped.
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(SyncTest, ContendedUnnamedMutexAndTimedWaitersLoseNoWakeUp) {
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  long counter = 0;
  constexpr int kThreads = 16, kRounds = 3000;
  std::vector<HANDLE> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(RunOnThread([&, t]() -> DWORD {
      // The index moves only after a successful acquisition. A thread that times out tries again,
      // so each thread still adds exactly 3000.
      for (int i = 0; i < kRounds;) {
        // Half the threads use short time-outs, so woken waiters also give up their wake-ups.
        const DWORD wait = WaitForSingleObject(mutex.get(), t % 2 ? 1 : INFINITE);
        if (wait == WAIT_TIMEOUT) continue;
        if (wait != WAIT_OBJECT_0) return 1;
        ++counter;
        ++i;
        if (!ReleaseMutex(mutex.get())) return 2;
      }
      return 0;
    }));
  // A lost wake-up would leave one of the threads with an infinite wait asleep, and the test would
  // hang here instead of reporting a wrong count.
  ASSERT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) {
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(SyncTest, ClosingTheLastHandleOfAnOwnedMutexLetsTheOwnerEndCleanly) {
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(RunAndJoin([&]() -> DWORD {
              HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
              // Closing the handle does not release the mutex. The thread then ends as owner of
              // something it has no handle to, and must still deliver its exit code 5.
              CloseHandle(mutex);  // still owned by this thread, which then ends
              return 5;
            }),
            5u);
}

// ---- Names ----

TEST_F(SyncTest, CreateOfAnExistingNameOpensItAndReportsAlreadyExists) {
  // The prefix is not part of the name, and the colon and slash are ordinary characters in it.
  // Global, Local and the bare form used further down therefore reach the same event.
  Handle first(CreateEventW(nullptr, TRUE, FALSE, u"Global\\shared:name/with-slash"));
  ASSERT_TRUE(first.get());
  // The last error is the only sign that tells a new object from an opened one, as both calls
  // return a valid handle.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  Handle second(CreateEventW(nullptr, FALSE, TRUE, u"Local\\shared:name/with-slash"));  // same namespace
  ASSERT_TRUE(second.get());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // One object, but two handles, each of which has to be closed.
  EXPECT_NE(first.get(), second.get());
  // The second create's parameters were ignored: still manual-reset and not set.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(second.get()));
  // Waiting twice shows that the event is manual-reset: an auto-reset event would be consumed by
  // the first wait and the second would time out.
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  Handle opened(OpenEventW(SYNCHRONIZE, FALSE, u"shared:name/with-slash"));
  ASSERT_TRUE(opened.get());
  EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, NameErrors) {
  // Stays open through all the cases, because several of them need the name to be in use by a
  // mutex.
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\taken"));
  ASSERT_TRUE(mutex.get());
  struct Case {
    const char* what;
    // Deferred, so that the last error can be cleared just before the call is made.
    std::function<HANDLE()> call;
    DWORD error;
  };
  // One character more than MAX_PATH, which is 260.
  const std::u16string tooLong(261, u'x');
  const Case cases[] = {
      {"event on a mutex's name", [] { return CreateEventW(nullptr, TRUE, FALSE, u"Global\\taken"); }, ERROR_INVALID_HANDLE},
      {"semaphore on a mutex's name", [] { return CreateSemaphoreW(nullptr, 0, 1, u"taken"); }, ERROR_INVALID_HANDLE},
      {"open as event", [] { return OpenEventW(SYNCHRONIZE, FALSE, u"taken"); }, ERROR_INVALID_HANDLE},
      {"open missing", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"missing"); }, ERROR_FILE_NOT_FOUND},
      {"open missing semaphore", [] { return OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\missing"); }, ERROR_FILE_NOT_FOUND},
      {"backslash inside", [] { return CreateMutexW(nullptr, FALSE, u"Global\\a\\b"); }, ERROR_PATH_NOT_FOUND},
      {"too long", [&] { return CreateMutexW(nullptr, FALSE, tooLong.c_str()); }, ERROR_FILENAME_EXCED_RANGE},
      {"names are case-sensitive", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"TAKEN"); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps an error left by the previous case from satisfying this one.
    SetLastError(0);
    HANDLE h = c.call();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    // Runs only if a call succeeded against expectation, so that its object does not linger into
    // the next case.
    if (h) CloseHandle(h);
  }
}

TEST_F(SyncTest, ObjectGoesWithItsLastHandle) {
  // Created set, while its successor below is created unset. A leftover object would therefore
  // give itself away by a wait that succeeds.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"transient");
  ASSERT_TRUE(event);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"transient"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  Handle fresh(CreateEventW(nullptr, TRUE, FALSE, u"transient"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), DWORD(WAIT_TIMEOUT));  // new object, new state
}

TEST_F(SyncTest, TwoMachineRootsDoNotShareObjects) {
  Handle here(CreateEventW(nullptr, TRUE, TRUE, u"Global\\per-root"));
  ASSERT_TRUE(here.get());
  // From here names resolve in the second root, while the first event is still open and set.
  // Locals go in reverse order, so the second event is closed before its root ends.
  qxtesting::ScopedMachineRoot other;
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\per-root"), nullptr);
  Handle there(CreateEventW(nullptr, TRUE, FALSE, u"Global\\per-root"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(there.get(), 0), DWORD(WAIT_TIMEOUT));
}

// ---- Events and semaphores ----

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiterAutoResetOne) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Handle manual(CreateEventW(nullptr, TRUE, FALSE, named ? u"manual" : nullptr));
    Handle automatic(CreateEventW(nullptr, FALSE, FALSE, named ? u"auto" : nullptr));
    std::vector<HANDLE> waiters;
    // A thread may begin its wait before or after the event is set. Both orders work, because the
    // event stays signalled.
    for (int i = 0; i < 3; ++i) waiters.push_back(RunOnThread([&] { return WaitForSingleObject(manual.get(), INFINITE); }));
    EXPECT_TRUE(SetEvent(manual.get()));
    // The waiters refer to the local event, so they are joined before this pass of the loop closes
    // it.
    EXPECT_EQ(WaitForMultipleObjects(3, waiters.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE w : waiters) CloseHandle(w);
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);  // stays set
    EXPECT_TRUE(ResetEvent(manual.get()));
    EXPECT_TRUE(ResetEvent(manual.get()));  // no-op
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), DWORD(WAIT_TIMEOUT));

    EXPECT_TRUE(SetEvent(automatic.get()));
    EXPECT_TRUE(SetEvent(automatic.get()));  // no-op: one signal
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), DWORD(WAIT_TIMEOUT));
  }
}

TEST_F(SyncTest, AutoResetEventHandsEachSignalToOneWaiter) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"handoff"));
  // Lets each woken thread report back; the limit of 100 leaves ample room for four reports.
  Handle counted(CreateSemaphoreW(nullptr, 0, 100, nullptr));
  std::atomic<int> woken{0};
  constexpr int kWaiters = 4;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.push_back(RunOnThread([&]() -> DWORD {
      if (WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) return 1;
      // Counted before the semaphore is released, so the main thread sees the new value as soon as
      // its own wait returns.
      woken.fetch_add(1);
      ReleaseSemaphore(counted.get(), 1, nullptr);
      return 0;
    }));
  for (int i = 0; i < kWaiters; ++i) {
    // Hand out one signal and see exactly one more waiter through.
    ASSERT_TRUE(SetEvent(event.get()));
    // The report must arrive before the next signal goes out. Two sets in a row on an auto-reset
    // event can merge into one, which would leave a waiter asleep for good.
    ASSERT_EQ(WaitForSingleObject(counted.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken.load(), i + 1);
  }
  EXPECT_EQ(WaitForMultipleObjects(kWaiters, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);
}

TEST_F(SyncTest, SemaphoreCountsAndLimits) {
  // Three invalid creations: an initial count above the maximum, a maximum of zero and a negative
  // initial count.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphoreW(nullptr, -1, 1, nullptr), nullptr);
  for (bool named : {false, true}) {
    // Starts at 1 with a limit of 3. Releasing 2 gives 3 and reports the previous count 1;
    // releasing 1 more would give 4, so it is refused and the count stays at 3.
    Handle sem(CreateSemaphoreW(nullptr, 1, 3, named ? u"Global\\sem" : nullptr));
    ASSERT_TRUE(sem.get());
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem.get(), 2, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(sem.get(), 1, &previous));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
    EXPECT_FALSE(ReleaseSemaphore(sem.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Exactly three waits succeed, so the refused releases added nothing, not even in part.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem.get(), 0), DWORD(WAIT_TIMEOUT));
    // Whether this thread is already blocked or arrives after the release, the single unit goes to
    // it.
    Handle waiter(RunOnThread([&] { return WaitForSingleObject(sem.get(), INFINITE); }));
    EXPECT_TRUE(ReleaseSemaphore(sem.get(), 1, &previous));
    EXPECT_EQ(WaitForSingleObject(waiter.get(), INFINITE), WAIT_OBJECT_0);
    // Starts at a value other than WAIT_OBJECT_0, which is 0, so that a failed read is noticed.
    DWORD code = 1;
    GetExitCodeThread(waiter.get(), &code);
    EXPECT_EQ(code, DWORD(WAIT_OBJECT_0));
  }
}

// ---- Waits ----

TEST_F(SyncTest, WaitForMultipleObjectsPicksTheLowestSignalledIndex) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, u"wfmo-b"));
  Handle c(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  Handle m(CreateMutexW(nullptr, FALSE, u"wfmo-m"));
  // An auto-reset event, a manual-reset event and a semaphore at indices 0, 1 and 2. The mutex is
  // left out until the last part of the test.
  HANDLE handles[] = {a.get(), b.get(), c.get()};
  struct Case {
    const char* what;
    // Signals the objects for one case, after the loop has cleared what the previous case left
    // behind.
    std::function<void()> arrange;
    BOOL all;
    DWORD expected;
  };
  const Case cases[] = {
      {"none signalled: time-out", [] {}, FALSE, WAIT_TIMEOUT},
      {"only the last", [&] { ReleaseSemaphore(c.get(), 1, nullptr); }, FALSE, WAIT_OBJECT_0 + 2},
      {"two: the lower wins", [&] { SetEvent(b.get()); ReleaseSemaphore(c.get(), 1, nullptr); }, FALSE, WAIT_OBJECT_0 + 1},
      {"all but one: all times out", [&] { SetEvent(a.get()); ReleaseSemaphore(c.get(), 1, nullptr); }, TRUE, WAIT_TIMEOUT},
      {"all three", [&] { SetEvent(a.get()); SetEvent(b.get()); ReleaseSemaphore(c.get(), 1, nullptr); }, TRUE,
       WAIT_OBJECT_0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ResetEvent(a.get());
    ResetEvent(b.get());
    // A semaphore has no reset call, so its count is drained by waits that do not block.
    while (WaitForSingleObject(c.get(), 0) == WAIT_OBJECT_0) {
    }
    cs.arrange();
    // A wait for any object returns WAIT_OBJECT_0 plus the index, and a successful wait for all
    // returns plain WAIT_OBJECT_0. The 20 ms are used up only by the cases that time out.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, cs.all, 20), cs.expected);
  }
  // Only the winner is consumed; a failed wait-all consumes nothing.
  ResetEvent(b.get());
  SetEvent(a.get());
  ReleaseSemaphore(c.get(), 1, nullptr);
  // Index 0 wins and only that event is reset; the semaphore keeps its count, as the next wait
  // shows.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c.get(), 0), WAIT_OBJECT_0);
  SetEvent(a.get());
  ReleaseSemaphore(c.get(), 1, nullptr);
  // The event at index 1 is unset, so the wait fails as a whole. The two waits after it find the
  // other signals untouched.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c.get(), 0), WAIT_OBJECT_0);

  // An abandoned mutex among them reports WAIT_ABANDONED_0 + its index.
  RunAndJoin([&] { return WaitForSingleObject(m.get(), 0); });
  HANDLE withMutex[] = {a.get(), m.get()};
  // The event at index 0 was consumed above, which leaves the mutex at index 1. The wait also
  // makes this thread its owner, hence the release.
  EXPECT_EQ(WaitForMultipleObjects(2, withMutex, FALSE, 0), DWORD(WAIT_ABANDONED_0 + 1));
  EXPECT_TRUE(ReleaseMutex(m.get()));
}

TEST_F(SyncTest, WaitForMultipleObjectsWakesForALaterSignal) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, u"late-a"));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE handles[] = {a.get(), b.get()};
  // The result must be 1 more than WAIT_OBJECT_0 whether the thread is already blocked or finds
  // the event set when it arrives.
  Handle waiter(RunOnThread([&] { return WaitForMultipleObjects(2, handles, FALSE, INFINITE); }));
  SetEvent(b.get());
  ASSERT_EQ(WaitForSingleObject(waiter.get(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(waiter.get(), &code);
  EXPECT_EQ(code, DWORD(WAIT_OBJECT_0 + 1));

  // The earlier wait consumed its auto-reset signal, so this one starts with both events unset and
  // needs both of the sets below.
  Handle allWaiter(RunOnThread([&] { return WaitForMultipleObjects(2, handles, TRUE, INFINITE); }));
  SetEvent(a.get());
  SetEvent(b.get());
  ASSERT_EQ(WaitForSingleObject(allWaiter.get(), INFINITE), WAIT_OBJECT_0);
  GetExitCodeThread(allWaiter.get(), &code);
  EXPECT_EQ(code, DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), DWORD(WAIT_TIMEOUT));  // both consumed
}

TEST_F(SyncTest, BadWaitsFail) {
  Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // No object is created after this, so the stale value cannot come to stand for a new one during
  // the test.
  CloseHandle(closed);
  // A heap handle does not denote a waitable object, which makes it a non-null value that a wait
  // has to refuse.
  HANDLE heap = GetProcessHeap();
  struct Case {
    const char* what;
    std::vector<HANDLE> handles;
    BOOL all;
    DWORD error;
  };
  // The good event is set, so a wait that overlooked the bad entry would succeed instead of
  // failing. 65 is one more than MAXIMUM_WAIT_OBJECTS, and a duplicate is an error only when
  // waiting for all.
  const Case cases[] = {
      {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
      {"NULL among them", {event.get(), nullptr}, FALSE, ERROR_INVALID_HANDLE},
      {"closed handle", {event.get(), closed}, FALSE, ERROR_INVALID_HANDLE},
      {"not a handle", {event.get(), heap}, FALSE, ERROR_INVALID_HANDLE},
      {"INVALID_HANDLE_VALUE", {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
      {"one handle twice, wait-all", {event.get(), event.get()}, TRUE, ERROR_INVALID_PARAMETER},
      {"65 handles", std::vector<HANDLE>(65, event.get()), FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // One handle twice is fine when any one will do.
  HANDLE twice[] = {event.get(), event.get()};
  // Both entries are signalled, so the lower index, 0, is reported.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
  // A valid handle of the wrong kind gives the same error as an invalid one.
  EXPECT_FALSE(ReleaseMutex(event.get()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SyncTest, WaitWithoutSynchronizeAccessIsDenied) {
  Handle event(CreateEventW(nullptr, TRUE, TRUE, u"rights"));
  // The event is set, so the wait below fails because of the missing SYNCHRONIZE right and not
  // because of the object's state.
  Handle modifyOnly(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"rights"));
  ASSERT_TRUE(modifyOnly.get());
  EXPECT_EQ(WaitForSingleObject(modifyOnly.get(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The reverse case: this handle may wait, but setting the event needs EVENT_MODIFY_STATE.
  Handle syncOnly(OpenEventW(SYNCHRONIZE, FALSE, u"rights"));
  EXPECT_FALSE(SetEvent(syncOnly.get()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(SyncTest, TimedWaitTimesOut) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"never"));
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event.get(), 30), DWORD(WAIT_TIMEOUT));
  // Allows one millisecond less than the 30 asked for. There is no upper bound, because a busy
  // machine may return much later.
  EXPECT_GE(GetTickCount64() - before, 29u);
}

// ---- Handles and threads ----

TEST_F(SyncTest, CloseHandleAndDuplicate) {
  // Neither null nor INVALID_HANDLE_VALUE is something that can be closed.
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  // Two independent handles to one event; closing the first must not affect the second.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(SetEvent(copy));  // the object lives on through the copy
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  HANDLE moved = nullptr;
  // Closes the source as part of the duplication, so ownership moves to the new handle. The event
  // stays set throughout, which the wait through the new handle confirms.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_FALSE(CloseHandle(copy));  // closed by the duplication
  EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(moved));
}

// One call on a handle of each kind that must succeed while the handle is open.
struct HandleCall {
  const char* kind;
  // Makes a new object each time, which the caller has to close.
  std::function<HANDLE()> create;
  // Returns true only if the whole round trip worked; on false the last error tells why.
  std::function<bool(HANDLE)> call;
};

// Each call leaves the object as it found it, so it can be repeated: a mutex is taken and
// released, the auto-reset event is set and consumed, the semaphore goes from 0 to 1 and back. The
// waits use a zero time-out, so the calls do not block on a busy object.
const HandleCall kHandleCalls[] = {
    {"mutex", [] { return CreateMutexW(nullptr, FALSE, nullptr); },
     [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); }},
    {"named mutex", [] { return CreateMutexW(nullptr, FALSE, u"Local\\calls"); },
     [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); }},
    {"event", [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr); },
     [](HANDLE h) { return SetEvent(h) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }},
    {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, nullptr); },
     [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }},
};

// A thread that has used a handle keeps no access to it once any thread closes it, and a
// close of another handle of the same object leaves its own handle working.
TEST_F(SyncTest, ClosingAHandleEndsEveryThreadsAccessThroughItAndOnlyThroughIt) {
  // Four kinds, either handle closed, by either thread: 16 combinations in all.
  for (const HandleCall& c : kHandleCalls) {
    for (const bool closeOriginal : {true, false}) {
      for (const bool closerIsUser : {true, false}) {
        SCOPED_TRACE(std::string(c.kind) + (closeOriginal ? ", original closed" : ", copy closed") +
                     (closerIsUser ? ", by its user" : ", by another thread"));
        HANDLE original = c.create();
        ASSERT_TRUE(original);
        HANDLE copy = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
        // One handle is to be closed and the other must go on working, whichever of them came from
        // the create call.
        HANDLE closed = closeOriginal ? original : copy;
        HANDLE kept = closeOriginal ? copy : original;
        // Signalled without handles, so the user's last handle call before the close is on `original`.
        std::promise<void> used, closedNow;
        Handle user(RunOnThread([&]() -> DWORD {
          // The second call runs on a handle this thread has already used. That is the situation
          // in which a later close must still take effect.
          if (!c.call(original) || !c.call(original)) return 1;
          if (closerIsUser) {
            if (!CloseHandle(closed)) return 2;
          } else {
            used.set_value();
            // Holds the thread between its first calls and its later ones, so that the other
            // thread's close falls exactly in between.
            closedNow.get_future().wait();
          }
          SetLastError(0);
          // Failure alone is not enough: the error must say that the handle is invalid, so it was
          // cleared just before. Codes 3, 4 and 5 tell a closed handle that works from an open
          // original or kept handle that does not.
          if (closeOriginal && (c.call(original) || GetLastError() != ERROR_INVALID_HANDLE)) return 3;
          if (!closeOriginal && !c.call(original)) return 4;
          return c.call(kept) && c.call(kept) ? 0 : 5;
        }));
        if (!closerIsUser) {
          // Closing earlier could make the thread's first calls fail and end it with code 1.
          used.get_future().wait();
          EXPECT_TRUE(CloseHandle(closed));
          closedNow.set_value();
        }
        // The thread refers to the promises and handles of this pass, so it must end before they
        // go out of scope.
        ASSERT_EQ(WaitForSingleObject(user.get(), INFINITE), WAIT_OBJECT_0);
        DWORD code = 9;
        EXPECT_TRUE(GetExitCodeThread(user.get(), &code));
        EXPECT_EQ(code, 0u);
        EXPECT_FALSE(CloseHandle(closed));  // closed once only
        EXPECT_TRUE(c.call(kept));
        EXPECT_TRUE(CloseHandle(kept));
      }
    }
  }
}

// The object goes with the handle while other threads keep calling on it: each call either
// works or fails as an invalid handle, and none touches the object after it is gone (the
// sanitizers see that). A thread may end owning the mutex, which then goes with the thread.
TEST_F(SyncTest, HandlesClosedWhileOtherThreadsCallOnThem) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  for (const HandleCall& c : kHandleCalls) {
    SCOPED_TRACE(c.kind);
    // Repeated because the close lands at a different point of the running calls each time.
    for (int round = 0; round < kRounds; ++round) {
      HANDLE object = c.create();
      ASSERT_TRUE(object);
      // Counts the threads that have finished their first call.
      std::atomic<int> started{0};
      Handle allStarted(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      HANDLE threads[kThreads];
      for (HANDLE& thread : threads) {
        thread = RunOnThread([&]() -> DWORD {
          bool first = true;
          for (;;) {
            SetLastError(0);
            const bool worked = c.call(object);
            // A failed call alone does not end the loop. With a mutex the zero time-out wait fails
            // while another thread holds it and leaves the error at 0, so the thread tries again.
            if (!worked && GetLastError() == ERROR_INVALID_HANDLE) return 0;
            // fetch_add returns the old value, so the thread that sees 3 is the fourth and sets
            // the event. Each thread is counted once, even if its first call met a busy object.
            if (first && started.fetch_add(1) + 1 == kThreads) SetEvent(allStarted.get());
            first = false;
          }
        });
        ASSERT_TRUE(thread);
      }
      // The close has to come after each thread has called on the open handle; otherwise some
      // might only ever see a closed one.
      ASSERT_EQ(WaitForSingleObject(allStarted.get(), INFINITE), WAIT_OBJECT_0);
      // This is also what stops the threads, as their loops end only on an invalid handle.
      EXPECT_TRUE(CloseHandle(object));
      // The threads use locals of this round by reference and must be gone before the next round
      // begins.
      ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE), WAIT_OBJECT_0);
      for (HANDLE thread : threads) CloseHandle(thread);
    }
  }
}

TEST_F(SyncTest, ThreadLifecycle) {
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD reportedId = 0;
  std::atomic<DWORD> seenId{0};
  std::pair<HANDLE, std::atomic<DWORD>*> args(go.get(), &seenId);  // outlives the thread
  Handle thread(CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<HANDLE, std::atomic<DWORD>*>*>(p);
        args->second->store(GetCurrentThreadId());
        WaitForSingleObject(args->first, INFINITE);
        return 42;
      },
      &args, CREATE_SUSPENDED, &reportedId));
  ASSERT_TRUE(thread.get());
  // The id is filled in by CreateThread although the thread is still suspended.
  EXPECT_NE(reportedId, 0u);
  EXPECT_NE(reportedId, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(thread.get()), reportedId);
  DWORD code = 0;
  // A suspended thread counts as running: its exit code reads STILL_ACTIVE and its handle is not
  // signalled.
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), DWORD(WAIT_TIMEOUT));
  // Returns the previous suspend count. 1 means that this call brought it to 0 and let the thread
  // run.
  EXPECT_EQ(ResumeThread(thread.get()), 1u);
  // Manual reset, so the thread gets through even if it reaches its wait only after this call.
  SetEvent(go.get());
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  // Read after the join, when the thread has certainly stored its own id.
  EXPECT_EQ(seenId.load(), reportedId);
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  // Without a start routine no thread is made, so there is no handle to close.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// ---- Critical sections and heaps ----

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  // The owner may enter again, which raises the count to 2 and calls for two leaves.
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  EXPECT_EQ(RunAndJoin([&] { return DWORD(TryEnterCriticalSection(&section)); }), 0u);
  LeaveCriticalSection(&section);
  // One leave of two does not free the section, so the other thread is still kept out.
  EXPECT_EQ(RunAndJoin([&] { return DWORD(TryEnterCriticalSection(&section)); }), 0u);
  // The last leave; without it the threads started below would block for good.
  LeaveCriticalSection(&section);
  long counter = 0;
  std::vector<HANDLE> threads;
  for (int t = 0; t < 4; ++t)
    threads.push_back(RunOnThread([&]() -> DWORD {
      for (int i = 0; i < 1000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
      return 0;
    }));
  // The counter is read and the section deleted only after the four threads have left it.
  WaitForMultipleObjects(4, threads.data(), TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  // 4 threads times 1000 rounds.
  EXPECT_EQ(counter, 4000);
  DeleteCriticalSection(&section);
}

TEST_F(SyncTest, HeapAndLocalMemory) {
  HANDLE heap = GetProcessHeap();
  ASSERT_TRUE(heap);
  auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_TRUE(zeroed);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(HeapSize(heap, 0, zeroed), 64u);
  // Marks the last byte of the old block, so that the copy made by growing can be checked up to
  // its end.
  zeroed[63] = 7;
  // Bytes 0 to 63 keep their contents and the flag zeroes the added bytes 64 to 127. The old
  // pointer must not be used after this succeeds.
  auto* grown = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, zeroed, 128));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown[63], 7);
  EXPECT_EQ(grown[127], 0);
  EXPECT_TRUE(HeapFree(heap, 0, grown));
  // Freeing null succeeds and does nothing.
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  // A request that cannot be met must fail cleanly; size arithmetic that wrapped round would hand
  // out a tiny block instead.
  EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  HLOCAL local = LocalAlloc(LPTR, 10);
  ASSERT_TRUE(local);
  EXPECT_EQ(LocalSize(local), 10u);
  // LocalFree returns null on success and the handle itself on failure, the reverse of what a
  // truth test suggests.
  EXPECT_EQ(LocalFree(local), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
