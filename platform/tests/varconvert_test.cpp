// VariantChangeType over the conversions WMI needs, and VarBstrCmp / CompareStringW results.
#include <cfloat>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <holders.h>
#include <windows.h>

#include "support/counting_object.h"
#include "utf.h"

namespace {

// Checks variant conversion, string comparison and the thread locale against tables of expected
// results. Small builders return an owning variant with its type tag and payload set. Converted
// passes one to VariantChangeType and renders the outcome as text, so that values and failure
// codes fit in one expected column, and Check walks a table of such cases. In-place conversion,
// references and interfaces have tests of their own, because there the variant or the reference
// count must be inspected directly. The locale test changes state of the calling thread and has to
// put it back.
unique_variant I4(LONG v) {
  unique_variant r;
  r->vt = VT_I4;
  r->lVal = v;
  return r;
}
unique_variant UI4(ULONG v) {
  unique_variant r;
  r->vt = VT_UI4;
  r->ulVal = v;
  return r;
}
unique_variant I8(LONGLONG v) {
  unique_variant r;
  r->vt = VT_I8;
  r->llVal = v;
  return r;
}
unique_variant UI8(ULONGLONG v) {
  unique_variant r;
  r->vt = VT_UI8;
  r->ullVal = v;
  return r;
}
unique_variant R8(double v) {
  unique_variant r;
  r->vt = VT_R8;
  r->dblVal = v;
  return r;
}
unique_variant R4(float v) {
  unique_variant r;
  r->vt = VT_R4;
  r->fltVal = v;
  return r;
}
unique_variant Bool(bool v) {
  unique_variant r;
  r->vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, which is why the tables expect a true value to convert to -1 as
  // VT_I4.
  r->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
unique_variant Str(const WCHAR* s) {
  unique_variant r;
  r->vt = VT_BSTR;
  // The variant takes over this BSTR, and an in-place conversion replaces it.
  r->bstrVal = SysAllocString(s);
  return r;
}
// Sets the tag alone, for types without a payload such as VT_EMPTY and VT_NULL, and for tags that
// are meant to be refused.
unique_variant Typed(VARTYPE vt) {
  unique_variant r;
  r->vt = vt;
  return r;
}

// The converted value as comparable text: "<vt>:<value>" or the failure HRESULT.
std::string Converted(const unique_variant& source, VARTYPE vt, USHORT flags = 0) {
  unique_variant out;
  const HRESULT hr = VariantChangeType(out.get(), source.get(), flags, vt);
  // Room enough for the longest text printed into it: a double in %.17g form takes at most 24
  // characters and a terminator.
  char text[64];
  if (FAILED(hr)) {
    std::snprintf(text, sizeof text, "hr:%08X", static_cast<unsigned>(hr));
    return text;
  }
  // Checked before the switch, because reading a union member that does not match the tag would
  // give a meaningless value.
  if (out->vt != vt) return "wrong vt";
  switch (vt) {
    case VT_I1: return std::to_string(out->cVal);
    case VT_UI1: return std::to_string(out->bVal);
    case VT_I2: return std::to_string(out->iVal);
    case VT_UI2: return std::to_string(out->uiVal);
    case VT_I4: return std::to_string(out->lVal);
    case VT_UI4: return std::to_string(out->ulVal);
    case VT_INT: return std::to_string(out->intVal);
    case VT_UINT: return std::to_string(out->uintVal);
    case VT_I8: return std::to_string(out->llVal);
    case VT_UI8: return std::to_string(out->ullVal);
    // Nine significant digits tell any two floats apart, as seventeen do for doubles, while exact
    // values such as 1.5 still print short.
    case VT_R4: std::snprintf(text, sizeof text, "%.9g", out->fltVal); return text;
    case VT_R8: std::snprintf(text, sizeof text, "%.17g", out->dblVal); return text;
    // Currency is a 64-bit integer scaled by 10000, shown raw: 1.23456 becomes 12345.6 and rounds
    // to cy12346.
    case VT_CY: return "cy" + std::to_string(out->cyVal.int64);
    // A third outcome catches a boolean stored as 1 or another value that is neither constant.
    case VT_BOOL: return out->boolVal == VARIANT_TRUE ? "true" : out->boolVal == VARIANT_FALSE ? "false" : "bad bool";
    // The length comes from the BSTR and not from a terminator, so an embedded null would show up.
    // The quotes make an empty string visible.
    case VT_BSTR: return "'" + platform::ToUtf8(std::u16string(out->bstrVal, SysStringLen(out->bstrVal))) + "'";
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    default: return "?";
  }
}

// The three constants are DISP_E_OVERFLOW, DISP_E_TYPEMISMATCH and DISP_E_BADVARTYPE in the form
// Converted prints: eight uppercase hex digits after the prefix.
constexpr const char* kOverflow = "hr:8002000A";
constexpr const char* kMismatch = "hr:80020005";
constexpr const char* kBadType = "hr:80020008";

struct ConversionCase {
  unique_variant source;
  VARTYPE vt;
  std::string expected;
  USHORT flags = 0;
};

// The number in a failure message is the row's position in the table, counted from 0.
void Check(std::initializer_list<ConversionCase> cases) {
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Converted(c.source, c.vt, c.flags), c.expected) << "case " << i;
    ++i;
  }
}

