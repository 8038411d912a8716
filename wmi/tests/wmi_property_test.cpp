// The typed readers and writers against a fake class object, so every VARIANT form can be
// fed in and every VARIANT written can be inspected.
#include "wmi/wmi_property.h"

#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/case_name.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace {

using ::testing::_;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::NotNull;
using ::testing::Return;
using wmitest::MockWbemClassObject;
using wmitest::ReturnVariant;
using wmitest::WideStrEq;

// A VARIANT built by the test, cleared at the end.
struct Value {
  unique_variant v;
  Value() = default;
  // Declaring the move constructor removes the implicit copy, so a VARIANT has one owner and its
  // BSTR or array is not freed twice. The factories below return Value by value and rely on this.
  Value(Value&& other) noexcept : v(std::move(other.v)) {}
};

// The tag is set first, then fill stores the payload. The two must agree, because clearing the
// VARIANT later uses vt to decide what to free. fill runs before Make returns, so its lambda may
// capture the caller's locals by reference.
Value Make(VARTYPE vt, const std::function<void(VARIANT&)>& fill) {
  Value value;
  value.v->vt = vt;
  fill(*value.v.get());
  return value;
}
// The cast is needed because CHAR is plain char, whose signedness depends on the platform. The
// writer test casts back to signed char for the same reason.
Value I1(signed char x) { return Make(VT_I1, [=](VARIANT& v) { v.cVal = static_cast<CHAR>(x); }); }
Value I2(SHORT x) { return Make(VT_I2, [=](VARIANT& v) { v.iVal = x; }); }
Value UI1(BYTE x) { return Make(VT_UI1, [=](VARIANT& v) { v.bVal = x; }); }
Value UI2(USHORT x) { return Make(VT_UI2, [=](VARIANT& v) { v.uiVal = x; }); }
Value I4(LONG x) { return Make(VT_I4, [=](VARIANT& v) { v.lVal = x; }); }
Value UI4(ULONG x) { return Make(VT_UI4, [=](VARIANT& v) { v.ulVal = x; }); }
Value Int(INT x) { return Make(VT_INT, [=](VARIANT& v) { v.intVal = x; }); }
Value UInt(UINT x) { return Make(VT_UINT, [=](VARIANT& v) { v.uintVal = x; }); }
Value I8(LONGLONG x) { return Make(VT_I8, [=](VARIANT& v) { v.llVal = x; }); }
Value UI8(ULONGLONG x) { return Make(VT_UI8, [=](VARIANT& v) { v.ullVal = x; }); }
Value Bool(VARIANT_BOOL x) { return Make(VT_BOOL, [=](VARIANT& v) { v.boolVal = x; }); }
Value Null() { return Make(VT_NULL, [](VARIANT&) {}); }
Value Empty() { return Make(VT_EMPTY, [](VARIANT&) {}); }
Value R8(double x) { return Make(VT_R8, [=](VARIANT& v) { v.dblVal = x; }); }
Value Bstr(const CWideString& text) {
  // The explicit length keeps embedded null characters, which SysAllocString would stop at. The
  // VARIANT becomes the owner of the new BSTR.
  return Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); });
}
// By convention a null BSTR means an empty string, so this is a valid VT_BSTR value and differs
// from VT_NULL.
Value NullBstr() { return Make(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }); }
// Builds a one-dimensional array of BSTRs whose first index is lower. With two items and lower 5
// the valid indexes are 5 and 6. A null item is stored as a null BSTR.
Value BstrArray(const std::vector<const WCHAR*>& items, LONG lower = 0) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(items.size()), lower};
  SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 1, &bound);
  for (size_t i = 0; i < items.size(); ++i) {
    LONG index = lower + static_cast<LONG>(i);
    // SafeArrayPutElement stores its own copy of the string, so the local BSTR is still ours and
    // is freed at the end of each pass.
    unique_bstr element(items[i] ? SysAllocString(items[i]) : nullptr);
    EXPECT_EQ(SafeArrayPutElement(psa, &index, element.get()), S_OK);
  }
  // The array now belongs to the VARIANT, which destroys it when it is cleared.
  return Make(VT_ARRAY | VT_BSTR, [=](VARIANT& v) { v.parray = psa; });
}

