#include "indication_printer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include <comobject.h>
#include <oleauto.h>
#include <utf.h>

#include "text_escape.h"
#include "wmi_client.h"

namespace host {

std::string DiskFromDescription(const std::string& description, const std::vector<DescriptionTemplate>& templates) {
  for (const DescriptionTemplate& t : templates) {
    std::string text;
    for (size_t i = 0; i < t.text.size(); ++i) {
      text.push_back(t.text[i]);
      if (t.text[i] == '%' && i + 1 < t.text.size() && t.text[i + 1] == '%') ++i;
    }
    const size_t slot = text.find("%s");
    if (slot == std::string::npos) continue;
    const std::string prefix = text.substr(0, slot);
    const std::string suffix = text.substr(slot + 2);
    if (description.size() >= prefix.size() + suffix.size() && description.starts_with(prefix) &&
        description.ends_with(suffix)) {
      return description.substr(prefix.size(), description.size() - prefix.size() - suffix.size());
    }
  }
  return {};
}

std::string ReadableCimTime(const std::string& cim) {
  if (cim.size() < 14) return cim;
  for (size_t i = 0; i < 14; ++i) {
    if (cim[i] < '0' || cim[i] > '9') return cim;
  }
  return cim.substr(0, 4) + "-" + cim.substr(4, 2) + "-" + cim.substr(6, 2) + " " + cim.substr(8, 2) + ":" +
         cim.substr(10, 2) + ":" + cim.substr(12, 2);
}

std::string FormatIndicationText(IWbemClassObject* indication, const std::vector<DescriptionTemplate>& templates) {
  const std::string description = GetString(indication, u"Description").value_or("");
  const std::string eventId = GetString(indication, u"EventID").value_or("?");
  const char* kind = eventId == "1" ? "CRITICAL" : eventId == "2" ? "WARNING" : "EVENT";
  std::string disk = DiskFromDescription(description, templates);
  if (disk.empty()) disk = "?";
  // One indication is one line, whatever a mount point or a description holds.
  return EscapeForLine(ReadableCimTime(GetString(indication, u"IndicationTime").value_or("-")) + "  " +
         GetString(indication, u"SystemName").value_or("-") + "  " + disk + "  " + kind +
         "  threshold " + GetString(indication, u"ThresholdValue").value_or("?") + "% used, observed " +
         GetString(indication, u"ObservedValue").value_or("?") + "% used  " + description);
}

namespace {

// Keys keep the class's property order.
using Json = nlohmann::ordered_json;

Json BstrJson(BSTR text) {
  return platform::ToUtf8(std::u16string_view(text, SysStringLen(text)));
}

Json ObjectJson(IWbemClassObject* object);

// 64-bit integers come as decimal text; a number when the text is one.
template <typename T>
Json DecimalJson(BSTR text) {
  const std::string digits = platform::ToUtf8(std::u16string_view(text, SysStringLen(text)));
  T number{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return digits;
  return number;
}

// One value, read by the property's CIM type: WMI hands uint32 out in a VT_I4 and 64-bit
// integers as text, so the VARIANT type alone would print 4294967295 as -1.
Json ScalarJson(CIMTYPE base, VARTYPE vt, const void* slot) {
  if (vt == VT_NULL || vt == VT_EMPTY) return nullptr;
  switch (vt) {
    case VT_BSTR: {
      const BSTR text = *static_cast<const BSTR*>(slot);
      if (base == CIM_SINT64) return DecimalJson<int64_t>(text);
      if (base == CIM_UINT64) return DecimalJson<uint64_t>(text);
      return BstrJson(text);
    }
    case VT_I4: {
      const LONG value = *static_cast<const LONG*>(slot);
      if (base == CIM_UINT32 || base == CIM_UINT16) return static_cast<uint32_t>(value);
      return value;
    }
    case VT_I2: {
      const SHORT value = *static_cast<const SHORT*>(slot);
      if (base == CIM_CHAR16) {
        return platform::ToUtf8(std::u16string(1, static_cast<char16_t>(static_cast<uint16_t>(value))));
      }
      return value;
    }
    case VT_UI1: return *static_cast<const BYTE*>(slot);
    case VT_UI2: return *static_cast<const USHORT*>(slot);
    case VT_UI4: return *static_cast<const ULONG*>(slot);
    case VT_I8: return *static_cast<const LONGLONG*>(slot);
    case VT_UI8: return *static_cast<const ULONGLONG*>(slot);
    case VT_R4: return *static_cast<const FLOAT*>(slot);
    case VT_R8: return *static_cast<const DOUBLE*>(slot);
    case VT_BOOL: return *static_cast<const VARIANT_BOOL*>(slot) != VARIANT_FALSE;
    case VT_UNKNOWN: {
      IUnknown* unknown = *static_cast<IUnknown* const*>(slot);
      com_ptr<IWbemClassObject> embedded;
      if (unknown && SUCCEEDED(unknown->QueryInterface(IID_IWbemClassObject, embedded.put_void()))) {
        return ObjectJson(embedded.get());
      }
      return nullptr;
    }
    default: return nullptr;
  }
}

Json ArrayJson(CIMTYPE base, SAFEARRAY* array, VARTYPE elementType) {
  Json out = Json::array();
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return out;
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT element;
    VariantInit(&element);
    element.vt = elementType;
    if (FAILED(SafeArrayGetElement(array, &i, &element.bstrVal))) continue;
    unique_variant owned(element);
    out.push_back(ScalarJson(base, elementType, &owned->bstrVal));
  }
  return out;
}

Json VariantJson(const VARIANT& value, CIMTYPE type) {
  const CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  if (value.vt & VT_ARRAY) return ArrayJson(base, value.parray, static_cast<VARTYPE>(value.vt & ~VT_ARRAY));
  return ScalarJson(base, value.vt, &value.bstrVal);
}

void AddProperty(IWbemClassObject* object, const std::u16string& name, Json& out) {
  unique_variant value;
  CIMTYPE type = CIM_EMPTY;
  const std::string key = platform::ToUtf8(name);
  if (FAILED(object->Get(name.c_str(), 0, value.put(), &type, nullptr))) {
    out[key] = nullptr;
    return;
  }
  out[key] = VariantJson(*value.get(), type);
}

bool IsClassObject(IWbemClassObject* object) {
  unique_variant genus;
  return SUCCEEDED(object->Get(u"__GENUS", 0, genus.put(), nullptr, nullptr)) && genus->vt == VT_I4 &&
         genus->lVal == WBEM_GENUS_CLASS;
}

Json ObjectJson(IWbemClassObject* object) {
  Json out = Json::object();
  // A class's properties are mostly NULL defaults: its name and place say what it is.
  if (IsClassObject(object)) {
    for (const std::u16string system : {u"__CLASS", u"__SUPERCLASS", u"__DERIVATION"}) AddProperty(object, system, out);
  }
  for (const std::u16string& name : PropertyNames(object)) AddProperty(object, name, out);
  return out;
}

}  // namespace

std::string FormatObjectJson(IWbemClassObject* object) {
  return ObjectJson(object).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FormatIndicationJson(IWbemClassObject* indication) { return FormatObjectJson(indication); }

namespace {

class IndicationPrinter final : public ComObject<IWbemObjectSink> {
 public:
  IndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format, std::vector<DescriptionTemplate> templates)
      : out_(std::move(out)), format_(format), templates_(std::move(templates)) {}

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      for (LONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr) continue;
        const std::string line = format_ == OutputFormat::Json ? FormatIndicationJson(objects[i])
                                                               : FormatIndicationText(objects[i], templates_);
        // A line the output did not take is counted there; the service has delivered it.
        out_->WriteLine(line);
      }
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }

 private:
  std::shared_ptr<LineOutput> out_;
  OutputFormat format_;
  std::vector<DescriptionTemplate> templates_;
};

}  // namespace

com_ptr<IWbemObjectSink> MakeIndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format,
                                               std::vector<DescriptionTemplate> templates) {
  return MakeComObject<IndicationPrinter>(std::move(out), format, std::move(templates));
}

}  // namespace host
