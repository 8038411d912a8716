// The one wait loop behind WaitForSingleObject and WaitForMultipleObjects.
#pragma once

#include "platform/src/kernel/object.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// Waits for any (waitAll false: the lowest ready index wins and only it is taken) or all of
// the objects (taken together, or not at all). Returns WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with the last error set. The caller
// keeps the objects alive.
DWORD WaitForObjects(Waitable* const* objects, unsigned count, bool waitAll, DWORD milliseconds);

}  // namespace platform::kernel
#pragma GCC visibility pop
