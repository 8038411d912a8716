// CMutex: exclusion under contention, recursion, release by a non-owner and abandonment.
#include "sync/mutex.h"

#include <holders.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/log_test_support.h"
#include "testing/machine_root.h"

using namespace logtest;

namespace {

// Long enough for a thread that is not blocked to get through.
constexpr DWORD kBlockedCheckMs = 100;

class MutexTest : public ::testing::Test {
 protected:
  std::u16string ServerLogPath() const { return WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log"; }

  // The texts of the server log's lines ("Mutex::..."), checking each line's frame.
  std::vector<std::string> ServerLogEntries() const {
    // A log file that doesn't exist counts as no entries, so tests that expect silence needn't
    // care whether anything created it.
    if (!FileExists(ServerLogPath())) return {};
    const Bytes bytes = ReadFileBytes(ServerLogPath());
    std::string rest;
    const std::vector<std::string> lines = SplitLines(std::string(bytes.begin(), bytes.end()), &rest);
    // SplitLines puts text after the last line end into rest, so an entry cut short fails here.
    EXPECT_TRUE(rest.empty());
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
      std::string kind, text;
      EXPECT_TRUE(ParseServerLine(line, &kind, &text)) << line;
      EXPECT_EQ(kind, "Error");
      texts.push_back(text);
    }
    return texts;
  }

  // CMutex uses this one message for failures of create, wait, release and close alike, so only
  // the number tells them apart. For ERROR_NOT_OWNER the text ends in 288.
  static std::string FailureText(DWORD error) {
    return "Mutex::CreateSemaphore(Mutex) failed.  Last error:  " + std::to_string(error);
  }

