// The module's entry points. DllMain has C linkage through its declaration in
// libloaderapi.h; the other four are STDAPI (extern "C").
#include <windows.h>
#include <objbase.h>

#include "module/qxwmidisktevt_module.h"
#include "module/registration.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD fdwReason, LPVOID) {
  if (fdwReason == DLL_PROCESS_ATTACH) return g_Module.InitFailed() || !g_ClassTable.Initialized() ? FALSE : TRUE;
  return TRUE;
}

STDAPI DllCanUnloadNow() { return g_Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_ClassTable.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return RegisterModule(); }

STDAPI DllUnregisterServer() { return UnregisterModule(); }
