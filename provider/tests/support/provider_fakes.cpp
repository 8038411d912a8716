/*
 * Stands in for the WMI side of the provider tests: class objects, an event sink, a lockable
 * module and a query parser factory, with helpers that read the log and count threads. A class bag
 * spawns instance bags, the provider fills them through Put, and the sink turns each one into a
 * map of strings that a test can compare. The sink and the module guard their state with a mutex
 * and signal changes through a condition variable, so a test can wait for the worker instead of
 * sleeping. The waits on them have no time limit, so a call that does not come hangs the test.
 */
#include "provider/tests/support/provider_fakes.h"

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <machine.h>

#include <gtest/gtest.h>

namespace providertest {

namespace {
// Raised by the constructor and lowered by the destructor of each bag, class or instance, so tests
// can find leaked objects. Atomic because the provider's worker spawns and releases bags on its
// own thread.
std::atomic<LONG> sLiveBags{0};
}  // namespace

std::string Narrow(const CWideString& text) {
  std::string out;
  for (WCHAR c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

CWideString Widen(const std::string& text) {
  CWideString out;
  // Going through unsigned char avoids sign extension: the byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : text) out.push_back(static_cast<WCHAR>(c));
  return out;
}

// Strings are rendered as they are and a null BSTR as "". Another type shows its number, so a
// VT_I4 value gives "<vt 3>" and a comparison fails visibly.
std::string RenderVariant(const VARIANT& value) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return "NULL";
  if (value.vt == VT_BSTR) return value.bstrVal ? Narrow(CWideString(value.bstrVal, SysStringLen(value.bstrVal))) : "";
  return "<vt " + std::to_string(value.vt) + ">";
}

com_ptr<CBagObject> CBagObject::MakeClass(HRESULT spawnResult) {
  return MakeComObject<CBagObject>(spawnResult);
}

LONG CBagObject::LiveObjects() { return sLiveBags.load(); }

CBagObject::CBagObject(HRESULT spawnResult) : mSpawnResult(spawnResult) { ++sLiveBags; }
CBagObject::~CBagObject() { --sLiveBags; }

std::map<std::string, std::string> CBagObject::Properties() const {
  std::lock_guard<std::mutex> hold(mLock);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : mProperties) out[Narrow(name)] = RenderVariant(*value.get());
  return out;
}

void CBagObject::FailPut(const std::string& name) {
  std::lock_guard<std::mutex> hold(mLock);
  mFailPut.push_back(name);
}

CBagObject& CBagObject::SetString(const std::string& name, const std::string& value) {
  unique_variant v;
  v->vt = VT_BSTR;
  const CWideString wide = Widen(value);
  v->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  // Put takes mLock itself and std::mutex is not recursive, so the lock must not be held here.
  EXPECT_EQ(Put(Widen(name).c_str(), 0, v.get(), 0), WBEM_S_NO_ERROR);
  return *this;
}

STDMETHODIMP CBagObject::Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
  if (!wszName) return WBEM_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(mLock);
  for (const auto& [name, value] : mProperties) {
    // Names are matched without regard to case, as WMI does, here and in Put, so "eventid" and
    // "EventID" are one property.
    if (_wcsicmp(name.c_str(), wszName) != 0) continue;
    if (pVal) {
      VariantInit(pVal);
      const HRESULT hr = VariantCopy(pVal, value.get());
      if (FAILED(hr)) return hr;
    }
    if (pType) *pType = CIM_STRING;
    if (plFlavor) *plFlavor = 0;
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_NOT_FOUND;
}

STDMETHODIMP CBagObject::Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE) {
  if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(mLock);
  for (const std::string& failing : mFailPut) {
    if (_wcsicmp(Widen(failing).c_str(), wszName) == 0) return WBEM_E_TYPE_MISMATCH;
  }
  // Copied before the list is searched, so that a failed copy leaves an existing property as it
  // was.
  unique_variant copy;
  const HRESULT hr = copy.copy_from(pVal);
  if (FAILED(hr)) return hr;
  for (auto& [name, value] : mProperties) {
    if (_wcsicmp(name.c_str(), wszName) == 0) {
      value = std::move(copy);
      return WBEM_S_NO_ERROR;
    }
  }
  mProperties.emplace_back(CWideString(wszName), std::move(copy));
  return WBEM_S_NO_ERROR;
}

STDMETHODIMP CBagObject::SpawnInstance(LONG, IWbemClassObject** ppNewInstance) {
  if (!ppNewInstance) return WBEM_E_INVALID_PARAMETER;
  *ppNewInstance = nullptr;
  if (FAILED(mSpawnResult)) return mSpawnResult;
  // The instance gets a failing spawn result, because only a class may spawn. It starts without
  // properties but inherits the names that FailPut marked, so a test can set the failure on the
  // class before the provider spawns anything.
  com_ptr<CBagObject> instance = MakeComObject<CBagObject>(WBEM_E_INVALID_OPERATION);
  {
    std::lock_guard<std::mutex> hold(mLock);
    instance->mFailPut = mFailPut;
  }
  *ppNewInstance = instance.detach();
  return WBEM_S_NO_ERROR;
}

