#include "wmi_client.h"

#include <cstdio>

#include <hresult_text.h>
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
  return locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, out.put());
}

HRESULT QueryObjects(IWbemServices* services, std::string_view wql, ObjectList& out) {
  unique_bstr language = MakeBstr("WQL");
  unique_bstr query = MakeBstr(wql);
  com_ptr<IEnumWbemClassObject> rows;
  HRESULT hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, rows.put());
  if (FAILED(hr)) return hr;
  for (;;) {
    com_ptr<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(WBEM_INFINITE, 1, row.put(), &returned);
    if (FAILED(hr)) return hr;
    if (returned == 0) return S_OK;
    out.push_back(std::move(row));
  }
}

HRESULT GetObjectByPath(IWbemServices* services, std::string_view path, com_ptr<IWbemClassObject>& out) {
  unique_bstr text = MakeBstr(path);
  return services->GetObject(text.get(), 0, nullptr, out.put(), nullptr);
}

namespace {

bool ReadProperty(IWbemClassObject* object, std::u16string_view name, unique_variant& value) {
  const std::u16string key(name);
  return SUCCEEDED(object->Get(key.c_str(), 0, value.put(), nullptr, nullptr));
}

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
    case VT_I4: return static_cast<uint32_t>(value->lVal);
    case VT_UI4: return value->ulVal;
    case VT_I2: return static_cast<uint16_t>(value->iVal);
    case VT_UI1: return value->bVal;
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::string>> GetStringArray(IWbemClassObject* object, std::u16string_view name) {
  unique_variant value;
  if (!ReadProperty(object, name, value) || value->vt != (VT_ARRAY | VT_BSTR)) return std::nullopt;
  SAFEARRAY* array = value->parray;
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (LONG i = lower; i <= upper; ++i) {
    BSTR element = nullptr;
    if (FAILED(SafeArrayGetElement(array, &i, &element))) return std::nullopt;
    unique_bstr owned(element);
    out.push_back(BstrToUtf8(owned.get()));
  }
  return out;
}

namespace {

HRESULT PutVariant(IWbemClassObject* object, std::u16string_view name, VARIANT& value) {
  const std::u16string key(name);
  const HRESULT hr = object->Put(key.c_str(), 0, &value, 0);
  VariantClear(&value);
  return hr;
}

}  // namespace

HRESULT PutString(IWbemClassObject* object, std::u16string_view name, std::string_view text) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = MakeBstr(text).release();
  if (value.bstrVal == nullptr) return E_OUTOFMEMORY;
  return PutVariant(object, name, value);
}

HRESULT PutUInt32(IWbemClassObject* object, std::u16string_view name, uint32_t number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = static_cast<LONG>(number);
  return PutVariant(object, name, value);
}

HRESULT PutStringArray(IWbemClassObject* object, std::u16string_view name, const std::vector<std::string>& values) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_BSTR;
  value.parray = array;
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    unique_bstr element = MakeBstr(values[static_cast<size_t>(i)]);
    const HRESULT hr = SafeArrayPutElement(array, &i, element.get());
    if (FAILED(hr)) {
      VariantClear(&value);
      return hr;
    }
  }
  return PutVariant(object, name, value);
}

HRESULT PutObject(IWbemClassObject* object, std::u16string_view name, IWbemClassObject* embedded) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = embedded;
  embedded->AddRef();
  return PutVariant(object, name, value);
}

std::vector<std::u16string> PropertyNames(IWbemClassObject* object) {
  std::vector<std::u16string> names;
  SAFEARRAY* raw = nullptr;
  if (FAILED(object->GetNames(nullptr, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &raw))) return names;
  unique_safearray array(raw);
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array.get(), 1, &lower);
  SafeArrayGetUBound(array.get(), 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    BSTR element = nullptr;
    if (FAILED(SafeArrayGetElement(array.get(), &i, &element))) continue;
    unique_bstr owned(element);
    names.emplace_back(owned.get(), SysStringLen(owned.get()));
  }
  return names;
}

std::string ObjectText(IWbemClassObject* object) {
  BSTR raw = nullptr;
  if (FAILED(object->GetObjectText(0, &raw))) return {};
  unique_bstr text(raw);
  return BstrToUtf8(text.get());
}

namespace {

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
