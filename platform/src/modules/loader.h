// The process's table of loaded modules, shared by the loader, the resource functions and
// the in-process server support.
#pragma once

#include <string>

#include "winnt.h"

namespace platform::modules {

// The dynamic loader's handle of a module, or nullptr (last error set) when `module` is not a
// module of this process. NULL means the program.
void* DlHandleOf(HMODULE module);

// The POSIX path of the module file; empty when `module` is unknown.
std::string PosixPathOf(HMODULE module);

// A symbol the module itself defines (not one of its dependencies); nullptr when it has none.
void* FindOwnSymbol(HMODULE module, const char* name);

// Windows path <-> file of this machine, for module file names.
std::string ModuleFileFromWindowsPath(std::u16string_view path, DWORD* error);
std::u16string WindowsPathOfFile(const std::string& posixPath);

}  // namespace platform::modules
