/*
 * Wraps the WMI COM interfaces in functions that speak UTF-8 and return HRESULTs or optionals. A
 * caller connects to a namespace, fetches objects by query or by path, and then reads or sets
 * their properties through a VARIANT held by an owning wrapper. The Put functions change only the
 * object in memory; nothing is stored until the caller hands it to PutInstance. Text crosses the
 * boundary through MakeBstr on the way in and BstrToUtf8 on the way out.
 */
#include "wmi_client.h"

#include <cstdio>
#include <mutex>

#include <comobject.h>
#include <hresult_text.h>
#include <windows.h>
#include <oleauto.h>
#include <utf.h>

namespace host {

namespace {

struct NamedCode {
  HRESULT code;
  const char* name;
  const char* meaning = nullptr;  // for codes whose name alone does not say what to do
};

constexpr char kRootFull[] = "the machine root's file system is full";

// Searched from the top by HResultText; a code that is not listed is shown as its number alone.
// The two entries with a meaning are the same two codes that IsDiskFull tests.
constexpr NamedCode kNamedCodes[] = {
    {WBEM_E_FAILED, "WBEM_E_FAILED"},
    {WBEM_E_NOT_FOUND, "WBEM_E_NOT_FOUND"},
    {WBEM_E_ACCESS_DENIED, "WBEM_E_ACCESS_DENIED"},
    {WBEM_E_INVALID_PARAMETER, "WBEM_E_INVALID_PARAMETER"},
    {WBEM_E_INVALID_CLASS, "WBEM_E_INVALID_CLASS"},
    {WBEM_E_INVALID_NAMESPACE, "WBEM_E_INVALID_NAMESPACE"},
    {WBEM_E_INVALID_QUERY, "WBEM_E_INVALID_QUERY"},
    {WBEM_E_INVALID_QUERY_TYPE, "WBEM_E_INVALID_QUERY_TYPE"},
    {WBEM_E_INVALID_OBJECT_PATH, "WBEM_E_INVALID_OBJECT_PATH"},
    {WBEM_E_NOT_SUPPORTED, "WBEM_E_NOT_SUPPORTED"},
    {WBEM_E_TYPE_MISMATCH, "WBEM_E_TYPE_MISMATCH"},
    {WBEM_E_PROVIDER_LOAD_FAILURE, "WBEM_E_PROVIDER_LOAD_FAILURE"},
    {WBEM_E_PROVIDER_FAILURE, "WBEM_E_PROVIDER_FAILURE"},
    {WBEM_E_NOT_EVENT_CLASS, "WBEM_E_NOT_EVENT_CLASS"},
    {WBEM_E_OUT_OF_DISK_SPACE, "WBEM_E_OUT_OF_DISK_SPACE", kRootFull},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "ERROR_DISK_FULL", kRootFull},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
};

}  // namespace

bool IsDiskFull(HRESULT hr) { return hr == WBEM_E_OUT_OF_DISK_SPACE || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL); }

std::string HResultText(HRESULT hr) {
  const std::string number = platform::HResultHex(hr);
  for (const NamedCode& named : kNamedCodes) {
    if (named.code != hr) continue;
    std::string text = number + " (" + named.name + ")";
    if (named.meaning) text += std::string(": ") + named.meaning;
    return text;
  }
  return number;
}

// The length is passed along, so the text needs no terminator. The holder is null when the
// allocation fails, which PutString checks.
unique_bstr MakeBstr(std::string_view text) {
  const std::u16string wide = platform::ToUtf16(text);
  return unique_bstr(SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
}

HRESULT ConnectNamespace(std::string_view ns, com_ptr<IWbemServices>& out) {
  com_ptr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void());
  if (FAILED(hr)) return hr;
  unique_bstr name = MakeBstr(ns);
  // The null user and password ask for a connection as the current user.
  return locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, out.put());
}

HRESULT QueryObjects(IWbemServices* services, std::string_view wql, ObjectList& out) {
  unique_bstr language = MakeBstr("WQL");
  unique_bstr query = MakeBstr(wql);
  com_ptr<IEnumWbemClassObject> rows;
  // With WBEM_FLAG_RETURN_IMMEDIATELY the call can return before the query has been evaluated, so
  // an error in the query may first appear in Next; both results are checked.
  HRESULT hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, rows.put());
  if (FAILED(hr)) return hr;
  for (;;) {
    com_ptr<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(WBEM_INFINITE, 1, row.put(), &returned);
    // Objects collected before the failure stay in `out`.
    if (FAILED(hr)) return hr;
    // The end of the rows comes with a success code, so it is recognised by the count and not by
    // `hr`.
    if (returned == 0) return S_OK;
    out.push_back(std::move(row));
  }
}

