// Critical sections: a recursive pthread mutex allocated at initialisation and kept in the
// structure's DebugInfo field. OwningThread and RecursionCount mirror the state for debugging.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "processthreadsapi.h"
#include "synchapi.h"

namespace {

pthread_mutex_t* LockOf(LPCRITICAL_SECTION section) { return static_cast<pthread_mutex_t*>(section->DebugInfo); }

// Call only with the mutex held, which is what protects these plain fields. Just the step from 0
// to 1 writes the owner; a nested entry has the same one.
void NoteEntered(LPCRITICAL_SECTION section) {
  if (++section->RecursionCount == 1)
    section->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId()));
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  auto* lock = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (!lock) std::abort();  // documented as unable to fail
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Lets the owning thread enter again instead of blocking on itself.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  *lpCriticalSection = RTL_CRITICAL_SECTION{};
  // Has to follow the reset above, which would wipe the pointer and lose the mutex.
  lpCriticalSection->DebugInfo = lock;
  lpCriticalSection->LockCount = -1;
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_lock(LockOf(lpCriticalSection));
  NoteEntered(lpCriticalSection);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Succeeds for a thread that already owns the section, and that entry needs its own
  // LeaveCriticalSection.
  if (pthread_mutex_trylock(LockOf(lpCriticalSection)) != 0) return FALSE;
  NoteEntered(lpCriticalSection);
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Updated before the unlock, since another thread may enter right after it. After two entries
  // the count goes 2 to 1 and keeps the owner, then 1 to 0 and clears it.
  if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
  pthread_mutex_unlock(LockOf(lpCriticalSection));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // DebugInfo is nulled below, so a repeated delete does nothing here.
  if (pthread_mutex_t* lock = LockOf(lpCriticalSection)) {
    pthread_mutex_destroy(lock);
    std::free(lock);
  }
  lpCriticalSection->DebugInfo = nullptr;
}

}  // extern "C"
