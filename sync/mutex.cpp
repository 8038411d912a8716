#include "sync/mutex.h"

#include <holders.h>

namespace {

constexpr LPCWSTR kFailureMessage = TEXT("CreateSemaphore(Mutex) failed.  Last error:  %d");

}  // namespace

CMutex::CMutex() : mHandle(nullptr) {
  mServerLog.SetSource(TEXT("Mutex::"));
  mServerLog.Init();
}

CMutex::~CMutex() {
  if (HANDLE handle = mHandle.exchange(nullptr); handle && !CloseHandle(handle)) LogLastError();
}

void CMutex::LogLastError() {
  // The log's own calls must not change what the caller sees afterwards.
  const DWORD error = GetLastError();
  mServerLog.LogError(kFailureMessage, static_cast<int>(error));
  SetLastError(error);
}

bool CMutex::EnsureCreated() {
  if (mHandle.load(std::memory_order_acquire)) return true;

  unique_handle created(CreateMutexW(nullptr, FALSE, nullptr));
  if (!created) {
    LogLastError();
    return false;
  }
  // Publish it unless another thread was first; then wait on that one and drop ours.
  HANDLE expected = nullptr;
  if (mHandle.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) (void)created.release();
  return true;
}

void CMutex::Lock() {
  if (!EnsureCreated()) return;
  if (WaitForSingleObject(mHandle.load(std::memory_order_acquire), INFINITE) != WAIT_OBJECT_0) LogLastError();
}

void CMutex::Unlock() {
  HANDLE handle = mHandle.load(std::memory_order_acquire);
  if (!handle) return;
  if (!ReleaseMutex(handle)) LogLastError();
}
