#include "indication_printer.h"

#include <nlohmann/json.hpp>

#include <oleauto.h>
#include <utf.h>

#include "com_support.h"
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
  return ReadableCimTime(GetString(indication, u"IndicationTime").value_or("-")) + "  " +
         GetString(indication, u"SystemName").value_or("-") + "  " + disk + "  " + kind +
         "  threshold " + GetString(indication, u"ThresholdValue").value_or("?") + "% used, observed " +
         GetString(indication, u"ObservedValue").value_or("?") + "% used  " + description;
}

namespace {

nlohmann::json BstrJson(BSTR text) {
  return platform::ToUtf8(std::u16string_view(text, SysStringLen(text)));
}

nlohmann::json ArrayJson(SAFEARRAY* array, VARTYPE elementType) {
  nlohmann::json out = nlohmann::json::array();
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return out;
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT element;
    VariantInit(&element);
    element.vt = elementType;
    if (FAILED(SafeArrayGetElement(array, &i, &element.bstrVal))) continue;
    unique_variant owned(element);
    switch (elementType) {
      case VT_BSTR: out.push_back(BstrJson(owned->bstrVal)); break;
      case VT_I4: out.push_back(owned->lVal); break;
      case VT_UI4: out.push_back(owned->ulVal); break;
      case VT_I2: out.push_back(owned->iVal); break;
      case VT_UI1: out.push_back(owned->bVal); break;
      case VT_BOOL: out.push_back(owned->boolVal != 0); break;
      default: out.push_back(nullptr); break;
    }
  }
  return out;
}

nlohmann::json VariantJson(const VARIANT& value) {
  if (value.vt & VT_ARRAY) return ArrayJson(value.parray, static_cast<VARTYPE>(value.vt & ~VT_ARRAY));
  switch (value.vt) {
    case VT_BSTR: return BstrJson(value.bstrVal);
    case VT_I4: return value.lVal;
    case VT_UI4: return value.ulVal;
    case VT_I2: return value.iVal;
    case VT_UI2: return value.uiVal;
    case VT_UI1: return value.bVal;
    case VT_I8: return value.llVal;
    case VT_UI8: return value.ullVal;
    case VT_R4: return value.fltVal;
    case VT_R8: return value.dblVal;
    case VT_BOOL: return value.boolVal != 0;
    case VT_UNKNOWN: {
      com_ptr<IWbemClassObject> embedded;
      if (value.punkVal && SUCCEEDED(value.punkVal->QueryInterface(IID_IWbemClassObject, embedded.put_void()))) {
        return nlohmann::json::parse(FormatObjectJson(embedded.get()));
      }
      return nullptr;
    }
    default: return nullptr;
  }
}

}  // namespace

std::string FormatObjectJson(IWbemClassObject* object) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::u16string& name : PropertyNames(object)) {
    unique_variant value;
    const std::string key = platform::ToUtf8(name);
    if (FAILED(object->Get(name.c_str(), 0, value.put(), nullptr, nullptr))) {
      out[key] = nullptr;
      continue;
    }
    out[key] = VariantJson(*value.get());
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatIndicationJson(IWbemClassObject* indication) { return FormatObjectJson(indication); }

namespace {

class IndicationPrinter final : public RefCounted, public IWbemObjectSink {
 public:
  IndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format, std::vector<DescriptionTemplate> templates)
      : out_(std::move(out)), format_(format), templates_(std::move(templates)) {}

  QX_HOST_IUNKNOWN(IWbemObjectSink)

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
  com_ptr<IWbemObjectSink> sink;
  sink.attach(new IndicationPrinter(std::move(out), format, std::move(templates)));
  return sink;
}

}  // namespace host
