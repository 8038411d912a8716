// The module's classes, in the order of registration, unregistration and lookup, each with
// its registration data, its creation routine and its class factory, made on first request
// and cached until the module unloads. The table holds each factory's first reference;
// while anyone outside the module holds one too, the factory holds a module lock.
#pragma once

#include <atomic>

#include <windows.h>
#include <objbase.h>
#include <registrar.h>

#include <inprocserver.h>

// A class's creation routine: CLASS_E_NOAGGREGATION for an outer object, E_OUTOFMEMORY, or
// the QueryInterface result of the new object (which is destroyed again on failure).
typedef HRESULT (*CreateInstanceFn)(IUnknown* pUnkOuter, REFIID riid, void** ppv);

struct CClassTableRow {
  const CLSID* clsid;
  LPCWSTR friendlyName;
  const REGISTRY_TABLE_ROW* registration;  // the per-class registry entries, in order
  size_t registrationRows;
  CreateInstanceFn create;
};

class CClassTable {
 public:
  CClassTable() noexcept;
  ~CClassTable();  // releases the cached factories
  CClassTable(const CClassTable&) = delete;
  CClassTable& operator=(const CClassTable&) = delete;

  // False when the table's lock could not be set up (the module then refuses to load).
  bool Initialized() const noexcept { return mInitialized; }

  // DllGetClassObject: E_POINTER for a null ppv, E_UNEXPECTED before initialisation,
  // CLASS_E_CLASSNOTAVAILABLE for a class not in the table, else the factory's
  // QueryInterface result. One factory per class, also when threads ask at once.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;

  static const CClassTableRow* Rows() noexcept;
  static size_t RowCount() noexcept;

 private:
  static constexpr size_t kClasses = 2;

  bool mInitialized = false;
  CRITICAL_SECTION mLock;
  std::atomic<IClassFactory*> mFactories[kClasses] = {};
};
