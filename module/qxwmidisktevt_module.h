// CQXWmiDiskTEvtModule: the module object, the last of the process-wide objects to be
// constructed and the first to go. It configures the diagnostic log, announces the load and
// the unload, and keeps what the module builds lazily (the type library of its classes).
#pragma once

#include <string>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <registrar.h>

#include <holders.h>
#include <inprocserver.h>

#include "module/class_table.h"

class CQXWmiDiskTEvtModule final : public CServerModule {
 public:
  // Becomes g_pServerModule, configures g_Log and writes "DLL is loaded.".
  CQXWmiDiskTEvtModule() noexcept;
  // Writes "DLL is unloaded." and releases what was built lazily.
  ~CQXWmiDiskTEvtModule() override;

  // Whether the module's lock (or the class table's) could not be set up; DllMain then
  // refuses the load.
  bool InitFailed() const noexcept { return !mLockInitialized; }

  // The type information of one of the module's classes from its registered type library,
  // which is loaded once, on first demand, under the module's lock, and kept until the
  // module ends.
  HRESULT GetClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept override;

  // The process's global interface table, obtained on first use and kept. No code of the
  // module needs it; it belongs to the in-process server model.
  HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** ppGIT) noexcept;

  // The replacement every registration script may use: "APPID", the braced identifier.
  HRESULT AddCommonReplacements(CRegistrar& registrar) noexcept;

  // This module's handle and the full path of its file, as the platform reports them.
  static HMODULE ModuleHandle() noexcept;
  static std::basic_string<WCHAR> ModulePath();

 private:
  bool mLockInitialized = false;
  CRITICAL_SECTION mLock;
  com_ptr<ITypeLib> mTypeLib;
  com_ptr<IGlobalInterfaceTable> mGlobalInterfaceTable;
};

// The process-wide objects the module defines (module_globals.cpp), in construction order.
extern CClassTable g_ClassTable;
extern CQXWmiDiskTEvtModule g_Module;