class PropertyTest : public ::testing::Test {
 protected:
  // Get of `name` (flags 0, no CIM type, no flavour) answers with `value`.
  void Serve(const Value& value, HRESULT hr = WBEM_S_NO_ERROR) {
    // The action holds its own copy of the value, so the Value may be destroyed afterwards. gMock
    // tries the newest matching expectation first, so calling Serve again in a loop replaces the
    // earlier answer. A Get with other arguments fails the test, even on a NiceMock.
    EXPECT_CALL(mObject, Get(WideStrEq(TEXT("Prop")), 0, NotNull(), IsNull(), IsNull()))
        .WillRepeatedly(ReturnVariant(*value.v.get(), hr));
  }
  void ServeFailure(HRESULT hr) {
    // Matches any name and arguments, so it also overrides an earlier Serve. The out-arguments are
    // not written.
    EXPECT_CALL(mObject, Get(_, _, _, _, _)).WillRepeatedly(Return(hr));
  }
  // Runs after the body of each test, while mObject still exists, and so checks for leaked
  // references in the failure paths too.
  void TearDown() override { EXPECT_EQ(mObject.ExtraRefs(), 0); }

  // Declared first so that it is destroyed last: COM stays initialised until the mock, and any
  // VARIANT held by a derived fixture, is gone.
  wmitest::ScopedComInit mCom;
  NiceMock<MockWbemClassObject> mObject;
};

// ---- 32-bit readers: the VARIANT forms accepted and how they extend.

struct Integer32Case {
  const char* name;
  // A factory and not a Value, because gtest copies its parameters and a Value can only be moved.
  std::function<Value()> value;
  HRESULT expected;
  // One pattern serves both readers, and the signed result is the same bits reinterpreted. For
  // I2(-1) it is 0xFFFFFFFF: 4294967295 unsigned, -1 signed.
  UINT32 bits;  // when expected succeeds
};

// PropertyTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Integer32ReaderTest : public PropertyTest, public ::testing::WithParamInterface<Integer32Case> {};

TEST_P(Integer32ReaderTest, UnsignedAndSignedReadTheSameBits) {
  const Integer32Case& c = GetParam();
  Value value = c.value();
  Serve(value);
  // The two start patterns differ from each other and from every expected value in the table, so a
  // reader that writes its output on failure, or does not write it on success, is noticed.
  UINT32 u = 0xA5A5A5A5;
  INT32 s = 0x5A5A5A5A;
  EXPECT_EQ(GetUInt32Property(&mObject, TEXT("Prop"), u), c.expected);
  EXPECT_EQ(GetSInt32Property(&mObject, TEXT("Prop"), s), c.expected);
  if (SUCCEEDED(c.expected)) {
    EXPECT_EQ(u, c.bits);
    EXPECT_EQ(s, static_cast<INT32>(c.bits));
  } else {
    EXPECT_EQ(u, 0xA5A5A5A5u) << "output must stay untouched";
    EXPECT_EQ(s, 0x5A5A5A5A) << "output must stay untouched";
  }
}

