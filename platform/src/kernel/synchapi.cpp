// The exported synchronisation functions: creating and opening mutexes, events and
// semaphores, signalling them, waiting, Sleep.
#include "synchapi.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "handleapi.h"
#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/handle_table.h"
#include "platform/src/kernel/named_objects.h"
#include "platform/src/kernel/security.h"
#include "platform/src/kernel/sync_objects.h"
#include "platform/src/kernel/wait.h"

using namespace platform::kernel;

namespace {

// A null name and an empty one both count as unnamed, so a create call given an empty string makes
// a private object instead of failing.
bool IsNamed(LPCWSTR name) { return name && *name; }

mode_t ObjectMode(LPSECURITY_ATTRIBUTES attributes) { return ModeFromSecurity(attributes, 0600, true); }

// Puts a new or opened object in the handle table; the last error tells which it was.
HANDLE Publish(Ref<KernelObject> object, DWORD access, bool existed) {
  // If the insert fails, the last error is left as it is here. On success it is set even for a new
  // object, so a stale code from an earlier call cannot pass for ERROR_ALREADY_EXISTS.
  HANDLE handle = InsertHandle(std::move(object), access);
  if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Shared path of the named create and open calls. `kind` carries the expected type and the
// callbacks that fill in the shared state and wrap it; `create` tells whether a missing object may
// be made.
HANDLE CreateOrOpenNamed(const NamedObjectKind& kind, LPCWSTR name, bool create, LPSECURITY_ATTRIBUTES attributes,
                         DWORD access) {
  NamedOpenResult opened = OpenNamedObject(kind, name, create, ObjectMode(attributes));
  if (!opened.object) return WithLastError(opened.error, HANDLE(nullptr));
  return Publish(std::move(opened.object), access, opened.existed);
}

// The first callback prepares the raw shared state, the second builds this process's MutexObject
// around it. Initial ownership spans both: the lock is taken in the first and adopted by the
// object in the second.
NamedObjectKind MutexKind(bool initialOwner) {
  return NamedObjectKind{
      ObjectType::Mutex,
      [initialOwner](void* state) {
        auto* mutex = static_cast<MutexState*>(state);
        InitMutexState(*mutex, true);
        // Taken while the namespace is still locked, so no other process gets in first.
        if (initialOwner) pthread_mutex_lock(&mutex->lock);
      },
      [initialOwner](std::unique_ptr<NamedSection> section, bool isNew) {
        // Read before the section is moved: argument evaluation order is unspecified, so calling
        // state() inside the constructor call could hit an already emptied pointer.
        auto* state = static_cast<MutexState*>(section->state());
        auto* mutex = new MutexObject(state, std::move(section));
        // Adopted only for a new mutex. One that already existed was not locked by this call, so
        // claiming it would record an owner that does not hold the lock.
        if (initialOwner && isNew) mutex->AdoptInitialOwnership();
        return Ref<KernelObject>::Adopt(mutex);
      }};
}

// The settings are captured by value because the callbacks run after this function has returned.
// They matter only to the callback that initialises the state; the wrapping callback takes what
// the section already holds.
NamedObjectKind EventKind(bool manualReset, bool initialState) {
  return NamedObjectKind{ObjectType::Event,
                         [=](void* state) { InitEventState(*static_cast<EventState*>(state), manualReset, initialState); },
                         [](std::unique_ptr<NamedSection> section, bool) {
                           auto* state = static_cast<EventState*>(section->state());
                           return Ref<KernelObject>::Adopt(new EventObject(state, std::move(section)));
                         }};
}

// The casts to unsigned rely on CreateSemaphoreW having refused negative counts and an initial
// count above the maximum.
NamedObjectKind SemaphoreKind(LONG initial, LONG maximum) {
  return NamedObjectKind{ObjectType::Semaphore,
                         [=](void* state) {
                           InitSemaphoreState(*static_cast<SemaphoreState*>(state), static_cast<uint32_t>(initial),
                                              static_cast<uint32_t>(maximum));
                         },
                         [](std::unique_ptr<NamedSection> section, bool) {
                           auto* state = static_cast<SemaphoreState*>(section->state());
                           return Ref<KernelObject>::Adopt(new SemaphoreObject(state, std::move(section)));
                         }};
}

// The kind an existing named object must have; an open of a name held by another type
// fails inside OpenNamedObject before these callbacks run.
NamedObjectKind OpenKind(ObjectType type) {
  switch (type) {
    // False matters here: opening a mutex must never claim ownership of it. The arguments in the
    // other two cases only fill the initialising callback.
    case ObjectType::Mutex: return MutexKind(false);
    case ObjectType::Event: return EventKind(false, false);
    default: return SemaphoreKind(0, 1);
  }
}

// A named mutex goes through the namespace; an unnamed one is built here with neither shared state
// nor section.
HANDLE CreateMutexImpl(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, LPCWSTR name, DWORD access) {
  if (IsNamed(name)) return CreateOrOpenNamed(MutexKind(initialOwner), name, true, attributes, access);
  auto* mutex = new MutexObject(nullptr, nullptr);
  Ref<KernelObject> object = Ref<KernelObject>::Adopt(mutex);
  // Taken before the handle is published, so no other thread can reach the mutex yet and the
  // result needs no check.
  if (initialOwner) mutex->TryTake(0);
  return Publish(std::move(object), access, false);
}

HANDLE CreateEventImpl(LPSECURITY_ATTRIBUTES attributes, bool manualReset, bool initialState, LPCWSTR name, DWORD access) {
  if (IsNamed(name)) return CreateOrOpenNamed(EventKind(manualReset, initialState), name, true, attributes, access);
  return Publish(Ref<KernelObject>::Adopt(EventObject::NewUnnamed(manualReset, initialState)), access, false);
}

// Opening needs a real name: null is a bad parameter, while an empty name is reported as not
// found, since unnamed objects cannot be looked up.
HANDLE OpenImpl(ObjectType type, DWORD access, LPCWSTR name) {
  if (!name) return WithLastError(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  if (!*name) return WithLastError(ERROR_FILE_NOT_FOUND, HANDLE(nullptr));
  return CreateOrOpenNamed(OpenKind(type), name, false, nullptr, access);
}

// The handle's object if it is open and of `type` (ERROR_INVALID_HANDLE otherwise) and was
// opened with `access` (ERROR_ACCESS_DENIED otherwise).
template <class T>
T* Checked(const BorrowedHandle& borrowed, ObjectType type, DWORD access) {
  // The type is tested before the rights, so a handle of the wrong type gives ERROR_INVALID_HANDLE
  // whatever its access. The returned pointer is covered only by the caller's borrow and must not
  // be used after that ends.
  T* object = BorrowAs<T>(borrowed, type);
  if (!object) return WithLastError(ERROR_INVALID_HANDLE, static_cast<T*>(nullptr));
  // Every requested bit must be present. A handle opened with SYNCHRONIZE alone, asked for
  // EVENT_MODIFY_STATE, yields 0 from the mask and is denied.
  if ((borrowed.access() & access) != access) return WithLastError(ERROR_ACCESS_DENIED, static_cast<T*>(nullptr));
  return object;
}

// The sync objects are final classes: naming the class turns the wait's first try into
// direct calls.
Waitable* WaitableOf(KernelObject* object) {
  switch (object->type()) {
    case ObjectType::Mutex: return static_cast<MutexObject*>(object);
    case ObjectType::Event: return static_cast<EventObject*>(object);
    case ObjectType::Semaphore: return static_cast<SemaphoreObject*>(object);
    // Other types answer through the virtual call, which may give null for an object that cannot
    // be waited on; WaitOne checks for that.
    default: return object->AsWaitable();
  }
}

template <class T>
TakeResult TryTakeNow(T* object) {
  // TryTake works from a value of the state word that the caller has read, so the word is loaded
  // just before the attempt.
  return object->TryTake(object->Word()->load(std::memory_order_acquire));
}

TakeResult TryTakeNow(KernelObject* object, Waitable* waitable) {
  switch (object->type()) {
    // A mutex belongs to a thread, so the attempt is made in the name of the calling thread's
    // context and not from a loaded word.
    case ObjectType::Mutex: return static_cast<MutexObject*>(object)->TakeBy(CurrentThread());
    case ObjectType::Event: return TryTakeNow(static_cast<EventObject*>(object));
    case ObjectType::Semaphore: return TryTakeNow(static_cast<SemaphoreObject*>(object));
    default: return TryTakeNow(waitable);
  }
}

// Makes one attempt under the cheap borrow and moves on to the general wait only if that does not
// settle the result.
DWORD WaitOne(HANDLE handle, DWORD milliseconds) {
  BorrowedHandle borrowed(handle);
  if (!borrowed) return WithLastError(ERROR_INVALID_HANDLE, WAIT_FAILED);
  KernelObject* object = borrowed.get();
  Waitable* waitable = WaitableOf(object);
  if (!waitable) return WithLastError(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if ((borrowed.access() & SYNCHRONIZE) == 0) return WithLastError(ERROR_ACCESS_DENIED, WAIT_FAILED);
  // Fast path: no reference needed for a take that does not block.
  const TakeResult how = TryTakeNow(object, waitable);
  if (how == TakeResult::Taken) return WAIT_OBJECT_0;
  if (how == TakeResult::Abandoned) return WAIT_ABANDONED_0;
  // Only a plain NotReady ends a zero-timeout poll here; any remaining result still goes to
  // WaitForObjects, even with a timeout of 0.
  if (milliseconds == 0 && how == TakeResult::NotReady) return WAIT_TIMEOUT;
  // The order matters: the reference is taken while the borrow still protects the object, then the
  // borrow is dropped. Kept through a blocking wait, the borrow would hold up a CloseHandle of
  // this handle in another thread.
  Ref<KernelObject> keep = borrowed.Keep();
  borrowed.Clear();
  return WaitForObjects(&waitable, 1, false, milliseconds);
}

// Turns every handle into a counted reference before waiting, so a single bad handle fails the
// call with nothing taken. The references already collected are released on each early return.
DWORD WaitMany(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  // Must come first, as the count bounds the indexes into the two fixed arrays below.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return WithLastError(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  Ref<KernelObject> keep[MAXIMUM_WAIT_OBJECTS];
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    // The borrow lasts for one iteration only, since a thread has a single hazard record; the
    // reference in `keep` is what protects the object from then on.
    BorrowedHandle borrowed(handles[i]);
    if (!borrowed || !borrowed.get()->AsWaitable()) return WithLastError(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if ((borrowed.access() & SYNCHRONIZE) == 0) return WithLastError(ERROR_ACCESS_DENIED, WAIT_FAILED);
    keep[i] = borrowed.Keep();
    objects[i] = keep[i]->AsWaitable();
  }
  // Objects are compared, not handles, so two different handles to one object are refused as well.
  // For A, B, A the match is found at i = 2, j = 0. A wait for any one object accepts duplicates.
  if (waitAll)
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = 0; j < i; ++j)
        if (objects[i] == objects[j]) return WithLastError(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  return WaitForObjects(objects, count, waitAll, milliseconds);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  return Guarded(HANDLE(nullptr), [&] { return CreateMutexImpl(lpMutexAttributes, bInitialOwner, lpName, MUTEX_ALL_ACCESS); });
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
  // Any unknown flag bit fails the call before an object is made: with the initial-owner flag
  // being 1, a value of 2 or 3 is refused.
  if (dwFlags & ~DWORD(CREATE_MUTEX_INITIAL_OWNER)) return WithLastError(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  return Guarded(HANDLE(nullptr), [&] {
    return CreateMutexImpl(lpMutexAttributes, dwFlags & CREATE_MUTEX_INITIAL_OWNER, lpName, dwDesiredAccess);
  });
}

// The unnamed BOOL, the inherit flag, is ignored here and in the other open functions.
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return Guarded(HANDLE(nullptr), [&] { return OpenImpl(ObjectType::Mutex, dwDesiredAccess, lpName); });
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  BorrowedHandle borrowed(hMutex);
  // Only the type is checked here, not the access rights; whether the caller may release is
  // decided by ReleaseBy from the calling thread.
  auto* mutex = BorrowAs<MutexObject>(borrowed, ObjectType::Mutex);
  if (!mutex) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
  // Zero means released; any other value is the error code to report.
  if (const DWORD error = mutex->ReleaseBy(CurrentThread())) return WithLastError(error, FALSE);
  return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return Guarded(HANDLE(nullptr), [&] {
    return CreateEventImpl(lpEventAttributes, bManualReset, bInitialState, lpName, EVENT_ALL_ACCESS);
  });
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
  if (dwFlags & ~DWORD(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) return WithLastError(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  return Guarded(HANDLE(nullptr), [&] {
    // Each masked flag becomes a bool, true for any nonzero value, so flags of 3 give a
    // manual-reset event that starts set.
    return CreateEventImpl(lpEventAttributes, dwFlags & CREATE_EVENT_MANUAL_RESET, dwFlags & CREATE_EVENT_INITIAL_SET, lpName,
                           dwDesiredAccess);
  });
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return Guarded(HANDLE(nullptr), [&] { return OpenImpl(ObjectType::Event, dwDesiredAccess, lpName); });
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  BorrowedHandle borrowed(hEvent);
  // Checked has already set the last error when it returns null, so FALSE is returned without
  // touching it.
  auto* event = Checked<EventObject>(borrowed, ObjectType::Event, EVENT_MODIFY_STATE);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  BorrowedHandle borrowed(hEvent);
  auto* event = Checked<EventObject>(borrowed, ObjectType::Event, EVENT_MODIFY_STATE);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                               LPCWSTR lpName) {
  // Checked while the counts are still signed: after the later cast to unsigned, -1 would read as
  // 4294967295. An initial count equal to the maximum is allowed, and so is 0.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
    return WithLastError(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  return Guarded(HANDLE(nullptr), [&] {
    if (IsNamed(lpName))
      return CreateOrOpenNamed(SemaphoreKind(lInitialCount, lMaximumCount), lpName, true, lpSemaphoreAttributes,
                               SEMAPHORE_ALL_ACCESS);
    return Publish(Ref<KernelObject>::Adopt(SemaphoreObject::NewUnnamed(lInitialCount, lMaximumCount)), SEMAPHORE_ALL_ACCESS,
                   false);
  });
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return Guarded(HANDLE(nullptr), [&] { return OpenImpl(ObjectType::Semaphore, dwDesiredAccess, lpName); });
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  // Tested before the handle is looked up, so a bad count gives ERROR_INVALID_PARAMETER even with
  // a bad handle.
  if (lReleaseCount <= 0) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  BorrowedHandle borrowed(hSemaphore);
  auto* semaphore = Checked<SemaphoreObject>(borrowed, ObjectType::Semaphore, SEMAPHORE_MODIFY_STATE);
  if (!semaphore) return FALSE;
  uint32_t previous = 0;
  // On failure the function returns here, leaving the caller's previous count unwritten.
  if (const DWORD error = semaphore->ReleaseCount(static_cast<uint32_t>(lReleaseCount), &previous)) return WithLastError(error, FALSE);
  if (lpPreviousCount) *lpPreviousCount = static_cast<LONG>(previous);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return Guarded(WAIT_FAILED, [&] { return WaitOne(hHandle, dwMilliseconds); });
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return Guarded(WAIT_FAILED, [&] { return WaitMany(nCount, lpHandles, bWaitAll, dwMilliseconds); });
}

// Zero gives up the processor without sleeping, INFINITE never returns, and any other value sleeps
// for at least that long.
void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // pause() returns after a signal handler has run, hence the loop.
    for (;;) pause();
  }
  // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns. The remainder
  // is at most 999 ms, which keeps the second field below the one billion nanosleep requires.
  timespec remaining{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the unslept time back into `remaining`,
  // so the next round sleeps only the rest.
  while (nanosleep(&remaining, &remaining) != 0) {
  }
}

}  // extern "C"
