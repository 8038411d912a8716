// Platform-internal extension points of the COM runtime, for the parts of the platform that
// know how to find classes outside the process-local class table (the registry, module
// loading). Module code never includes this.
#pragma once

#include "winnt.h"
#include "guiddef.h"
#include "wtypes.h"

namespace platform::com {

// Gets the class object of a class that has no process-local registration, e.g. by reading
// HKCR\CLSID\{clsid}\InprocServer32 and calling the module's DllGetClassObject. clsctx is the
// caller's CLSCTX mask. Returns REGDB_E_CLASSNOTREG (or another failure) with *ppv NULL when
// it cannot. Called on the activating thread, which is in an apartment (CurrentApartment()).
using InprocServerResolver = HRESULT (*)(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv);
// Maps a ProgID to its CLSID (CLSIDFromString, CLSIDFromProgID); CO_E_CLASSSTRING if unknown.
using ProgIdResolver = HRESULT (*)(LPCOLESTR progId, CLSID* clsid);
// Unloads the modules that say they can unload (CoFreeUnusedLibraries).
using FreeUnusedLibrariesHook = void (*)();

// Each setter replaces the previous function; nullptr removes it. Safe to call from any thread.
void SetInprocServerResolver(InprocServerResolver resolver);
void SetProgIdResolver(ProgIdResolver resolver);
void SetFreeUnusedLibrariesHook(FreeUnusedLibrariesHook hook);

enum class Apartment {
  None,              // the thread has not called CoInitializeEx (or has uninitialised)
  SingleThreaded,    // COINIT_APARTMENTTHREADED
  MultiThreaded,     // COINIT_MULTITHREADED
  ImplicitMultiThreaded,  // no CoInitializeEx on this thread, but the MTA is alive elsewhere
};

// The calling thread's apartment.
Apartment CurrentApartment();

}  // namespace platform::com
