// Threads: CreateThread over pthreads, thread handles, ids and exit codes.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/handle_table.h"
#include "platform/src/kernel/sync_objects.h"
#include "processthreadsapi.h"

using namespace platform::kernel;

namespace {

// Handed from StartThread to the new thread, which frees it. Its reference keeps the thread object
// alive even if the creator closes the handle at once.
struct ThreadStart {
  Ref<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Ends a CreateThread thread: mutexes still owned are abandoned before the handle signals
// the end. A destructor, so ExitThread (pthread_exit unwinds the stack) runs it too.
class ThreadEnd {
 public:
  ThreadEnd(ThreadContext& context, ThreadObject* thread) : mContext(context), mThread(thread) {}
  ~ThreadEnd() {
    AbandonOwnedMutexes(mContext);
    mContext.threadObject = nullptr;
    mThread->MarkEnded(mContext.exitCode);
  }
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

 private:
  ThreadContext& mContext;
  ThreadObject* mThread;
};

// The routine's exceptions are not caught: an exception leaving a thread ends the process,
// as an unhandled exception does on Windows.
void* RunThread(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  ThreadContext& context = CurrentThread();
  context.threadObject = start->thread.get();
  // Published before the thread waits to be resumed; otherwise a creator asking for the id of a
  // suspended thread would block in WaitForId.
  start->thread->PublishId(context.tid);
  start->thread->WaitUntilResumed();
  // Declared after `start`, so it is destroyed first, while the reference in `start` still keeps
  // the thread object alive for MarkEnded.
  ThreadEnd end(context, start->thread.get());
  context.exitCode = start->routine(start->parameter);
  return nullptr;
}

// Makes the object and its handle before the thread itself, so running out of handles never leaves
// a thread running that the caller cannot name.
HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, LPDWORD threadId) {
  if (!routine) return WithLastError(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  auto* thread = new ThreadObject();
  Ref<ThreadObject> threadRef = Ref<ThreadObject>::Adopt(thread);
  // Must be set before pthread_create, or the routine could start running at once.
  if (flags & CREATE_SUSPENDED) thread->StartSuspended();
  HANDLE handle = InsertHandle(Ref<KernelObject>::Share(thread), THREAD_ALL_ACCESS);
  if (!handle) return nullptr;
  auto start = std::make_unique<ThreadStart>(ThreadStart{threadRef, routine, parameter});

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 65537 becomes 69632. The result is then
    // raised to the pthread minimum, as a smaller size would be rejected. A size of 0 keeps the
    // default.
    SIZE_T size = (stackSize + page - 1) / page * page;
    if (size < static_cast<SIZE_T>(PTHREAD_STACK_MIN)) size = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, size);
  }
  pthread_t id;
  const int rc = pthread_create(&id, &attributes, RunThread, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread was started, so the handle is withdrawn; `start` still owns its block and frees it
    // on return.
    RemoveHandle(handle);
    return WithLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(rc), HANDLE(nullptr));
  }
  // The new thread owns the block now and may already have freed it, so it is only let go here,
  // not read.
  start.release();
  // The id is known only once the new thread has run far enough to publish it, hence the wait.
  // `threadRef` keeps the object valid even if the thread has already ended.
  if (threadId) *threadId = static_cast<DWORD>(thread->WaitForId());
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  return Guarded(HANDLE(nullptr),
                 [&] { return StartThread(dwStackSize, lpStartAddress, lpParameter, dwCreationFlags, lpThreadId); });
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!lpExitCode) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  BorrowedHandle borrowed(hThread);
  auto* thread = BorrowAs<ThreadObject>(borrowed, ObjectType::Thread);
  if (!thread) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
  *lpExitCode = thread->exitCode();
  return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  BorrowedHandle borrowed(hThread);
  auto* thread = BorrowAs<ThreadObject>(borrowed, ObjectType::Thread);
  if (!thread) return WithLastError(ERROR_INVALID_HANDLE, DWORD(-1));
  return thread->Resume();
}

DWORD WINAPI GetThreadId(HANDLE Thread) {
  // The pseudo-handle is not in the handle table, so it is answered before the lookup.
  if (Thread == GetCurrentThread()) return GetCurrentThreadId();
  BorrowedHandle borrowed(Thread);
  auto* thread = BorrowAs<ThreadObject>(borrowed, ObjectType::Thread);
  if (!thread) return WithLastError(ERROR_INVALID_HANDLE, DWORD(0));
  // Waiting for the id can block, so a reference replaces the borrow, which would otherwise hold
  // up a CloseHandle of this handle.
  Ref<KernelObject> keep = borrowed.Keep();
  borrowed.Clear();
  return static_cast<DWORD>(thread->WaitForId());
}

// Uses the id cached in the thread's context, which is refreshed in a forked child.
DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(CurrentThread().tid); }

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(LONG_PTR(-1)); }

HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(LONG_PTR(-2)); }

BOOL WINAPI SwitchToThread() { return sched_yield() == 0; }

void WINAPI ExitThread(DWORD dwExitCode) {
  // Stored before the exit, because ThreadEnd reads it while pthread_exit unwinds the stack.
  CurrentThread().exitCode = dwExitCode;
  pthread_exit(nullptr);
}

}  // extern "C"
