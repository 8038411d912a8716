// CMutex when the kernel refuses to create its mutex: the caller goes on unguarded, every Lock
// tries again and writes one Error line. CreateMutexW is replaced for this test executable so
// that it can be made to fail with ERROR_NOT_ENOUGH_MEMORY.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "logging/tests/support/log_test_support.h"
#include "sync/mutex.h"
#include "testing/machine_root.h"

using namespace logtest;

namespace {
std::atomic<bool> g_failCreation{false};
}

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  if (g_failCreation.load()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  using Real = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "CreateMutexW"));
  return real(attributes, initialOwner, name);
}

namespace {

TEST(MutexCreationFailureTest, EveryLockRetriesAndLogsTheError) {
  qxtesting::ScopedMachineRoot root;
  const std::u16string logPath = WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log";
  const std::string line = " [03/14/2012 09:26:53:058] [Error] - Mutex::CreateSemaphore(Mutex) failed.  Last error:  8\r\n";
  const ScopedFixedClock clock(2012, 3, 14, 9, 26, 53, 58);

  CMutex mutex;
  g_failCreation = true;
  mutex.Lock();  // returns at once, unguarded
  mutex.Unlock();  // nothing to release, nothing logged
  mutex.Lock();
  mutex.Unlock();
  Bytes bytes = ReadFileBytes(logPath);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), line + line);
  EXPECT_FALSE(mutex.EnsureCreated());

  g_failCreation = false;
  mutex.Lock();
  mutex.Lock();
  mutex.Unlock();
  mutex.Unlock();
  bytes = ReadFileBytes(logPath);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), line + line + line) << "a created mutex logs nothing";
}

}  // namespace
