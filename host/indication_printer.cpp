#include "indication_printer.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include <comobject.h>
#include <holders.h>
#include <oleauto.h>
#include <utf.h>

#include "text_escape.h"
#include "time_text.h"
#include "wmi_client.h"

namespace host {

std::string ReadableCimTime(const std::string& cim) {
  if (cim.size() < 14) return cim;
  for (size_t i = 0; i < 14; ++i) {
    if (cim[i] < '0' || cim[i] > '9') return cim;
  }
  return cim.substr(0, 4) + "-" + cim.substr(4, 2) + "-" + cim.substr(6, 2) + " " + cim.substr(8, 2) + ":" +
         cim.substr(10, 2) + ":" + cim.substr(12, 2);
}

namespace {

std::optional<uint32_t> ParseUnsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

bool IsCleared(IWbemClassObject* indication) {
  return GetString(indication, u"__CLASS").value_or("") == "QX_DiskThresholdClearedIndication";
}

std::optional<DiskFigures> FiguresOfDisk(DiskStateBoard* board, const std::string& disk) {
  if (!board) return std::nullopt;
  for (DiskFigures& f : board->Snapshot()) {
    if (f.disk == disk) return std::move(f);
  }
  return std::nullopt;
}

}  // namespace

IndicationFacts ClaimIndicationFacts(IWbemClassObject* indication, DiskStateBoard* board) {
  IndicationFacts facts;
  if (IsCleared(indication)) {
    facts.severity = "cleared";
    facts.usedPercent = GetUInt32(indication, u"ObservedValue").value_or(0);
    facts.thresholdPercent = GetUInt32(indication, u"WarningThreshold").value_or(0);
    const std::string disk = GetString(indication, u"Disk").value_or("");
    facts.disk = FiguresOfDisk(board, disk);
    if (!facts.disk) {
      facts.disk.emplace();
      facts.disk->disk = disk;
    }
    facts.disk->state = DiskState::Normal;
    facts.disk->usedPercent = facts.usedPercent;
    return facts;
  }
  const std::string eventId = GetString(indication, u"EventID").value_or("");
  const uint32_t kind = eventId == "1" ? 1 : eventId == "2" ? 2 : 0;
  if (kind == 0) return facts;
  facts.severity = kind == 1 ? "critical" : "warning";
  facts.thresholdPercent = ParseUnsigned(GetString(indication, u"ThresholdValue")).value_or(0);
  facts.usedPercent = ParseUnsigned(GetString(indication, u"ObservedValue")).value_or(0);
  if (board) {
    if (auto raised = board->Claim(kind, facts.thresholdPercent, facts.usedPercent)) facts.disk = raised->figures;
  }
  return facts;
}

std::string FormatIndicationText(IWbemClassObject* indication, const IndicationFacts& facts) {
  const std::string description = GetString(indication, u"Description").value_or("");
  std::string kind = facts.severity.empty() ? "EVENT" : facts.severity;
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string disk = facts.disk ? facts.disk->disk : "?";
  const std::string figures =
      facts.severity == "cleared"
          ? "warning " + std::to_string(facts.thresholdPercent) + "% used, observed " + std::to_string(facts.usedPercent) +
                "% used"
          : "threshold " + GetString(indication, u"ThresholdValue").value_or("?") + "% used, observed " +
                GetString(indication, u"ObservedValue").value_or("?") + "% used";
  // One indication is one line, whatever a mount point or a description holds.
  return EscapeForLine(ReadableCimTime(GetString(indication, u"IndicationTime").value_or("-")) + "  " +
                       GetString(indication, u"SystemName").value_or("-") + "  " + disk + "  " + kind + "  " +
                       figures + "  " + description);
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
  // An array that is not what its VARIANT says prints as an empty list; an element that cannot
  // be copied ends the list there.
  (void)platform::ForEachSafeArrayElement(array, elementType, [&](unique_variant& element) {
    out.push_back(ScalarJson(base, element->vt, &element->bstrVal));
  });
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

std::string FormatIndicationJson(IWbemClassObject* indication, const IndicationFacts& facts) {
  Json out = ObjectJson(indication);
  const std::optional<DiskFigures>& d = facts.disk;
  auto orNull = [](bool known, auto value) -> Json { return known ? Json(value) : Json(nullptr); };
  out["disk"] = orNull(d.has_value(), d ? d->disk : "");
  out["device"] = orNull(d && !d->device.empty(), d ? d->device : "");
  out["fstype"] = orNull(d && !d->fsType.empty(), d ? d->fsType : "");
  out["state"] = orNull(d.has_value(), std::string(DiskStateName(d ? d->state : DiskState::Normal)));
  out["severity"] = orNull(!facts.severity.empty(), facts.severity);
  out["used_percent"] = orNull(!facts.severity.empty(), facts.usedPercent);
  out["threshold_percent"] = orNull(!facts.severity.empty(), facts.thresholdPercent);
  out["size_bytes"] = orNull(d && d->sizeBytes != 0, d ? d->sizeBytes : 0);
  out["free_bytes"] = orNull(d && d->sizeBytes != 0, d ? d->freeBytes : 0);
  const std::optional<std::string> host = GetString(indication, u"SystemName");
  out["host"] = orNull(host.has_value(), host.value_or(""));
  const std::optional<std::string> time = Rfc3339OfCim(GetString(indication, u"IndicationTime").value_or(""));
  out["time"] = orNull(time.has_value(), time.value_or(""));
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

class IndicationPrinter final : public ComObject<IWbemObjectSink> {
 public:
  IndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format, std::shared_ptr<DiskStateBoard> board)
      : out_(std::move(out)), format_(format), board_(std::move(board)) {}

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      for (LONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr) continue;
        const IndicationFacts facts = ClaimIndicationFacts(objects[i], board_.get());
        const std::string line = format_ == OutputFormat::Json ? FormatIndicationJson(objects[i], facts)
                                                               : FormatIndicationText(objects[i], facts);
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
  std::shared_ptr<DiskStateBoard> board_;
};

}  // namespace

com_ptr<IWbemObjectSink> MakeIndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format,
                                               std::shared_ptr<DiskStateBoard> board) {
  return MakeComObject<IndicationPrinter>(std::move(out), format, std::move(board));
}

}  // namespace host
