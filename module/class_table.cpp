/*
 * Describes the module's classes as constant rows and finds their class factories by class
 * identifier. GetClassObject searches the rows, takes the cached factory from the slot with the
 * same index or makes it under the lock, and then lets that factory answer for the requested
 * interface. A filled slot keeps its reference until the table's destructor gives it back.
 */
#include "module/class_table.h"

#include <new>

#include "module/module_ids.h"
#include "monitor/event_consumer_provider.h"
#include "provider/indication_provider.h"

namespace {

// The per-class registry entries. %FriendlyName% is the row's friendly name, %Module% the
// module's full path, %APPID% and %MODULEGUID% the braced application and library
// identifier (the same GUID).
#define QX_CLASS_REGISTRATION(progId, clsidText)                                                        \
  {                                                                                                     \
    {progId TEXT(".1"), REGKEY_PLAIN, TEXT(""), TEXT("%FriendlyName%")},                                \
        {progId TEXT(".1\\CLSID"), REGKEY_PLAIN, TEXT(""), clsidText},                                  \
        {progId, REGKEY_PLAIN, TEXT(""), TEXT("%FriendlyName%")},                                       \
        {progId TEXT("\\CLSID"), REGKEY_PLAIN, TEXT(""), clsidText},                                    \
        {progId TEXT("\\CurVer"), REGKEY_PLAIN, TEXT(""), progId TEXT(".1")},                           \
        {TEXT("CLSID"), REGKEY_NOREMOVE, nullptr, nullptr},                                             \
        {TEXT("CLSID\\") clsidText, REGKEY_FORCEREMOVE, TEXT(""), TEXT("%FriendlyName%")},              \
        {TEXT("CLSID\\") clsidText TEXT("\\ProgID"), REGKEY_PLAIN, TEXT(""), progId TEXT(".1")},        \
        {TEXT("CLSID\\") clsidText TEXT("\\VersionIndependentProgID"), REGKEY_PLAIN, TEXT(""), progId}, \
        {TEXT("CLSID\\") clsidText TEXT("\\Programmable"), REGKEY_FORCEREMOVE, nullptr, nullptr},       \
        {TEXT("CLSID\\") clsidText TEXT("\\InprocServer32"), REGKEY_PLAIN, TEXT(""), TEXT("%Module%")}, \
        {TEXT("CLSID\\") clsidText TEXT("\\InprocServer32"), REGKEY_PLAIN, TEXT("ThreadingModel"),      \
         TEXT("both")},                                                                                 \
        {TEXT("CLSID\\") clsidText, REGKEY_PLAIN, TEXT("AppID"), TEXT("%APPID%")},                      \
        {TEXT("CLSID\\") clsidText TEXT("\\TypeLib"), REGKEY_PLAIN, TEXT(""), TEXT("%MODULEGUID%")},    \
  }

// The macro joins its arguments to other text at compile time, so both must be string literals.
// The second row's key here becomes "QXWmiDiskTEvt.QXDiskTIndProv.1\CLSID".
const REGISTRY_TABLE_ROW kIndProvRegistration[] =
    QX_CLASS_REGISTRATION(TEXT("QXWmiDiskTEvt.QXDiskTIndProv"), TEXT(QX_INDPROV_CLSID_TEXT));
const REGISTRY_TABLE_ROW kEventConsProvRegistration[] = QX_CLASS_REGISTRATION(
    TEXT("QXWmiDiskTEvt.QXDiskTEventConsProv"), TEXT(QX_EVENTCONSPROV_CLSID_TEXT));

#undef QX_CLASS_REGISTRATION

// A row's index is also its slot in mFactories, so a new row needs a larger kClasses; the
// static_assert in the constructor stops the build otherwise.
const CClassTableRow kRows[] = {
    {&CLSID_QXDiskTIndProv, TEXT("CQXDiskTIndProv Object"), kIndProvRegistration,
     sizeof kIndProvRegistration / sizeof kIndProvRegistration[0], &CQXDiskTIndProv::CreateInstance},
    {&CLSID_QXDiskTEventConsProv, TEXT("CQXDiskTEventConsProv Object"), kEventConsProvRegistration,
     sizeof kEventConsProvRegistration / sizeof kEventConsProvRegistration[0],
     &CQXDiskTEventConsProv::CreateInstance},
};

// A row's routine as its factory calls it: aggregation is refused before.
struct CRowCreate {
  CreateInstanceFn create;
  HRESULT operator()(REFIID riid, void** ppv) const noexcept { return create(nullptr, riid, ppv); }
};

// A new factory with its first reference, the table's own; null when memory runs out.
IClassFactory* CreateRowFactory(CreateInstanceFn create) noexcept {
  try {
    // detach passes the first reference on to the caller instead of letting the temporary release
    // it. The exception has to stop here, because this function and its caller are noexcept and
    // the caller holds the table's lock.
    return MakeClassFactory(CRowCreate{create}).detach();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

const CClassTableRow* CClassTable::Rows() noexcept { return kRows; }
size_t CClassTable::RowCount() noexcept { return sizeof kRows / sizeof kRows[0]; }

CClassTable::CClassTable() noexcept {
  static_assert(sizeof kRows / sizeof kRows[0] == kClasses);
  // The constructor cannot report a failure, so it is kept for Initialized(), which DllMain checks
  // when the module loads.
  mInitialized = InitializeCriticalSectionAndSpinCount(&mLock, 0) != FALSE;
}

CClassTable::~CClassTable() {
  for (auto& factory : mFactories) {
    // Taking the pointer and emptying the slot are one step, so the table's reference is released
    // once. Slots of classes that were not asked for are null and are skipped.
    if (IClassFactory* cached = factory.exchange(nullptr)) cached->Release();
  }
  if (mInitialized) DeleteCriticalSection(&mLock);
}

HRESULT CClassTable::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!mInitialized) return E_UNEXPECTED;
  for (size_t i = 0; i < kClasses; ++i) {
    if (!IsEqualCLSID(clsid, *kRows[i].clsid)) continue;
    HRESULT hr = S_OK;
    // Once a slot is filled it stays so until the destructor, so later requests are served by this
    // load without taking the lock.
    IClassFactory* factory = mFactories[i].load();
    if (!factory) {
      EnterCriticalSection(&mLock);
      // Another thread may have filled the slot while this one waited for the lock. Without the
      // second look both would make a factory, and one pointer would overwrite the other.
      factory = mFactories[i].load();
      if (!factory) {
        factory = CreateRowFactory(kRows[i].create);
        if (factory) {
          mFactories[i].store(factory);
        } else {
          hr = E_OUTOFMEMORY;
        }
      }
      LeaveCriticalSection(&mLock);
    }
    // The caller gets a reference of its own here, beside the one the table keeps.
    if (factory) hr = factory->QueryInterface(riid, ppv);
    // A success without a pointer becomes a failure, so a caller that sees success has an
    // interface to use.
    if (!*ppv && SUCCEEDED(hr)) hr = CLASS_E_CLASSNOTAVAILABLE;
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}
