// The module's registration with COM: finding the module file, registering it through its own
// DllRegisterServer, and checking that every class the module serves resolves to a module
// file that exists. Failures name the file and what is wrong with it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "wbem/object/result.h"

namespace host {

// The module's COM classes and their names, as the service knows them.
struct ModuleClass {
  const char16_t* clsid;  // braced registry text
  const char* name;
};
const std::vector<ModuleClass>& ModuleClasses();

struct ClassRegistration {
  ModuleClass cls;
  std::string file;  // InprocServer32's default value; empty when there is none
};
// Reads the registration of every module class; changes nothing.
std::vector<ClassRegistration> ReadModuleRegistration();

// What is wrong with `registration`, one line each: a class without a module file, a file
// that does not exist, or (when `expectedFile` is given) a file other than that one.
std::vector<std::string> RegistrationProblems(const std::vector<ClassRegistration>& registration,
                                              const std::string& expectedFile = {});

// The module beside wmihost, or the one WMIHOST_MODULE names.
wbem::Result<std::string> FindModuleFile();

// Registers `file` with COM unless every class already resolves to it, and checks the result.
// A failure is one line that names the file and what is wrong.
wbem::Status EnsureModuleRegistered(const std::string& file, std::ostream* progress);

// The machine root, made with its standard folders on first use. A failure names the folder
// that could not be made.
wbem::Result<std::string> OpenMachineRoot();

// Why this process cannot write its machine root; empty when it can.
std::string MachineRootProblem();

}  // namespace host