// Rows sit on both sides of a limit: 127 fits VT_I1 and 128 does not. The value decides, not the
// bit pattern, so the unsigned 4294967295 overflows VT_I4 where a plain cast would give -1.
TEST(VariantChangeType, IntegerRangesAreChecked) {
  Check({
      {I4(127), VT_I1, "127"},
      {I4(128), VT_I1, kOverflow},
      {I4(-128), VT_I1, "-128"},
      {I4(255), VT_UI1, "255"},
      {I4(256), VT_UI1, kOverflow},
      {I4(-1), VT_UI1, kOverflow},
      {I4(-32768), VT_I2, "-32768"},
      {I4(40000), VT_I2, kOverflow},
      {I4(65535), VT_UI2, "65535"},
      {I4(-1), VT_UI4, kOverflow},
      {UI4(4294967295u), VT_I4, kOverflow},
      {UI4(4294967295u), VT_I8, "4294967295"},
      {I8(2147483648LL), VT_I4, kOverflow},
      {I8(-2147483648LL), VT_INT, "-2147483648"},
      {I8(-1), VT_UI8, kOverflow},
      {UI8(18446744073709551615ull), VT_I8, kOverflow},
      {UI8(18446744073709551615ull), VT_UI8, "18446744073709551615"},
      {I8(4294967296LL), VT_UINT, kOverflow},
  });
}

// A tie goes to the even neighbour, and the range is checked after rounding. So 254.5 becomes 254
// and fits VT_UI1, 255.5 becomes 256 and overflows, and -0.4 becomes 0, which an unsigned type
// accepts. 1e19 lies between the signed and unsigned 64-bit limits.
TEST(VariantChangeType, RealsRoundHalfToEven) {
  Check({
      {R8(2.5), VT_I4, "2"},
      {R8(3.5), VT_I4, "4"},
      {R8(-2.5), VT_I4, "-2"},
      {R8(2.4999), VT_I4, "2"},
      {R8(-0.4), VT_UI4, "0"},
      {R8(255.5), VT_UI1, kOverflow},
      {R8(254.5), VT_UI1, "254"},
      {R8(1e19), VT_I8, kOverflow},
      {R8(1e19), VT_UI8, "10000000000000000000"},
      {R8(NAN), VT_I4, kOverflow},
      {R8(1e300), VT_R4, kOverflow},
      {R8(1.5), VT_R4, "1.5"},
      {R4(0.5f), VT_R8, "0.5"},
      {I4(-7), VT_R8, "-7"},
      {R8(1.23456), VT_CY, "cy12346"},
  });
}

// Blanks around a number are skipped, but leftover letters are a mismatch. A well-formed number
// that is too large is an overflow instead. Fractions follow the rounding rule for reals, so the
// text 12.5 gives 12. A boolean becomes the text of its number unless VARIANT_ALPHABOOL asks for
// the word.
TEST(VariantChangeType, TextIsParsedAndFormattedInvariantly) {
  Check({
      {Str(u"  42 "), VT_I4, "42"},
      {Str(u"-17"), VT_I2, "-17"},
      {Str(u"18446744073709551615"), VT_UI8, "18446744073709551615"},
      {Str(u"18446744073709551616"), VT_UI8, kOverflow},
      {Str(u"-9223372036854775808"), VT_I8, "-9223372036854775808"},
      {Str(u"300"), VT_UI1, kOverflow},
      {Str(u"12.5"), VT_I4, "12"},
      {Str(u"1.5e2"), VT_I4, "150"},
      {Str(u"&HFF"), VT_I4, "255"},
      {Str(u"12abc"), VT_I4, kMismatch},
      {Str(u""), VT_I4, kMismatch},
      {Str(u"0.25"), VT_R8, "0.25"},
      {Str(u"1e999"), VT_R8, kOverflow},
      {Str(u"inf"), VT_R8, kMismatch},
      {Str(u"True"), VT_BOOL, "true"},
      {Str(u"false"), VT_BOOL, "false"},
      {Str(u"0"), VT_BOOL, "false"},
      {Str(u"yes"), VT_BOOL, kMismatch},
      {I4(-42), VT_BSTR, "'-42'"},
      {UI8(18446744073709551615ull), VT_BSTR, "'18446744073709551615'"},
      {R8(0.1), VT_BSTR, "'0.1'"},
      {R8(1.5e20), VT_BSTR, "'1.5E+20'"},
      {R8(-0.0), VT_BSTR, "'0'"},
      {R4(0.1f), VT_BSTR, "'0.1'"},
      {Bool(true), VT_BSTR, "'-1'"},
      {Bool(false), VT_BSTR, "'0'"},
      {Bool(true), VT_BSTR, "'True'", VARIANT_ALPHABOOL},
      {Bool(false), VT_BSTR, "'False'", VARIANT_ALPHABOOL},
  });
}

