// Modules: loading, entry points, file names and the resources a module carries.
//
// A module is a shared object. LoadLibraryW maps a Windows path to a file of this machine (an
// absolute POSIX path passes unchanged), loads it (its static objects are constructed), then
// calls its DllMain with DLL_PROCESS_ATTACH. Loads are counted per process; the FreeLibrary that
// brings the count to 0 calls DllMain with DLL_PROCESS_DETACH and then unloads the module (its
// static objects are destroyed). When attach returns FALSE, detach is called at once, the module
// is unloaded and LoadLibraryW fails with ERROR_DLL_INIT_FAILED. Loads, unloads and every DllMain
// call are serialised by one process-wide loader lock.
//
// An HMODULE is the address the module is mapped at. GetProcAddress finds only symbols the
// module itself exports (never one of its dependencies), by name; ordinals are not supported.
// Resources: see moduleresources.h for how a module carries them.
#pragma once

#include "winnt.h"
#include "winerror.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// LoadLibraryExW flags. LOAD_LIBRARY_AS_DATAFILE loads without calling DllMain (the module's
// static objects are still constructed: the dynamic loader has no data-only mapping).
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

typedef INT_PTR(WINAPI* FARPROC)();

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// NULL with ERROR_PROC_NOT_FOUND when the module does not export the name itself.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL: the program. A name matches a loaded module's full path or its file name, without
// regard to case. The load count is not changed.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The module's full path (the Windows spelling for files of this machine's drives, the POSIX
// path otherwise). Returns the length without the terminator; when the buffer is too small the
// path is truncated to nSize - 1 characters plus a terminator, nSize is returned and the last
// error is ERROR_INSUFFICIENT_BUFFER. NULL: the program.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Resources. Names and types are strings (compared without regard to case; "#123" is the
// number 123) or numbers made with MAKEINTRESOURCEW. NULL module: the program, which carries
// none. Errors: ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// Read-only data that stays valid while the module is loaded.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);

// A module's entry point, declared here so that a module's definition has C linkage.
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

}  // extern "C"
