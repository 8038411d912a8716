// What DllRegisterServer and DllUnregisterServer write and remove under HKEY_CLASSES_ROOT:
// the application identifier (the "REGISTRY" 101 script), each class of the class table
// (its fixed table) and the type library. Both run with the thread locale set to the system
// default and restore the caller's locale on every path. The first failure ends the whole
// operation with its HRESULT; nothing already written or removed is rolled back.
#pragma once

#include <windows.h>

HRESULT RegisterModule() noexcept;
HRESULT UnregisterModule() noexcept;
