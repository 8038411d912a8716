/*
 * Renders a WMI object as XML text appended to the caller's string. AppendInstanceXml opens the
 * root element and passes each non-system property to AppendProperty, which fetches the value and
 * hands it, or each item of an array, to AppendScalar. AppendScalar chooses the text form by the
 * VARIANT type and consults the CIM type where that alone is ambiguous. For an embedded instance
 * it calls AppendProperty again, so the two recurse as deep as the instances nest. A property that
 * cannot be read becomes a nil element and the rest of the instance is still written.
 */
#include "endpoints/wsman/cim_xml.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include <holders.h>
#include <oleauto.h>
#include <utf.h>

#include "endpoints/wsman/names.h"
#include "endpoints/wsman/xml_text.h"

namespace endpoints::wsman {
namespace {

// The length comes from the BSTR itself, so a zero character inside the text does not cut it
// short, and a null BSTR gives an empty string.
std::string Utf8(BSTR text) { return platform::ToUtf8(std::u16string_view(text, SysStringLen(text))); }

}  // namespace

std::vector<std::u16string> PropertyNames(IWbemClassObject* object, LONG flags) {
  std::vector<std::u16string> names;
  unique_safearray array;
  // A failed GetNames gives an empty list, which a caller cannot tell from an object without
  // matching properties.
  if (FAILED(object->GetNames(nullptr, flags, nullptr, array.put()))) return names;
  // A name that cannot be copied ends the list; the names before it are kept.
  (void)platform::ForEachSafeArrayElement(array.get(), VT_BSTR, [&](unique_variant& element) {
    names.emplace_back(element->bstrVal, SysStringLen(element->bstrVal));
  });
  return names;
}

namespace {

std::vector<std::u16string> Names(IWbemClassObject* object) {
  return PropertyNames(object, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY);
}

// The result becomes an element name and the end of a resource URI, so a class name that cannot be
// read or is not a string still has to yield something usable.
std::string ClassName(IWbemClassObject* object) {
  unique_variant name;
  if (FAILED(object->Get(u"__CLASS", 0, name.put(), nullptr, nullptr)) || name->vt != VT_BSTR) return "Instance";
  return Utf8(name->bstrVal);
}

template <typename T>
std::string Number(T value) {
  // 32 bytes are enough for the longest results here: 20 characters for a 64-bit integer, 24 for a
  // double in its shortest round-trip form.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// std::to_chars would write nan and inf, but XML Schema spells them NaN, INF and -INF. A NaN is
// the one value unequal to itself, and the bounds are the largest finite double, so only
// infinities lie past them.
std::string Real(double value) {
  if (value != value) return "NaN";
  if (value > 1.7976931348623157e308) return "INF";
  if (value < -1.7976931348623157e308) return "-INF";
  return Number(value);
}

// Only the text is escaped. The tag is written as it is and must already be a valid element name.
void AppendElement(std::string& out, const std::string& tag, const std::string& text) {
  out += '<' + tag + '>';
  AppendEscaped(out, text);
  out += "</" + tag + '>';
}

void AppendProperty(std::string& out, IWbemClassObject* object, const std::u16string& name, const char* prefix,
                    std::string_view uriBase);

// One value's element: `tag` is the qualified property element name.
void AppendScalar(std::string& out, const std::string& tag, CIMTYPE base, VARTYPE vt, const void* slot,
                  std::string_view uriBase) {
  if (vt == VT_NULL || vt == VT_EMPTY) {
    out += '<' + tag + " xsi:nil=\"true\"/>";
    return;
  }
  // The cases cast slot without a check, so it must point at a value of exactly the type that vt
  // names.
  switch (vt) {
    case VT_BSTR: {
      const std::string text = Utf8(*static_cast<const BSTR*>(slot));
      // A datetime arrives as a string, and only the CIM type tells it from other text. One that
      // DatetimeElement cannot convert, for instance with asterisks in unspecified fields, falls
      // through and is written as plain text.
      if (base == CIM_DATETIME) {
        const std::string typed = DatetimeElement(text);
        if (!typed.empty()) {
          out += '<' + tag + '>' + typed + "</" + tag + '>';
          return;
        }
      }
      AppendElement(out, tag, text);
      return;
    }
    case VT_I4: {
      const LONG value = *static_cast<const LONG*>(slot);
      // WMI carries uint16 and uint32 values in a signed VT_I4. A uint32 of 4294967295 arrives as
      // -1, and the cast restores it before it is printed.
      AppendElement(out, tag, base == CIM_UINT32 || base == CIM_UINT16 ? Number(static_cast<uint32_t>(value)) : Number(value));
      return;
    }
    case VT_I2: {
      const SHORT value = *static_cast<const SHORT*>(slot);
      // A char16 shares VT_I2 with sint16. The value 65 is written as the character A for a char16
      // and as the number 65 otherwise.
      if (base == CIM_CHAR16) {
        AppendElement(out, tag, platform::ToUtf8(std::u16string(1, static_cast<char16_t>(static_cast<uint16_t>(value)))));
      } else {
        AppendElement(out, tag, Number(value));
      }
      return;
    }
    case VT_UI1: AppendElement(out, tag, Number(*static_cast<const BYTE*>(slot))); return;
    case VT_UI2: AppendElement(out, tag, Number(*static_cast<const USHORT*>(slot))); return;
    case VT_UI4: AppendElement(out, tag, Number(*static_cast<const ULONG*>(slot))); return;
    case VT_I8: AppendElement(out, tag, Number(*static_cast<const LONGLONG*>(slot))); return;
    case VT_UI8: AppendElement(out, tag, Number(*static_cast<const ULONGLONG*>(slot))); return;
    case VT_R4: AppendElement(out, tag, Real(*static_cast<const FLOAT*>(slot))); return;
    case VT_R8: AppendElement(out, tag, Real(*static_cast<const DOUBLE*>(slot))); return;
    case VT_BOOL:
      AppendElement(out, tag, *static_cast<const VARIANT_BOOL*>(slot) != VARIANT_FALSE ? "true" : "false");
      return;
    case VT_UNKNOWN: {
      IUnknown* unknown = *static_cast<IUnknown* const*>(slot);
      com_ptr<IWbemClassObject> embedded;
      // A null pointer, or an object that is not a WMI class object, leaves the switch and ends as
      // the nil element below.
      if (!unknown || FAILED(unknown->QueryInterface(IID_IWbemClassObject, embedded.put_void()))) break;
      const std::string name = ClassName(embedded.get());
      std::string uri(uriBase);
      uri += name;
      // The prefix e is bound on this element itself, so an embedded instance inside another one
      // rebinds it for its own content without disturbing the outer one.
      out += '<' + tag + " xmlns:e=\"";
      AppendEscaped(out, uri);
      out += "\" xsi:type=\"e:" + name + "_Type\">";
      // Its own properties, in its namespace; a deeper one nests the same way.
      for (const std::u16string& property : Names(embedded.get())) AppendProperty(out, embedded.get(), property, "e", uriBase);
      out += "</" + tag + '>';
      return;
    }
    default: break;
  }
  out += '<' + tag + " xsi:nil=\"true\"/>";
}

void AppendProperty(std::string& out, IWbemClassObject* object, const std::u16string& name, const char* prefix,
                    std::string_view uriBase) {
  const std::string tag = prefix + (":" + platform::ToUtf8(name));
  unique_variant value;
  CIMTYPE type = CIM_EMPTY;
  if (FAILED(object->Get(name.c_str(), 0, value.put(), &type, nullptr))) {
    out += '<' + tag + " xsi:nil=\"true\"/>";
    return;
  }
  const CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  // A NULL array property comes as VT_NULL without VT_ARRAY, so it takes this branch and gives one
  // nil element. The value members of a VARIANT's union share one address, so &bstrVal locates
  // whichever of them is in use.
  if (!(value->vt & VT_ARRAY)) {
    AppendScalar(out, tag, base, value->vt, &value->bstrVal, uriBase);
    return;
  }
  // An array is its items repeated; an empty array writes nothing, as the binding has it. An
  // array that is not what its VARIANT says writes nothing either.
  const auto elementType = static_cast<VARTYPE>(value->vt & ~VT_ARRAY);
  (void)platform::ForEachSafeArrayElement(value->parray, elementType, [&](unique_variant& element) {
    AppendScalar(out, tag, base, element->vt, &element->bstrVal, uriBase);
  });
}

bool Digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

}  // namespace

std::string DatetimeElement(std::string_view cim) {
  // The layout is fixed: 14 digits, a point, 6 digits, one sign character and 3 digits, 25 in all.
  // The checks here and below make the substr positions further down valid.
  if (cim.size() != 25 || cim[14] != '.') return "";
  const std::string_view s(cim);
  if (!Digits(s.substr(0, 14)) || !Digits(s.substr(15, 6)) || !Digits(s.substr(22, 3))) return "";
  if (s[21] == ':') {
    // An interval: ddddddddHHMMSS.mmmmmm:000
    const long days = std::strtol(std::string(s.substr(0, 8)).c_str(), nullptr, 10);
    // The day count goes through a number to lose its leading zeros, while the other fields keep
    // theirs: 00000001020304.000000:000 gives P1DT02H03M04.000000S.
    return "<cim:Interval>P" + std::to_string(days) + "DT" + std::string(s.substr(8, 2)) + "H" +
           std::string(s.substr(10, 2)) + "M" + std::string(s.substr(12, 2)) + "." + std::string(s.substr(15, 6)) +
           "S</cim:Interval>";
  }
  if (s[21] != '+' && s[21] != '-') return "";
  const int offset = std::atoi(std::string(s.substr(22, 3)).c_str());
  char zone[16];
  // CIM gives the offset in minutes, xs:dateTime in hours and minutes: +060 becomes +01:00 and
  // -330 becomes -05:30.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", s[21], offset / 60, offset % 60);
  return "<cim:Datetime>" + std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
         std::string(s.substr(6, 2)) + "T" + std::string(s.substr(8, 2)) + ":" + std::string(s.substr(10, 2)) + ":" +
         std::string(s.substr(12, 2)) + "." + std::string(s.substr(15, 6)) + zone + "</cim:Datetime>";
}

void AppendInstanceXml(std::string& out, IWbemClassObject* object, std::string_view uriBase) {
  const std::string name = ClassName(object);
  out += "<p:" + name + " xmlns:p=\"";
  AppendEscaped(out, std::string(uriBase) + name);
  // xsi and cim are bound once, on the root. The nil, type and datetime markup written further
  // down uses both prefixes without declaring them.
  out += "\" xmlns:xsi=\"" + std::string(kXsi) + "\" xmlns:cim=\"" + kCimCommon + "\">";
  for (const std::u16string& property : Names(object)) AppendProperty(out, object, property, "p", uriBase);
  out += "</p:" + name + ">";
}

}  // namespace endpoints::wsman