// VT_EMPTY acts as zero, false or empty text, whereas VT_NULL is refused as a number or as text. A
// true boolean becomes 255 as VT_UI1, although the integer -1 overflows there: booleans do not go
// through the integer range check.
TEST(VariantChangeType, EmptyNullAndBooleans) {
  Check({
      {Typed(VT_EMPTY), VT_I4, "0"},
      {Typed(VT_EMPTY), VT_BSTR, "''"},
      {Typed(VT_EMPTY), VT_BOOL, "false"},
      {Typed(VT_EMPTY), VT_NULL, "null"},
      {Typed(VT_NULL), VT_NULL, "null"},
      {Typed(VT_NULL), VT_I4, kMismatch},
      {Typed(VT_NULL), VT_BSTR, kMismatch},
      {I4(5), VT_NULL, kMismatch},
      {I4(5), VT_BOOL, "true"},
      {R8(0.0), VT_BOOL, "false"},
      {I4(0), VT_BOOL, "false"},
      {Bool(true), VT_I4, "-1"},
      {Bool(true), VT_UI1, "255"},
      {Bool(false), VT_UI4, "0"},
  });
}

// Two refusals are kept apart. A by-reference target, VT_VARIANT as a target and an unknown tag on
// either side are bad types; arrays and VT_ERROR are known types that an integer cannot become.
TEST(VariantChangeType, BadTypesAndArguments) {
  Check({
      {I4(1), VT_BYREF | VT_I4, kBadType},
      {I4(1), 0x7FF, kBadType},
      {I4(1), VT_VARIANT, kBadType},
      {Typed(0x7FF), VT_I4, kBadType},
      {I4(1), VT_ARRAY | VT_I4, kMismatch},
      {I4(1), VT_ERROR, kMismatch},
  });
  unique_variant source = I4(1);
  EXPECT_EQ(VariantChangeType(nullptr, source.get(), 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(source.get(), nullptr, 0, VT_I4), E_INVALIDARG);
}

TEST(VariantChangeType, InPlaceAndByReference) {
  unique_variant v = Str(u"123");
  // Source and destination are the same object, so the text must be read before the destination is
  // cleared.
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_UI4), S_OK);  // the BSTR is freed, not leaked
  EXPECT_EQ(v->vt, VT_UI4);
  EXPECT_EQ(v->ulVal, 123u);

  unique_variant failed = Str(u"x");
  EXPECT_EQ(VariantChangeType(failed.get(), failed.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(failed->vt, VT_BSTR) << "a failed conversion leaves the destination as it was";

  LONGLONG value = 77;
  unique_variant ref;
  // A by-reference variant holds only the address, so value has to outlive it.
  ref->vt = VT_BYREF | VT_I8;
  ref->pllVal = &value;
  EXPECT_EQ(Converted(ref, VT_BSTR), "'77'");

  unique_variant inner = R8(2.5);
  unique_variant refVariant;
  refVariant->vt = VT_BYREF | VT_VARIANT;
  // The reference is followed to the inner 2.5, which then rounds to the even 2. inner is declared
  // first and so is destroyed after the variant that points to it.
  refVariant->pvarVal = inner.get();
  EXPECT_EQ(Converted(refVariant, VT_I4), "2");
}

TEST(VariantChangeType, InterfacesAreQueriedAndCounted) {
  qxtest::CountingObject object;
  {
    unique_variant unknown;
    unknown->vt = VT_UNKNOWN;
    unknown->punkVal = object.unknown();
    // Gives the variant a reference of its own to release. The conversion to VT_DISPATCH adds
    // another, hence the count of two.
    object.AddRef();
    unique_variant dispatch;
    ASSERT_EQ(VariantChangeType(dispatch.get(), unknown.get(), 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(object.refs(), 2u);
    EXPECT_EQ(Converted(unknown, VT_I4), kMismatch);
  }
  // Both variants are gone by now. A count of zero shows that each reference was released once and
  // that the refused integer conversion left none behind.
  EXPECT_EQ(object.refs(), 0u);
  qxtest::CountingObject plain(false);
  unique_variant unknown;
  unknown->vt = VT_UNKNOWN;
  unknown->punkVal = plain.unknown();
  plain.AddRef();
  EXPECT_EQ(Converted(unknown, VT_DISPATCH), kMismatch);
  // The failed query must not leave a reference behind, so only the one taken by hand remains.
  EXPECT_EQ(plain.refs(), 1u);
}

struct CompareCase {
  const WCHAR* left;
  const WCHAR* right;
  ULONG flags;
  // An HRESULT because VarBstrCmp returns its answer that way: VARCMP_LT, VARCMP_EQ and VARCMP_GT
  // are 0, 1 and 2, all success codes.
  HRESULT expected;
};

TEST(VarBstrCmp, ReturnsVarcmpResults) {
  // Differences are weighed in levels: base letters first, then accents, then case. An accented e
  // therefore sorts after e but still before f, and each NORM_IGNORE flag takes one kind of
  // difference out of the comparison.
  const CompareCase cases[] = {
      {u"C:", u"C:", 0, VARCMP_EQ},
      {u"C:", u"c:", 0, VARCMP_GT},  // case is the last level: lower before upper
      {u"C:", u"c:", NORM_IGNORECASE, VARCMP_EQ},
      {u"a", u"B", 0, VARCMP_LT},  // linguistic, not code-unit, order
      {u"B", u"a", NORM_IGNORECASE, VARCMP_GT},
      {u"abc", u"abd", 0, VARCMP_LT},
      {u"ab", u"abc", 0, VARCMP_LT},
      {u"", u"", 0, VARCMP_EQ},
      {u"_x", u"1", 0, VARCMP_LT},  // symbols before digits before letters
      {u"9", u"a", 0, VARCMP_LT},
      {u"e", u"\u00E9", 0, VARCMP_LT},
      {u"\u00E9", u"f", 0, VARCMP_LT},
      {u"\u00C9", u"\u00E9", NORM_IGNORECASE, VARCMP_EQ},
      {u"\u00E9", u"e", NORM_IGNORENONSPACE, VARCMP_EQ},
      {u"a-b", u"ab", NORM_IGNORESYMBOLS, VARCMP_EQ},
  };
  for (const auto& c : cases) {
    // Real BSTRs are needed because the comparison takes the length stored with the string, which
    // a plain literal does not have.
    unique_bstr left(SysAllocString(c.left));
    unique_bstr right(SysAllocString(c.right));
    EXPECT_EQ(VarBstrCmp(left.get(), right.get(), LOCALE_USER_DEFAULT, c.flags), c.expected)
        << platform::ToUtf8(c.left) << " vs " << platform::ToUtf8(c.right) << " flags " << c.flags;
  }
}

TEST(VarBstrCmp, ComparesTheFullLengthAndNullAsEmpty) {
  // Four units, counting the null in the middle. A comparison that stopped at the null would call
  // this equal to ab; the full length makes ab the lesser.
  unique_bstr withNull(SysAllocStringLen(u"ab\0c", 4));
  unique_bstr prefix(SysAllocString(u"ab"));
  EXPECT_EQ(VarBstrCmp(prefix.get(), withNull.get(), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  unique_bstr empty(SysAllocString(u""));
  EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, prefix.get(), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(prefix.get(), nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  // Both arguments are the same string, so the error shows that the flags are checked even where
  // the answer would be plain.
  EXPECT_EQ(VarBstrCmp(prefix.get(), prefix.get(), LOCALE_USER_DEFAULT, 0x40000000), E_INVALIDARG);
}

TEST(CompareStringW, ResultsAreOneAboveVarcmpAndLengthsAreHonoured) {
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"abc", -1, u"abd", -1), CSTR_LESS_THAN);
  // Only the first two units of each side count, so the differing third letter is never reached.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"abc", 2, u"abd", 2), CSTR_EQUAL);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"X", -1, u"x", -1), CSTR_EQUAL);
  // Cleared once for both failures: the second call has to replace the first error code with its
  // own.
  SetLastError(0);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, -1, u"x", -1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0x40000000, u"x", -1, u"x", -1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(ThreadLocale, IsPerThread) {
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  ASSERT_TRUE(SetThreadLocale(0x0407));
  LCID other = 0;
  // A new thread must start from the default and not inherit its creator's locale. Joining before
  // the read makes the write to other complete and visible.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, 0x0409u);
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  EXPECT_FALSE(SetThreadLocale(LOCALE_NEUTRAL));
  // Puts the default back for later tests on this thread. The read below shows that the symbolic
  // constant is resolved to a concrete identifier.
  ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

}  // namespace