  qxtesting::ScopedMachineRoot mRoot;
};

// A thread that locks `mutex` when started and reports when it got in; it unlocks on Finish.
class Contender {
 public:
  // Members are initialised in the order of their declaration, so both events exist before mThread
  // starts and uses them. Both are manual-reset: once set they stay set, and EnteredWithin can be
  // asked again after it has returned true.
  explicit Contender(CMutex& mutex)
      : mEntered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mFinish(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mThread([this, &mutex] {
          mutex.Lock();
          SetEvent(mEntered.get());
          WaitForSingleObject(mFinish.get(), INFINITE);
          mutex.Unlock();
        }) {}
  // Finish has to come before join, or the thread would wait on mFinish for ever. The join also
  // needs the thread to get the mutex, so a test must give up its own ownership before a Contender
  // goes out of scope.
  ~Contender() {
    Finish();
    mThread.join();
  }
  bool EnteredWithin(DWORD ms) { return WaitForSingleObject(mEntered.get(), ms) == WAIT_OBJECT_0; }
  void Finish() { SetEvent(mFinish.get()); }

 private:
  unique_handle mEntered;
  unique_handle mFinish;
  std::thread mThread;
};

TEST_F(MutexTest, UnlockBeforeAnyLockDoesNothing) {
  CMutex mutex;
  mutex.Unlock();
  EXPECT_TRUE(ServerLogEntries().empty());
}

TEST_F(MutexTest, ManyThreadsAreSerialised) {
  CMutex mutex;
  constexpr int kThreads = 16, kRounds = 3000;
  // A plain long, so two threads inside at once could lose an increment. With 16 threads of 3000
  // rounds the sum must be 48000.
  long counter = 0;  // guarded by the mutex alone
  std::atomic<int> inside{0};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The latch holds the threads until all have started, so that they compete from the first
      // round.
      go.arrive_and_wait();
      for (int n = 0; n < kRounds; ++n) {
        mutex.Lock();
        // fetch_add returns the count before the addition: anything but 0 means another thread is
        // between Lock and Unlock.
        EXPECT_EQ(inside.fetch_add(1), 0);
        ++counter;
        inside.fetch_sub(1);
        mutex.Unlock();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_TRUE(ServerLogEntries().empty());
}

TEST_F(MutexTest, ThreadsLockingFirstTogetherShareOneMutex) {
  for (int round = 0; round < 30; ++round) {
    // Only the first Lock creates the kernel mutex, so each round needs a new CMutex to repeat
    // that race. A thread that loses it drops its own handle and waits on the published one; if it
    // kept its own, two threads could be inside together.
    auto mutex = std::make_unique<CMutex>();
    constexpr int kThreads = 8;
    std::atomic<int> inside{0};
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int n = 0; n < 50; ++n) {
          mutex->Lock();
          EXPECT_EQ(inside.fetch_add(1), 0);
          inside.fetch_sub(1);
          mutex->Unlock();
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_TRUE(ServerLogEntries().empty());
}

TEST_F(MutexTest, SecondThreadWaitsForTheFirstToUnlock) {
  CMutex mutex;
  mutex.Lock();
  Contender other(mutex);
  // Here the timeout is the expected result: the thread is still waiting in Lock.
  EXPECT_FALSE(other.EnteredWithin(kBlockedCheckMs));
  mutex.Unlock();
  EXPECT_TRUE(other.EnteredWithin(INFINITE));
}

TEST_F(MutexTest, OwnerMayLockAgainAndMustUnlockAsOften) {
  CMutex mutex;
  mutex.Lock();
  mutex.Lock();  // does not block
  mutex.Unlock();
  Contender other(mutex);
  // Two Locks and one Unlock leave one ownership, so the other thread must still wait.
  EXPECT_FALSE(other.EnteredWithin(kBlockedCheckMs));
  mutex.Unlock();
  EXPECT_TRUE(other.EnteredWithin(INFINITE));
  EXPECT_TRUE(ServerLogEntries().empty());
}

TEST_F(MutexTest, UnlockByAThreadThatDoesNotOwnItIsLogged) {
  CMutex mutex;
  mutex.Lock();
  // Ownership belongs to a thread, so ReleaseMutex fails in this one, and Unlock only logs the
  // error.
  std::thread([&] { mutex.Unlock(); }).join();
  EXPECT_EQ(ServerLogEntries(), std::vector<std::string>{FailureText(ERROR_NOT_OWNER)});
  // The owner still holds it.
  {
    Contender other(mutex);
    EXPECT_FALSE(other.EnteredWithin(kBlockedCheckMs));
    mutex.Unlock();
    EXPECT_TRUE(other.EnteredWithin(INFINITE));
  }
}

TEST_F(MutexTest, ThreadEndingWhileHoldingItLeavesItToTheNextLock) {
  CMutex mutex;
  // The thread ends without Unlock, which abandons the mutex. The next wait returns
  // WAIT_ABANDONED, not WAIT_OBJECT_0, so Lock logs one entry although it now owns the mutex.
  std::thread([&] { mutex.Lock(); }).join();
  mutex.Lock();  // returns owning the abandoned mutex
  const std::vector<std::string> entries = ServerLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  // Only the text before the number is compared: an abandoned wait is not a failed call and sets
  // no last error of its own.
  EXPECT_EQ(entries[0].rfind("Mutex::CreateSemaphore(Mutex) failed.  Last error:  ", 0), 0u) << entries[0];
  {
    Contender other(mutex);
    EXPECT_FALSE(other.EnteredWithin(kBlockedCheckMs));
    mutex.Unlock();
    EXPECT_TRUE(other.EnteredWithin(INFINITE));
  }
  // Later waits are normal.
  mutex.Lock();
  mutex.Unlock();
  // Still the one entry from before: the wait that took over the mutex also cleared its abandoned
  // state.
  EXPECT_EQ(ServerLogEntries().size(), 1u);
}

TEST_F(MutexTest, LockAndUnlockAreVirtual) {
  std::unique_ptr<CMutex> mutex = std::make_unique<CMutex>();
  CMutex& base = *mutex;
  base.Lock();
  base.Unlock();
  EXPECT_TRUE(mutex->EnsureCreated());
  EXPECT_TRUE(ServerLogEntries().empty());
}

}  // namespace