// Signed forms are sign-extended and unsigned ones zero-extended: I1(-1) gives 0xFFFFFFFF, while
// UI1(200) stays 200 and does not become 0xFFFFFFC8. 64-bit, text, boolean and floating-point
// values are refused even when they would fit, with no conversion attempted.
INSTANTIATE_TEST_SUITE_P(
    Forms, Integer32ReaderTest,
    ::testing::Values(Integer32Case{"I1Negative", [] { return I1(-1); }, WBEM_S_NO_ERROR, 0xFFFFFFFFu},
                      Integer32Case{"I2Negative", [] { return I2(-1); }, WBEM_S_NO_ERROR, 4294967295u},
                      Integer32Case{"I2Positive", [] { return I2(32767); }, WBEM_S_NO_ERROR, 32767u},
                      Integer32Case{"UI1High", [] { return UI1(200); }, WBEM_S_NO_ERROR, 200u},
                      Integer32Case{"UI2High", [] { return UI2(65535); }, WBEM_S_NO_ERROR, 65535u},
                      Integer32Case{"I4Negative", [] { return I4(-5); }, WBEM_S_NO_ERROR, 0xFFFFFFFBu},
                      Integer32Case{"UI4High", [] { return UI4(0x80000001u); }, WBEM_S_NO_ERROR, 0x80000001u},
                      Integer32Case{"Int", [] { return Int(-2); }, WBEM_S_NO_ERROR, 0xFFFFFFFEu},
                      Integer32Case{"UInt", [] { return UInt(7); }, WBEM_S_NO_ERROR, 7u},
                      Integer32Case{"NullValue", [] { return Null(); }, WBEM_E_FAILED, 0},
                      Integer32Case{"EmptyValue", [] { return Empty(); }, WBEM_E_FAILED, 0},
                      Integer32Case{"I8", [] { return I8(1); }, WBEM_E_FAILED, 0},
                      Integer32Case{"UI8", [] { return UI8(1); }, WBEM_E_FAILED, 0},
                      Integer32Case{"BstrOfDigits", [] { return Bstr(TEXT("42")); }, WBEM_E_FAILED, 0},
                      Integer32Case{"Bool", [] { return Bool(VARIANT_TRUE); }, WBEM_E_FAILED, 0},
                      Integer32Case{"Real", [] { return R8(1.0); }, WBEM_E_FAILED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// These readers pass on the exact code of Get, so a caller can tell a missing property from one of
// the wrong type, which gives WBEM_E_FAILED. The narrow readers do not keep that distinction.
TEST_F(PropertyTest, ReaderReturnsTheFailureOfGetAndLeavesTheOutputAlone) {
  ServeFailure(WBEM_E_NOT_FOUND);
  UINT32 u = 17;
  CWideString text = TEXT("kept");
  bool flag = true;
  EXPECT_EQ(GetUInt32Property(&mObject, TEXT("Missing"), u), WBEM_E_NOT_FOUND);
  EXPECT_EQ(GetStringProperty(&mObject, TEXT("Missing"), text), WBEM_E_NOT_FOUND);
  EXPECT_EQ(GetBoolProperty(&mObject, TEXT("Missing"), flag), WBEM_E_NOT_FOUND);
  EXPECT_EQ(u, 17u);
  EXPECT_EQ(text, TEXT("kept"));
  EXPECT_TRUE(flag);
}

TEST_F(PropertyTest, ReaderHoldsItsOwnReferenceDuringTheCall) {
  LONG refsDuringGet = 0;
  // The count is sampled inside Get, the one moment when the reader's reference must be held.
  // TearDown then checks that it was given back.
  EXPECT_CALL(mObject, Get(_, _, _, _, _)).WillOnce([&](auto, auto, VARIANT* pVal, auto, auto) -> HRESULT {
    refsDuringGet = mObject.ExtraRefs();
    pVal->vt = VT_I4;
    pVal->lVal = 1;
    return WBEM_S_NO_ERROR;
  });
  UINT32 u = 0;
  EXPECT_EQ(GetUInt32Property(&mObject, TEXT("Prop"), u), WBEM_S_NO_ERROR);
  EXPECT_EQ(refsDuringGet, 1);
}

// No answer is set up for Get, and an unconfigured call on the NiceMock would return 0, so the
// expected code has to come from the argument checks themselves.
TEST_F(PropertyTest, NullObjectOrNameIsInvalid) {
  UINT32 u = 0;
  EXPECT_EQ(GetUInt32Property(nullptr, TEXT("Prop"), u), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(GetUInt32Property(&mObject, nullptr, u), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(PutUInt32Property(nullptr, TEXT("Prop"), 1), WBEM_E_INVALID_PARAMETER);
}

// ---- Narrowing readers.

TEST_F(PropertyTest, NarrowReadersKeepTheLowBits) {
  // Values too large for the output are truncated, not rejected: 0x12345678 gives 0x5678 in 16
  // bits and 0x78 in 8.
  Value value = I4(0x12345678);
  Serve(value);
  UINT16 u16 = 0;
  UINT8 u8 = 0;
  EXPECT_EQ(GetUInt16Property(&mObject, TEXT("Prop"), u16), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt8Property(&mObject, TEXT("Prop"), u8), WBEM_S_NO_ERROR);
  EXPECT_EQ(u16, 0x5678);
  EXPECT_EQ(u8, 0x78);
}

TEST_F(PropertyTest, SignedNarrowReadersKeepTheSign) {
  // Widened to 32 bits, -2 is 0xFFFFFFFE; its low 16 bits 0xFFFE and low 8 bits 0xFE are both
  // still -2.
  Value value = I2(-2);
  Serve(value);
  INT16 s16 = 0;
  INT8 s8 = 0;
  EXPECT_EQ(GetSInt16Property(&mObject, TEXT("Prop"), s16), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetSInt8Property(&mObject, TEXT("Prop"), s8), WBEM_S_NO_ERROR);
  EXPECT_EQ(s16, -2);
  EXPECT_EQ(s8, -2);
}

// Unlike the 32-bit readers, these turn WBEM_E_NOT_FOUND from Get into WBEM_E_FAILED. The output
// is still left alone.
TEST_F(PropertyTest, NarrowReadersReportEveryFailureAsFailed) {
  ServeFailure(WBEM_E_NOT_FOUND);
  UINT16 u16 = 9;
  INT8 s8 = 9;
  EXPECT_EQ(GetUInt16Property(&mObject, TEXT("Prop"), u16), WBEM_E_FAILED);
  EXPECT_EQ(GetSInt8Property(&mObject, TEXT("Prop"), s8), WBEM_E_FAILED);
  EXPECT_EQ(u16, 9);
  EXPECT_EQ(s8, 9);
}

// ---- Strings, 64-bit text, booleans.

TEST_F(PropertyTest, StringReaderCopiesTheWholeBstr) {
  // The length 3 is given explicitly, since a plain C string would end after "a". The reader must
  // therefore take the length from the BSTR and not search for a terminator.
  CWideString withNull(TEXT("a\0b"), 3);
  Value value = Bstr(withNull);
  Serve(value);
  CWideString text;
  EXPECT_EQ(GetStringProperty(&mObject, TEXT("Prop"), text), WBEM_S_NO_ERROR);
  EXPECT_EQ(text, withNull);
}

TEST_F(PropertyTest, NullBstrReadsAsEmpty) {
  Value value = NullBstr();
  Serve(value);
  // Starting from "old" shows that a null BSTR is a success that overwrites the output, not a
  // refusal that keeps it.
  CWideString text = TEXT("old");
  EXPECT_EQ(GetStringProperty(&mObject, TEXT("Prop"), text), WBEM_S_NO_ERROR);
  EXPECT_EQ(text, CWideString());
}

TEST_F(PropertyTest, StringReaderRefusesOtherTypes) {
  for (auto make : {Null, Empty}) {
    Value value = make();
    Serve(value);
    CWideString text = TEXT("kept");
    EXPECT_EQ(GetStringProperty(&mObject, TEXT("Prop"), text), WBEM_E_FAILED);
    EXPECT_EQ(text, TEXT("kept"));
  }
  // A number is not converted to the text "42".
  Value number = I4(42);
  Serve(number);
  CWideString text = TEXT("kept");
  EXPECT_EQ(GetStringProperty(&mObject, TEXT("Prop"), text), WBEM_E_FAILED);
  EXPECT_EQ(text, TEXT("kept"));
}

// The same text read by both 64-bit readers. signedValue is unsignedValue with its bits
// reinterpreted, as in 18446744073709551615 and -1.
struct Decimal64Case {
  const WCHAR* text;
  UINT64 unsignedValue;
  INT64 signedValue;
};

class Decimal64ReaderTest : public PropertyTest, public ::testing::WithParamInterface<Decimal64Case> {};

TEST_P(Decimal64ReaderTest, ReadsDecimalText) {
  Value value = Bstr(GetParam().text);
  Serve(value);
  // No case expects 1, so the zero results prove that the output was written and not just left as
  // it was.
  UINT64 u = 1;
  INT64 s = 1;
  EXPECT_EQ(GetUInt64Property(&mObject, TEXT("Prop"), u), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetSInt64Property(&mObject, TEXT("Prop"), s), WBEM_S_NO_ERROR);
  EXPECT_EQ(u, GetParam().unsignedValue);
  EXPECT_EQ(s, GetParam().signedValue);
}

// Leading blanks and a sign are accepted, and parsing stops at the first character that is not a
// digit, so "+12abc" is 12. Text without digits is a success with value 0, not an error. A minus
// sign wraps in the unsigned reader: -5 becomes 2^64 - 5.
INSTANTIATE_TEST_SUITE_P(
    Texts, Decimal64ReaderTest,
    ::testing::Values(Decimal64Case{TEXT("18446744073709551615"), 18446744073709551615ull, -1},
                      Decimal64Case{TEXT("  -5"), 18446744073709551611ull, -5},
                      Decimal64Case{TEXT("+12abc"), 12, 12},
                      Decimal64Case{TEXT("no digits"), 0, 0},
                      Decimal64Case{TEXT(""), 0, 0},
                      Decimal64Case{TEXT("9223372036854775808"), 9223372036854775808ull,
                                    std::numeric_limits<INT64>::min()}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.text); });

// The 64-bit readers accept the opposite of the 32-bit ones: an integer VARIANT is refused here,
// although 5 would fit.
TEST_F(PropertyTest, Decimal64ReaderNeedsText) {
  Value value = I4(5);
  Serve(value);
  UINT64 u = 3;
  EXPECT_EQ(GetUInt64Property(&mObject, TEXT("Prop"), u), WBEM_E_FAILED);
  EXPECT_EQ(u, 3u);
}

TEST_F(PropertyTest, BoolReaderTakesAnyNonzeroAsTrue) {
  struct {
    VARIANT_BOOL raw;
    bool expected;
  } cases[] = {{VARIANT_TRUE, true}, {1, true}, {VARIANT_FALSE, false}};
  for (const auto& c : cases) {
    Value value = Bool(c.raw);
    Serve(value);
    // Starts as the opposite of the expected value, so the check passes only if the reader writes
    // it. The raw value 1 matters because VARIANT_TRUE is -1, and comparing with that constant
    // would read 1 as false.
    bool flag = !c.expected;
    EXPECT_EQ(GetBoolProperty(&mObject, TEXT("Prop"), flag), WBEM_S_NO_ERROR);
    EXPECT_EQ(flag, c.expected) << c.raw;
  }
  Value number = I4(1);
  Serve(number);
  bool flag = false;
  EXPECT_EQ(GetBoolProperty(&mObject, TEXT("Prop"), flag), WBEM_E_FAILED);
  EXPECT_FALSE(flag);
}

// ---- String arrays.

TEST_F(PropertyTest, StringArrayReaderAppendsElementsInOrder) {
  // The null element must come back as an empty string in its own place, so that later elements
  // keep their positions. The old entry "stale" must be gone: the result replaces the list.
  Value value = BstrArray({TEXT("one"), nullptr, TEXT("three")});
  Serve(value);
  CWideStringList list{TEXT("stale")};
  EXPECT_EQ(GetStringArrayProperty(&mObject, TEXT("Prop"), list), WBEM_S_NO_ERROR);
  EXPECT_EQ(list, (CWideStringList{TEXT("one"), TEXT(""), TEXT("three")}));
}

TEST_F(PropertyTest, StringArrayReaderHonoursTheLowerBound) {
  // The elements sit at indexes 5 and 6, so a reader that counted from 0 would miss them.
  Value value = BstrArray({TEXT("x"), TEXT("y")}, 5);
  Serve(value);
  CWideStringList list;
  EXPECT_EQ(GetStringArrayProperty(&mObject, TEXT("Prop"), list), WBEM_S_NO_ERROR);
  EXPECT_EQ(list, (CWideStringList{TEXT("x"), TEXT("y")}));
}

// Here the output does not survive a failure, unlike with the scalar and string readers: the list
// ends up empty whatever went wrong.
TEST_F(PropertyTest, StringArrayReaderFailsButStillEmptiesTheList) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  Value twoDimensions = Make(VT_ARRAY | VT_BSTR, [&](VARIANT& v) { v.parray = SafeArrayCreate(VT_BSTR, 2, bounds); });
  Value integers = Make(VT_ARRAY | VT_I4, [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_I4, 0, 2); });
  // Integers in a VARIANT that says BSTRs: no element is taken for a string.
  Value misdescribed = Make(VT_ARRAY | VT_BSTR, [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_I4, 0, 2); });
  Value null = Null();
  Value text = Bstr(TEXT("one"));
  for (const Value* value : {&twoDimensions, &integers, &misdescribed, &null, &text}) {
    Serve(*value);
    CWideStringList list{TEXT("stale")};
    EXPECT_EQ(GetStringArrayProperty(&mObject, TEXT("Prop"), list), WBEM_E_FAILED);
    EXPECT_TRUE(list.empty());
  }
  // The code of Get is not passed on either; WBEM_E_NOT_FOUND is reported as WBEM_E_FAILED.
  ServeFailure(WBEM_E_NOT_FOUND);
  CWideStringList list{TEXT("stale")};
  EXPECT_EQ(GetStringArrayProperty(&mObject, TEXT("Prop"), list), WBEM_E_FAILED);
  EXPECT_TRUE(list.empty());
}

// ---- Writers: the VARIANT handed to Put.

class WriterTest : public PropertyTest {
 protected:
  // Captures the VARIANT of the next Put (flags 0, CIM type 0) and answers `hr`.
  void Capture(HRESULT hr = WBEM_S_NO_ERROR) {
    // WillOnce allows exactly one Put, so Capture must be called again before each write; a second
    // Put on the same expectation fails the test.
    EXPECT_CALL(mObject, Put(WideStrEq(TEXT("Prop")), 0, NotNull(), 0)).WillOnce([this, hr](auto, auto, VARIANT* v, auto) -> HRESULT {
      // Copied during the call, because the writer's VARIANT need not outlive it and the tests
      // inspect the value afterwards.
      EXPECT_EQ(mWritten.copy_from(v), S_OK);
      return hr;
    });
  }
  // Takes the length from the BSTR so that embedded nulls show up in comparisons.
  CWideString WrittenText() {
    EXPECT_EQ(mWritten->vt, VT_BSTR);
    return CWideString(mWritten->bstrVal, SysStringLen(mWritten->bstrVal));
  }
  unique_variant mWritten;
};

// 16-bit and 32-bit integers all travel as VT_I4, and only the 8-bit ones have tags of their own.
// A uint16 of 65535 stays positive, whereas the uint32 0xFFFFFFFF appears as -1 because lVal is
// signed; the 32-bit reader turns it back into the same bits.
TEST_F(WriterTest, IntegersAreWrittenInWmiForms) {
  Capture();
  EXPECT_EQ(PutUInt16Property(&mObject, TEXT("Prop"), 65535), WBEM_S_NO_ERROR);
  EXPECT_EQ(mWritten->vt, VT_I4);
  EXPECT_EQ(mWritten->lVal, 65535);

  Capture();
  PutSInt16Property(&mObject, TEXT("Prop"), -1);
  EXPECT_EQ(mWritten->vt, VT_I4);
  EXPECT_EQ(mWritten->lVal, -1);

  Capture();
  PutUInt32Property(&mObject, TEXT("Prop"), 0xFFFFFFFFu);
  EXPECT_EQ(mWritten->vt, VT_I4);
  EXPECT_EQ(mWritten->lVal, -1);

  Capture();
  PutSInt32Property(&mObject, TEXT("Prop"), -7);
  EXPECT_EQ(mWritten->vt, VT_I4);
  EXPECT_EQ(mWritten->lVal, -7);

  Capture();
  PutUInt8Property(&mObject, TEXT("Prop"), 255);
  EXPECT_EQ(mWritten->vt, VT_UI1);
  EXPECT_EQ(mWritten->bVal, 255);

  Capture();
  PutSInt8Property(&mObject, TEXT("Prop"), -1);
  EXPECT_EQ(mWritten->vt, VT_I1);
  EXPECT_EQ(static_cast<signed char>(mWritten->cVal), -1);
}

// The extremes are the risky values: the INT64 minimum has no positive counterpart, so a formatter
// cannot simply negate it. Zero must still give one digit and not an empty string.
TEST_F(WriterTest, SixtyFourBitValuesAreWrittenAsDecimalText) {
  Capture();
  PutUInt64Property(&mObject, TEXT("Prop"), std::numeric_limits<UINT64>::max());
  EXPECT_EQ(WrittenText(), TEXT("18446744073709551615"));
  Capture();
  PutSInt64Property(&mObject, TEXT("Prop"), std::numeric_limits<INT64>::min());
  EXPECT_EQ(WrittenText(), TEXT("-9223372036854775808"));
  Capture();
  PutSInt64Property(&mObject, TEXT("Prop"), 0);
  EXPECT_EQ(WrittenText(), TEXT("0"));
}

TEST_F(WriterTest, BoolsAndStrings) {
  Capture();
  PutBoolProperty(&mObject, TEXT("Prop"), true);
  EXPECT_EQ(mWritten->vt, VT_BOOL);
  // The writer must store VARIANT_TRUE (-1) and not a plain 1, although the reader would accept
  // both.
  EXPECT_EQ(mWritten->boolVal, VARIANT_TRUE);
  Capture();
  PutBoolProperty(&mObject, TEXT("Prop"), false);
  EXPECT_EQ(mWritten->boolVal, VARIANT_FALSE);

  Capture();
  PutStringProperty(&mObject, TEXT("Prop"), TEXT("C:"));
  EXPECT_EQ(WrittenText(), TEXT("C:"));
  Capture();
  PutStringProperty(&mObject, TEXT("Prop"), CWideString(TEXT("a\0b"), 3));
  EXPECT_EQ(WrittenText(), CWideString(TEXT("a\0b"), 3));
  // The cast selects the pointer overload. The expectations above are used up, so the writer must
  // return before it reaches Put, or the test fails.
  EXPECT_EQ(PutStringProperty(&mObject, TEXT("Prop"), static_cast<LPCWSTR>(nullptr)), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WriterTest, StringArraysAreZeroBasedVectors) {
  Capture();
  EXPECT_EQ(PutStringArrayProperty(&mObject, TEXT("Prop"), {TEXT("a"), TEXT(""), TEXT("c")}), WBEM_S_NO_ERROR);
  // A fatal check, because the lines below use parray as an array, which is meaningless under
  // another tag.
  ASSERT_EQ(mWritten->vt, VT_ARRAY | VT_BSTR);
  SAFEARRAY* psa = mWritten->parray;
  ASSERT_EQ(SafeArrayGetDim(psa), 1u);
  LONG lower = -1, upper = -1;
  SafeArrayGetLBound(psa, 1, &lower);
  SafeArrayGetUBound(psa, 1, &upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 2);
  CWideStringList read;
  for (LONG i = lower; i <= upper; ++i) {
    unique_bstr element;
    // SafeArrayGetElement returns a copy, which element frees at the end of each pass.
    ASSERT_EQ(SafeArrayGetElement(psa, &i, element.put()), S_OK);
    read.emplace_back(element.get() ? element.get() : TEXT(""));
  }
  EXPECT_EQ(read, (CWideStringList{TEXT("a"), TEXT(""), TEXT("c")}));

  Capture();
  // An empty list is still written as an array and not as VT_NULL. Its bounds are 0 and -1, which
  // makes upper - lower + 1 = 0 elements.
  EXPECT_EQ(PutStringArrayProperty(&mObject, TEXT("Prop"), {}), WBEM_S_NO_ERROR);
  ASSERT_EQ(mWritten->vt, VT_ARRAY | VT_BSTR);
  SafeArrayGetLBound(mWritten->parray, 1, &lower);
  SafeArrayGetUBound(mWritten->parray, 1, &upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, -1);
}

// A failure of Put reaches the caller unchanged from both the string and the integer writer.
TEST_F(WriterTest, WritersReturnTheResultOfPut) {
  Capture(WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(PutStringProperty(&mObject, TEXT("Prop"), TEXT("x")), WBEM_E_TYPE_MISMATCH);
  Capture(WBEM_E_NOT_FOUND);
  EXPECT_EQ(PutUInt32Property(&mObject, TEXT("Prop"), 1), WBEM_E_NOT_FOUND);
}

}  // namespace
