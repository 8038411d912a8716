// Named mutexes, events and semaphores shared by real processes of one machine root.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

// Checks that named mutexes, events and semaphores keep their rules when separate processes share
// them. The test process creates the objects under the fixture's machine root, starts helper
// processes through Spawn with a command word and object names as arguments, and judges the
// outcome by wait results and exit codes. Where a child must first reach some state, the parent
// waits on an event or on the child's exit before it goes on. Children are reaped with WaitExit,
// which is expected to report death by a signal as 128 plus the signal number.
pid_t Spawn(const std::vector<std::string>& args) {
  return qxtesting::SpawnChild(qxtesting::BuildPath("platform/kernel_test_child"), args);
}

using qxtesting::WaitExit;

// Owns one handle for a scope. Copying is deleted because two owners would close the same handle
// twice, and a null from a failed create is not closed.
class Handle {
 public:
  explicit Handle(HANDLE h) : mHandle(h) {}
  ~Handle() {
    if (mHandle) CloseHandle(mHandle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return mHandle; }

 private:
  HANDLE mHandle;
};

class SyncMultiProcessTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the handles local to a test body, and spawned children use the
  // same root.
  qxtesting::ScopedMachineRoot root;
};

TEST_F(SyncMultiProcessTest, MutexKilledHolderLeavesItAbandoned) {
  Handle ready(CreateEventW(nullptr, FALSE, FALSE, u"Global\\ready"));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\held"));
  ASSERT_TRUE(ready.get() && mutex.get());
  const pid_t child = Spawn({"hold", "Global\\held", "Global\\ready"});
  // The probe below means nothing until the child holds the mutex, so the test stops here if the
  // signal does not come.
  ASSERT_EQ(WaitForSingleObject(ready.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), DWORD(WAIT_TIMEOUT));
  // The timed-out wait gave this thread no ownership, so the release must be refused.
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  kill(child, SIGKILL);
  EXPECT_EQ(WaitExit(child), 128 + SIGKILL);
  // This process's own handle keeps the object alive after the kill. WAIT_ABANDONED still grants
  // ownership, hence the release that follows.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), DWORD(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(SyncMultiProcessTest, WaiterBlockedWhileTheHolderIsKilledGetsWaitAbandoned) {
  Handle ready(CreateEventW(nullptr, FALSE, FALSE, u"ready"));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"blocked"));
  const pid_t child = Spawn({"hold", "blocked", "ready"});
  ASSERT_EQ(WaitForSingleObject(ready.get(), 10000), WAIT_OBJECT_0);
  // Kill from another process while this one sleeps in the wait.
  const pid_t killer = fork();
  // The delay gives the parent time to block in its wait. _exit skips the exit handlers and the
  // test state copied by fork.
  if (killer == 0) {
    usleep(20000);
    kill(child, SIGKILL);
    _exit(0);
  }
  EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), DWORD(WAIT_ABANDONED));
  EXPECT_EQ(WaitExit(killer), 0);
  EXPECT_EQ(WaitExit(child), 128 + SIGKILL);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(SyncMultiProcessTest, MutexOfAProcessThatExitedHoldingItIsAbandoned) {
  const pid_t child = Spawn({"exit-holding", "Global\\exited"});
  ASSERT_EQ(WaitExit(child), 0);
  // The child was the only holder: its object is gone with it, so this is a fresh mutex.
  Handle fresh(CreateMutexW(nullptr, FALSE, u"Global\\exited"));
  // Read straight after the create: ERROR_ALREADY_EXISTS here would mean that the old object had
  // survived.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(fresh.get()));
  // With this process holding a handle too, the object outlives the child and is abandoned.
  const pid_t second = Spawn({"exit-holding", "Global\\exited"});
  ASSERT_EQ(WaitExit(second), 0);
  EXPECT_EQ(WaitForSingleObject(fresh.get(), INFINITE), DWORD(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(fresh.get()));
}

TEST_F(SyncMultiProcessTest, ForkedChildDoesNotAbandonItsParentsMutex) {
  Handle mutex(CreateMutexW(nullptr, TRUE, u"Global\\forked"));
  ASSERT_TRUE(mutex.get());
  const pid_t child = fork();
  if (child == 0) {
    // Ownership stays with the parent's thread although fork copied the handle. The exit code
    // carries the verdict, since a failed expectation in the child would not reach the parent.
    const bool refused = !ReleaseMutex(mutex.get()) && GetLastError() == ERROR_NOT_OWNER;
    std::exit(refused ? 0 : 1);  // a normal exit, which gives up what the exiting thread owns
  }
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // not abandoned
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(SyncMultiProcessTest, MutexExcludesAcrossProcesses) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\count"));
  const std::string file = root.path() + "/counter";
  constexpr int kChildren = 4, kRounds = 200;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(Spawn({"count", "Global\\count", file, std::to_string(kRounds)}));
  for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);
  std::ifstream in(file);
  long value = 0;
  in >> value;
  // 4 children times 200 rounds gives 800; updates lost to overlapping children would leave less.
  EXPECT_EQ(value, long(kChildren) * kRounds);
}

TEST_F(SyncMultiProcessTest, EventAndSemaphoreSignalOtherProcesses) {
  // Manual reset lets a child that starts waiting after the setter has run still get through.
  Handle go(CreateEventW(nullptr, TRUE, FALSE, u"Global\\go"));
  Handle replies(CreateSemaphoreW(nullptr, 0, 10, u"Global\\replies"));
  constexpr int kChildren = 3;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(Spawn({"wait", "Global\\go", "Global\\replies"}));
  // Another process sets the manual-reset event: every waiter is released.
  const pid_t setter = Spawn({"signal", "Global\\go"});
  EXPECT_EQ(WaitExit(setter), 0);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(WaitForSingleObject(replies.get(), 10000), WAIT_OBJECT_0);
  for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);
  // The three replies brought the count back to 0, so a child that replied twice would show here.
  EXPECT_EQ(WaitForSingleObject(replies.get(), 0), DWORD(WAIT_TIMEOUT));
}

TEST_F(SyncMultiProcessTest, AutoResetEventsPingPongBetweenProcesses) {
  Handle ping(CreateEventW(nullptr, FALSE, FALSE, u"ping"));
  Handle pong(CreateEventW(nullptr, FALSE, FALSE, u"pong"));
  constexpr int kRounds = 200;
  const pid_t child = Spawn({"pingpong", "ping", "pong", std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    // Each wait consumes its auto-reset signal, so every round needs a new signal in both
    // directions.
    ASSERT_TRUE(SetEvent(ping.get()));
    ASSERT_EQ(WaitForSingleObject(pong.get(), 10000), WAIT_OBJECT_0) << "round " << i;
  }
  EXPECT_EQ(WaitExit(child), 0);
}

TEST_F(SyncMultiProcessTest, OtherMachineRootDoesNotSeeTheObject) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\mine"));
  std::string path;
  {
    // This root is current only until the closing brace; the later spawn relies on the first one
    // being back in force.
    qxtesting::ScopedMachineRoot other;
    path = other.path();
    const pid_t child = Spawn({"signal", "Global\\mine"});  // inherits the other root
    EXPECT_EQ(WaitExit(child), 2);                           // no such event there
  }
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), DWORD(WAIT_TIMEOUT));
  const pid_t child = Spawn({"signal", "Global\\mine"});
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