void CRecordingSink::SetResult(HRESULT result) {
  std::lock_guard<std::mutex> hold(mLock);
  mResult = result;
}

void CRecordingSink::Block() {
  std::lock_guard<std::mutex> hold(mLock);
  mBlocked = true;
}

void CRecordingSink::Unblock() {
  std::lock_guard<std::mutex> hold(mLock);
  mBlocked = false;
  mChanged.notify_all();
}

// Returns once the call has been entered; with the sink blocked, that call has not stored its
// objects or returned yet.
void CRecordingSink::WaitForCalls(size_t count) {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait(hold, [&] { return mCalls >= count; });
}

std::vector<std::map<std::string, std::string>> CRecordingSink::Received() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mReceived;
}

size_t CRecordingSink::Calls() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mCalls;
}

std::vector<std::vector<LONG>> CRecordingSink::StatusCalls() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mStatus;
}

STDMETHODIMP CRecordingSink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
  // The properties are read at the start of the call and before the sink's lock is taken, so no
  // bag's lock is acquired while holding it. An object that is not a CBagObject gives an empty
  // map.
  std::vector<std::map<std::string, std::string>> snapshots;
  for (LONG i = 0; i < lObjectCount; ++i) {
    auto* bag = dynamic_cast<CBagObject*>(apObjArray[i]);
    snapshots.push_back(bag ? bag->Properties() : std::map<std::string, std::string>{});
  }
  std::unique_lock<std::mutex> hold(mLock);
  // Counted and announced before waiting for Unblock, so a test can tell that the worker is inside
  // the call. When the sink is not blocked, the wait returns without giving up the lock, and count
  // and stored objects change together.
  ++mCalls;
  mChanged.notify_all();
  mChanged.wait(hold, [&] { return !mBlocked; });
  if (SUCCEEDED(mResult)) {
    for (auto& snapshot : snapshots) mReceived.push_back(std::move(snapshot));
  }
  return mResult;
}

STDMETHODIMP CRecordingSink::SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) {
  std::lock_guard<std::mutex> hold(mLock);
  mStatus.push_back({lFlags, hResult, strParam ? 1 : 0, pObjParam ? 1 : 0});
  return WBEM_S_NO_ERROR;
}

LONG CTestModule::Lock() noexcept {
  // The same mutex guards Lock, Unlock and the wait below, so the waiter cannot miss the change to
  // 0 between its check and going to sleep.
  std::lock_guard<std::mutex> hold(mLock);
  return CServerModule::Lock();
}

LONG CTestModule::Unlock() noexcept {
  // Notified under the lock: the waiter may destroy the module as soon as it wakes.
  std::lock_guard<std::mutex> hold(mLock);
  const LONG left = CServerModule::Unlock();
  mChanged.notify_all();
  return left;
}

void CTestModule::WaitUntilUnlocked() {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait(hold, [&] { return GetLockCount() == 0; });
}

ScopedQueryParserClass::ScopedQueryParserClass(HRESULT result) {
  mFactory.mResult = result;
  EXPECT_EQ(CoRegisterClassObject(CLSID_WbemQuery, &mFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &mCookie),
            S_OK);
}

ScopedQueryParserClass::~ScopedQueryParserClass() { CoRevokeClassObject(mCookie); }

STDMETHODIMP ScopedQueryParserClass::Factory::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pOuter) return CLASS_E_NOAGGREGATION;
  // Counted before the result is looked at, so refused creations are included: one failure
  // followed by one success gives 2.
  ++mCreated;
  const HRESULT result = mResult.load();
  if (FAILED(result)) return result;
  // Each creation hands out the same parser member with one more reference, so its count shows how
  // many the providers still hold.
  return mParser.QueryInterface(riid, ppv);
}

std::vector<std::string> DiagnosticLogLines() {
  const std::string path = platform::MapWindowsPath(u"C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log");
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string text;
  // Reads the log as two-byte units with the low byte first, so 0x41 0x00 becomes 'A'. A single
  // byte left at the end is ignored, and carriage returns are dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit != '\r') text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts whatever precedes the first " [", so "abc [x] y" becomes "[x] y" and tests need not
    // know the changing start of a line.
    const size_t level = line.find(" [");
    lines.push_back(level == std::string::npos ? line : line.substr(level + 1));
  }
  return lines;
}

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Each thread has one numeric entry here; the test on the dot skips "." and "..".
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

bool WaitForThreadCount(size_t expected) {
  // Polls about 2000 times, one millisecond apart, since an ended thread may take a moment to
  // leave the list. Fewer threads than expected also count as success.
  for (int i = 0; i < 2000; ++i) {
    if (ThreadCount() <= expected) return true;
    Sleep(1);
  }
  return ThreadCount() <= expected;
}

}  // namespace providertest
