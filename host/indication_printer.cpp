/*
 * Turns each indication the service delivers into one line of text or JSON. The sink at the end
 * first has ClaimIndicationFacts work out severity, percentages and, with the board's help, the
 * disk, then passes indication and facts to the chosen formatter and the result to the line
 * output. The JSON side walks an object's properties by their CIM types and calls itself for
 * objects embedded in them. The board may be absent; the lines then carry less about the disk.
 */
#include "indication_printer.h"

#include <cctype>
#include <charconv>

#include <comobject.h>
#include <holders.h>
#include <oleauto.h>
#include <utf.h>

#include "json_text.h"
#include "text_escape.h"
#include "time_text.h"
#include "wmi_client.h"

namespace host {

std::string ReadableCimTime(const std::string& cim) {
  // Only the first 14 characters, year to second, are used; fraction and offset are dropped
  // without any conversion. Text that does not start with 14 digits is returned as it came, which
  // also covers the "-" FormatIndicationText passes for a missing time.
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
  // The whole text must be a number that fits: "85%" stops at the percent sign and gives none, as
  // does 4294967296, which is one more than 32 bits hold.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

bool IsCleared(IWbemClassObject* indication) {
  return GetString(indication, u"__CLASS").value_or("") == "QX_DiskThresholdClearedIndication";
}

std::optional<DiskFigures> FiguresOfDisk(DiskStateBoard* board, const std::string& disk) {
  if (!board) return std::nullopt;
  return board->Find(disk);
}

}  // namespace

IndicationFacts ClaimIndicationFacts(IWbemClassObject* indication, DiskStateBoard* board) {
  IndicationFacts facts;
  if (IsCleared(indication)) {
    facts.severity = "cleared";
    facts.usedPercent = GetUInt32(indication, u"ObservedValue").value_or(0);
    facts.thresholdPercent = GetUInt32(indication, u"WarningThreshold").value_or(0);
    const std::string disk = GetString(indication, u"Disk").value_or("");
    // A cleared indication names its disk, so the board is asked by name for the rest, such as
    // device and size.
    facts.disk = FiguresOfDisk(board, disk);
    if (!facts.disk) {
      // Without board figures the name from the indication still makes a usable entry; its device,
      // type and size print as null in JSON.
      facts.disk.emplace();
      facts.disk->disk = disk;
    }
    // The indication's own word replaces the board's state and percentage, so a line agrees with
    // the event it reports even where the board holds other figures.
    facts.disk->state = DiskState::Normal;
    facts.disk->usedPercent = facts.usedPercent;
    return facts;
  }
  const std::string eventId = GetString(indication, u"EventID").value_or("");
  // Any other EventID leaves the facts empty, which the formatters show as kind EVENT and a null
  // severity.
  const uint32_t kind = eventId == "1" ? 1 : eventId == "2" ? 2 : 0;
  if (kind == 0) return facts;
  facts.severity = kind == 1 ? "critical" : "warning";
  // Text that is missing or not a number becomes 0, and that 0 is also what Claim is asked with.
  facts.thresholdPercent = ParseUnsigned(GetString(indication, u"ThresholdValue")).value_or(0);
  facts.usedPercent = ParseUnsigned(GetString(indication, u"ObservedValue")).value_or(0);
  if (board) {
    // No disk name is read from this kind of indication, so the board is asked by kind, threshold
    // and observed percentage. When it has no match the disk stays unknown and the text line shows
    // "?".
    if (auto raised = board->Claim(kind, facts.thresholdPercent, facts.usedPercent)) facts.disk = raised->figures;
  }
  return facts;
}

std::string FormatIndicationText(IWbemClassObject* indication, const IndicationFacts& facts) {
  const std::string description = GetString(indication, u"Description").value_or("");
  std::string kind = facts.severity.empty() ? "EVENT" : facts.severity;
  // Goes through unsigned char because toupper is undefined for negative values other than EOF.
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string disk = facts.disk ? facts.disk->disk : "?";
  // A cleared indication holds its percentages as numbers, already read into the facts. The others
  // hold them as text, printed here as delivered, so a value that did not parse is seen as it is
  // and not as 0.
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

// Declared ahead because the functions are recursive: WriteObject reaches WriteScalar through the
// properties, and WriteScalar calls WriteObject for an embedded object.
void WriteObject(std::string& out, IWbemClassObject* object);

// The length comes from the BSTR itself, so embedded zero characters do not cut the text, and a
// null BSTR counts as empty.
void WriteBstr(std::string& out, BSTR text) { AppendJsonString(out, std::u16string_view(text, SysStringLen(text))); }

// 64-bit integers come as decimal text; a number when the text is one.
template <typename T>
void WriteDecimal(std::string& out, BSTR text) {
  const std::string digits = platform::ToUtf8(std::u16string_view(text, SysStringLen(text)));
  T number{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Text that is not wholly a number in T's range is kept as a JSON string, so nothing is lost:
  // 18446744073709551615 is a number for uint64_t but stays text for int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    AppendJsonString(out, std::string_view(digits));
  } else {
    AppendJsonNumber(out, number);
  }
}

void WriteSigned(std::string& out, int64_t value) { AppendJsonNumber(out, value); }
void WriteUnsigned(std::string& out, uint64_t value) { AppendJsonNumber(out, value); }

// One value, read by the property's CIM type: WMI hands uint32 out in a VT_I4 and 64-bit
// integers as text, so the VARIANT type alone would print 4294967295 as -1.
void WriteScalar(std::string& out, CIMTYPE base, VARTYPE vt, const void* slot) {
  switch (vt) {
    case VT_BSTR: {
      // `slot` points at the value inside the VARIANT, so for a string it is the address of the
      // BSTR, not the BSTR.
      const BSTR text = *static_cast<const BSTR*>(slot);
      if (base == CIM_SINT64) return WriteDecimal<int64_t>(out, text);
      if (base == CIM_UINT64) return WriteDecimal<uint64_t>(out, text);
      return WriteBstr(out, text);
    }
    case VT_I4: {
      const LONG value = *static_cast<const LONG*>(slot);
      // Narrowed to uint32_t before it widens to 64 bits: a LONG of -1 becomes 4294967295, where
      // widening it directly would carry the sign and give 18446744073709551615.
      if (base == CIM_UINT32 || base == CIM_UINT16) return WriteUnsigned(out, static_cast<uint32_t>(value));
      return WriteSigned(out, value);
    }
    case VT_I2: {
      const SHORT value = *static_cast<const SHORT*>(slot);
      // A char16 comes as a 16-bit integer and is printed as a one-character string, so 65 gives
      // "A" and not 65.
      if (base == CIM_CHAR16) {
        const char16_t c = static_cast<char16_t>(static_cast<uint16_t>(value));
        return AppendJsonString(out, std::u16string_view(&c, 1));
      }
      return WriteSigned(out, value);
    }
    case VT_UI1: return WriteUnsigned(out, *static_cast<const BYTE*>(slot));
    case VT_UI2: return WriteUnsigned(out, *static_cast<const USHORT*>(slot));
    case VT_UI4: return WriteUnsigned(out, *static_cast<const ULONG*>(slot));
    case VT_I8: return WriteSigned(out, *static_cast<const LONGLONG*>(slot));
    case VT_UI8: return WriteUnsigned(out, *static_cast<const ULONGLONG*>(slot));
    case VT_R4: return AppendJsonNumber(out, static_cast<double>(*static_cast<const FLOAT*>(slot)));
    case VT_R8: return AppendJsonNumber(out, *static_cast<const DOUBLE*>(slot));
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
    case VT_BOOL: return AppendJsonBool(out, *static_cast<const VARIANT_BOOL*>(slot) != VARIANT_FALSE);
    case VT_UNKNOWN: {
      IUnknown* unknown = *static_cast<IUnknown* const*>(slot);
      com_ptr<IWbemClassObject> embedded;
      // An object that is not a WMI object, or a null pointer, falls through to null; `embedded`
      // holds the reference while the object is written.
      if (unknown && SUCCEEDED(unknown->QueryInterface(IID_IWbemClassObject, embedded.put_void()))) {
        return WriteObject(out, embedded.get());
      }
      return AppendJsonNull(out);
    }
    // Takes in VT_NULL and VT_EMPTY, so an unset property prints as null, as does a type not
    // handled above.
    default: return AppendJsonNull(out);
  }
}

void WriteArray(std::string& out, CIMTYPE base, SAFEARRAY* array, VARTYPE elementType) {
  out.push_back('[');
  bool first = true;
  // An array that is not what its VARIANT says prints as an empty list; an element that cannot
  // be copied ends the list there.
  (void)platform::ForEachSafeArrayElement(array, elementType, [&](unique_variant& element) {
    if (!first) out.push_back(',');
    first = false;
    // The members of a VARIANT's value share one address, so the address of bstrVal serves
    // whatever type vt names. WriteVariant relies on the same.
    WriteScalar(out, base, element->vt, &element->bstrVal);
  });
  out.push_back(']');
}

void WriteVariant(std::string& out, const VARIANT& value, CIMTYPE type) {
  const CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  // The VARIANT decides, not the CIM type: an array property without a value arrives as VT_NULL
  // and prints as null, while an empty array prints as [].
  if (value.vt & VT_ARRAY) return WriteArray(out, base, value.parray, static_cast<VARTYPE>(value.vt & ~VT_ARRAY));
  WriteScalar(out, base, value.vt, &value.bstrVal);
}

void AddProperty(IWbemClassObject* object, std::u16string_view name, JsonObjectText& out) {
  unique_variant value;
  CIMTYPE type = CIM_EMPTY;
  // Copied into a string because Get needs a terminated name, which a view does not promise. A
  // property that cannot be read keeps its key and gets null.
  const bool got = SUCCEEDED(object->Get(std::u16string(name).c_str(), 0, value.put(), &type, nullptr));
  out.Set(name, [&](std::string& text) {
    if (got) {
      WriteVariant(text, *value.get(), type);
    } else {
      AppendJsonNull(text);
    }
  });
}

bool IsClassObject(IWbemClassObject* object) {
  unique_variant genus;
  // The type is checked before lVal is read, as another type would leave a different member in its
  // place.
  return SUCCEEDED(object->Get(u"__GENUS", 0, genus.put(), nullptr, nullptr)) && genus->vt == VT_I4 &&
         genus->lVal == WBEM_GENUS_CLASS;
}

// Keys keep the class's property order.
JsonObjectText ObjectMembers(IWbemClassObject* object) {
  JsonObjectText out;
  // A class's properties are mostly NULL defaults: its name and place say what it is.
  if (IsClassObject(object)) {
    // A class object gets these three ahead of its own properties; both classes and instances then
    // go through PropertyNames.
    for (const std::u16string_view system : {u"__CLASS", u"__SUPERCLASS", u"__DERIVATION"}) {
      AddProperty(object, system, out);
    }
  }
  for (const std::u16string& name : PropertyNames(object)) AddProperty(object, name, out);
  return out;
}

void WriteObject(std::string& out, IWbemClassObject* object) { out += ObjectMembers(object).Finish(); }

// `value` when it is known, null when not.
void SetStringOrNull(JsonObjectText& out, std::string_view key, bool known, std::string_view value) {
  if (known) return out.SetString(key, value);
  out.SetNull(key);
}

void SetNumberOrNull(JsonObjectText& out, std::string_view key, bool known, uint64_t value) {
  if (known) return out.SetNumber(key, value);
  out.SetNull(key);
}

}  // namespace

std::string FormatObjectJson(IWbemClassObject* object) { return ObjectMembers(object).Finish(); }

std::string FormatIndicationJson(IWbemClassObject* indication, const IndicationFacts& facts) {
  // The object's own properties come first and the derived keys after them. These keys are written
  // for every indication, with null for what is unknown, so a reader can count on finding them.
  JsonObjectText out = ObjectMembers(indication);
  const std::optional<DiskFigures>& d = facts.disk;
  const bool severe = !facts.severity.empty();
  const std::string_view none;
  // The value is worked out even when it is not known, so each one needs its own test: reading
  // through an empty optional would be undefined.
  SetStringOrNull(out, "disk", d.has_value(), d ? std::string_view(d->disk) : none);
  SetStringOrNull(out, "device", d && !d->device.empty(), d ? std::string_view(d->device) : none);
  SetStringOrNull(out, "fstype", d && !d->fsType.empty(), d ? std::string_view(d->fsType) : none);
  // Normal only stands in for an unknown disk here and is not written, as the state is then null.
  SetStringOrNull(out, "state", d.has_value(), DiskStateName(d ? d->state : DiskState::Normal));
  SetStringOrNull(out, "severity", severe, facts.severity);
  // Without a recognised severity the percentages in the facts are just their initial values, so
  // null is written in their place.
  SetNumberOrNull(out, "used_percent", severe, facts.usedPercent);
  SetNumberOrNull(out, "threshold_percent", severe, facts.thresholdPercent);
  SetNumberOrNull(out, "size_bytes", d && d->sizeBytes != 0, d ? d->sizeBytes : 0);
  // The size decides for both: a size of 0 means the figures are not known. A full disk with a
  // known size keeps its free_bytes of 0 and does not turn into null.
  SetNumberOrNull(out, "free_bytes", d && d->sizeBytes != 0, d ? d->freeBytes : 0);
  const std::optional<std::string> host = GetString(indication, u"SystemName");
  SetStringOrNull(out, "host", host.has_value(), host ? std::string_view(*host) : none);
  // A missing time is passed as empty text; one that does not convert gives null here, where the
  // text line shows it as it came.
  const std::optional<std::string> time = Rfc3339OfCim(GetString(indication, u"IndicationTime").value_or(""));
  SetStringOrNull(out, "time", time.has_value(), time ? std::string_view(*time) : none);
  return out.Finish();
}

namespace {

// The sink the service calls with indications. It shares ownership of the output and the board, so
// both last as long as any reference to the sink is held.
class IndicationPrinter final : public ComObject<IWbemObjectSink> {
 public:
  IndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format, std::shared_ptr<DiskStateBoard> board)
      : out_(std::move(out)), format_(format), board_(std::move(board)) {}

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    // A count of 0 is accepted even with a null array, since nothing is read from it then.
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      for (LONG i = 0; i < count; ++i) {
        // A null entry is passed over, so the other indications of the same call are still
        // printed.
        if (objects[i] == nullptr) continue;
        // Asked once per indication and before the format is chosen, so both formats rest on the
        // same facts.
        const IndicationFacts facts = ClaimIndicationFacts(objects[i], board_.get());
        const std::string line = format_ == OutputFormat::Json ? FormatIndicationJson(objects[i], facts)
                                                               : FormatIndicationText(objects[i], facts);
        // A line the output did not take is counted there; the service has delivered it.
        out_->WriteLine(line);
      }
      return WBEM_S_NO_ERROR;
    });
  }

  // Status calls are accepted and ignored; the printer's work is done in Indicate.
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
