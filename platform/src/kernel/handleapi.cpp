// CloseHandle and DuplicateHandle over the process's handle table.
#include "handleapi.h"

#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/handle_table.h"
#include "platform/src/kernel/sync_objects.h"
#include "processthreadsapi.h"

using namespace platform::kernel;

extern "C" {

// Moves references between the process's handle table and its callers. Closing takes the table's
// reference out and drops it when the call ends. Duplicating takes a second reference to the
// source object, enters it under a new handle value, and can then remove the source.
BOOL WINAPI CloseHandle(HANDLE hObject) {
  return Guarded(FALSE, [&] {
    Ref<KernelObject> object = RemoveHandle(hObject);
    if (!object) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
  });
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL, DWORD dwOptions) {
  return Guarded(FALSE, [&] {
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess())
      return WithLastError(ERROR_INVALID_HANDLE, FALSE);
    if (!lpTargetHandle && !(dwOptions & DUPLICATE_CLOSE_SOURCE)) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
    Ref<KernelObject> object;
    DWORD access = dwDesiredAccess;
    // The current-thread pseudo-handle has no slot in the table, so the object comes from the
    // thread's context.
    if (hSourceHandle == GetCurrentThread()) {
      ThreadObject* self = CurrentThread().threadObject;
      if (!self) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
      object = Ref<KernelObject>::Share(self);
      if (dwOptions & DUPLICATE_SAME_ACCESS) access = THREAD_ALL_ACCESS;
    } else {
      // The borrow ends with this block, before the source can be removed below, because a removal
      // waits for the handle's borrowers; the reference from Keep carries the object onward.
      BorrowedHandle borrowed(hSourceHandle);
      if (!borrowed) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
      object = borrowed.Keep();
      if (dwOptions & DUPLICATE_SAME_ACCESS) access = borrowed.access();
    }
    if (lpTargetHandle) {
      HANDLE duplicate = InsertHandle(std::move(object), access);
      if (!duplicate) return FALSE;
      *lpTargetHandle = duplicate;
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) RemoveHandle(hSourceHandle);
    return TRUE;
  });
}

}  // extern "C"