namespace {

// Collects an asynchronous call's objects until it completes, with its status and the object
// that explains a failure.
class CallCollector final : public ComObject<IWbemObjectSink> {
 public:
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
    // The service may call the sink on another thread than the one in Wait, so the shared members
    // are touched under the mutex.
    std::lock_guard lock(mutex_);
    for (LONG i = 0; i < count; ++i) objects_.emplace_back(objects[i]);
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT hr, BSTR, IWbemClassObject* status) override {
    // Other flags report progress, not completion, and must not end the wait.
    if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;
    {
      std::lock_guard lock(mutex_);
      status_ = hr;
      explanation_ = status;
    }
    // Signalled after the status is stored and the lock released, so the woken thread finds the
    // result complete and need not wait for the mutex.
    SetEvent(done_.get());
    return WBEM_S_NO_ERROR;
  }
  // Waits for the call to complete; its status.
  HRESULT Wait(ObjectList& out, com_ptr<IWbemClassObject>& explanation) {
    WaitForSingleObject(done_.get(), INFINITE);
    std::lock_guard lock(mutex_);
    // The objects are moved out, so one collector serves one call and one Wait.
    for (auto& object : objects_) out.push_back(std::move(object));
    explanation = std::move(explanation_);
    return status_;
  }

 private:
  // Private because the reference count ends the object's life; the service may still hold the
  // sink when the caller lets go.
  ~CallCollector() override = default;
  // A manual-reset event that starts unset and stays set, so a completion that arrives before Wait
  // is not missed.
  unique_handle done_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex mutex_;
  ObjectList objects_;
  HRESULT status_ = WBEM_E_FAILED;
  com_ptr<IWbemClassObject> explanation_;
};

}  // namespace

HRESULT QueryObjectsExplained(IWbemServices* services, std::string_view wql, ObjectList& out,
                              com_ptr<IWbemClassObject>& explanation) {
  com_ptr<CallCollector> collector = MakeComObject<CallCollector>();
  unique_bstr language = MakeBstr("WQL");
  unique_bstr query = MakeBstr(wql);
  // A failure returned here leaves `out` and `explanation` as the caller passed them; a later one
  // arrives through SetStatus.
  const HRESULT hr = services->ExecQueryAsync(language.get(), query.get(), 0, nullptr, collector.get());
  if (FAILED(hr)) return hr;  // refused before it started: no completion comes
  return collector->Wait(out, explanation);
}

// The path may name a class or an instance: a bare class name yields the definition to spawn
// instances from, and one with a key such as `.Name="default"` yields that instance.
HRESULT GetObjectByPath(IWbemServices* services, std::string_view path, com_ptr<IWbemClassObject>& out) {
  unique_bstr text = MakeBstr(path);
  return services->GetObject(text.get(), 0, nullptr, out.put(), nullptr);
}

namespace {

bool ReadProperty(IWbemClassObject* object, std::u16string_view name, unique_variant& value) {
  // Get wants a terminated name, which a view does not promise, hence the copy.
  const std::u16string key(name);
  return SUCCEEDED(object->Get(key.c_str(), 0, value.put(), nullptr, nullptr));
}

// SysStringLen gives 0 for a null BSTR, so null becomes empty text.
std::string BstrToUtf8(BSTR text) { return platform::ToUtf8(std::u16string_view(text, SysStringLen(text))); }

}  // namespace

std::optional<std::string> GetString(IWbemClassObject* object, std::u16string_view name) {
  unique_variant value;
  if (!ReadProperty(object, name, value) || value->vt != VT_BSTR) return std::nullopt;
  return BstrToUtf8(value->bstrVal);
}

std::optional<uint32_t> GetUInt32(IWbemClassObject* object, std::u16string_view name) {
  unique_variant value;
  if (!ReadProperty(object, name, value)) return std::nullopt;
  switch (value->vt) {
    // WMI hands a uint32 over as a signed VT_I4, so the cast restores the upper half: -1 reads as
    // 4294967295.
    case VT_I4: return static_cast<uint32_t>(value->lVal);
    case VT_UI4: return value->ulVal;
    case VT_I2: return static_cast<uint32_t>(static_cast<int32_t>(value->iVal));  // sign-extended, as the module reads it
    case VT_UI1: return value->bVal;
    default: return std::nullopt;
  }
}

std::optional<bool> GetBool(IWbemClassObject* object, std::u16string_view name) {
  unique_variant value;
  if (!ReadProperty(object, name, value) || value->vt != VT_BOOL) return std::nullopt;
  return value->boolVal != VARIANT_FALSE;
}

std::optional<std::vector<std::string>> GetStringArray(IWbemClassObject* object, std::u16string_view name) {
  unique_variant value;
  if (!ReadProperty(object, name, value) || value->vt != (VT_ARRAY | VT_BSTR)) return std::nullopt;
  std::vector<std::string> out;
  const HRESULT hr = platform::ForEachSafeArrayElement(
      value->parray, VT_BSTR, [&](unique_variant& element) { out.push_back(BstrToUtf8(element->bstrVal)); });
  // A partly read array is dropped, so a caller never takes a shortened list for the whole one.
  if (FAILED(hr)) return std::nullopt;
  return out;
}

namespace {

// The type argument of 0 leaves the property's declared type as it is.
HRESULT PutVariant(IWbemClassObject* object, std::u16string_view name, unique_variant& value) {
  const std::u16string key(name);
  return object->Put(key.c_str(), 0, value.get(), 0);
}

}  // namespace

HRESULT PutString(IWbemClassObject* object, std::u16string_view name, std::string_view text) {
  unique_variant value;
  value->bstrVal = MakeBstr(text).release();
  if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
  // The type is set only once the pointer is known to be good; until then the variant counts as
  // empty and its holder has nothing to free.
  value->vt = VT_BSTR;
  return PutVariant(object, name, value);
}

HRESULT PutUInt32(IWbemClassObject* object, std::u16string_view name, uint32_t number) {
  unique_variant value;
  value->vt = VT_I4;
  // The counterpart of the cast in GetUInt32: 4294967295 is stored as -1 and comes back unchanged.
  value->lVal = static_cast<LONG>(number);
  return PutVariant(object, name, value);
}

HRESULT PutBool(IWbemClassObject* object, std::u16string_view name, bool flag) {
  unique_variant value;
  value->vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the flag is mapped and not cast.
  value->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
  return PutVariant(object, name, value);
}

HRESULT PutUInt64(IWbemClassObject* object, std::u16string_view name, uint64_t number) {
  return PutString(object, name, std::to_string(number));
}

HRESULT PutStringArray(IWbemClassObject* object, std::u16string_view name, const std::vector<std::string>& values) {
  unique_safearray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size())));
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    unique_bstr element = MakeBstr(values[static_cast<size_t>(i)]);
    // SafeArrayPutElement stores a copy of the string, so `element` still frees its own. On a
    // failure the holder frees the array with what it has so far.
    if (const HRESULT hr = SafeArrayPutElement(array.get(), &i, element.get()); FAILED(hr)) return hr;
  }
  unique_variant value;
  value->vt = VT_ARRAY | VT_BSTR;
  // Ownership passes to the variant, so the array is freed once, by `value`.
  value->parray = array.release();
  return PutVariant(object, name, value);
}

HRESULT PutObject(IWbemClassObject* object, std::u16string_view name, IWbemClassObject* embedded) {
  unique_variant value;
  value->vt = VT_UNKNOWN;
  value->punkVal = embedded;
  // The variant's holder releases one reference when it is cleared; without this one it would use
  // up the caller's.
  embedded->AddRef();
  return PutVariant(object, name, value);
}

std::vector<std::u16string> PropertyNames(IWbemClassObject* object) {
  std::vector<std::u16string> names;
  unique_safearray array;
  if (FAILED(object->GetNames(nullptr, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY, nullptr, array.put()))) return names;
  // A name that cannot be copied ends the list: the names before it are still worth showing.
  (void)platform::ForEachSafeArrayElement(array.get(), VT_BSTR, [&](unique_variant& element) {
    names.emplace_back(element->bstrVal, SysStringLen(element->bstrVal));
  });
  return names;
}

// Empty text stands for a failure, as the HRESULT is not passed on.
std::string ObjectText(IWbemClassObject* object) {
  unique_bstr text;
  if (FAILED(object->GetObjectText(0, text.put()))) return {};
  return BstrToUtf8(text.get());
}

namespace {

// Escapes the backslash and the quote in use, but not the other kind: with a double quote, a"b
// becomes "a\"b" while a'b is just wrapped. Going byte by byte is fine for UTF-8, whose multi-byte
// sequences contain no ASCII bytes.
std::string EscapeQuoted(std::string_view value, char quote) {
  std::string out(1, quote);
  for (char c : value) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string PathStringLiteral(std::string_view value) { return EscapeQuoted(value, '"'); }
std::string WqlStringLiteral(std::string_view value) { return EscapeQuoted(value, '\''); }

}  // namespace host
