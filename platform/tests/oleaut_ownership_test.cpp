// BSTR, VARIANT and SAFEARRAY ownership: copies are deep, references are balanced, and bad
// input gets the documented error. Run under ASan for leaks and double frees.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <holders.h>
#include <windows.h>

#include "support/counting_object.h"

namespace {

using qxtest::CountingObject;

TEST(Bstr, CarriesItsLengthAndEmbeddedNulls) {
  unique_bstr b(SysAllocStringLen(u"a\0b", 3));
  ASSERT_TRUE(b);
  EXPECT_EQ(SysStringLen(b.get()), 3u);
  // Three UTF-16 units take 2 bytes each, so 6; the embedded null counts like any other character.
  EXPECT_EQ(SysStringByteLen(b.get()), 6u);
  UINT32 prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(b.get()) - 4, 4);
  EXPECT_EQ(prefix, 6u) << "the 4 bytes before the text hold the byte length";
  EXPECT_EQ(b.get()[3], 0) << "a null always follows";

  // An odd byte count is kept as it is, while the character length rounds down: 3 / 2 = 1. The
  // comparison covers the three bytes and two null bytes after them.
  unique_bstr odd(SysAllocStringByteLen("abc", 3));
  EXPECT_EQ(SysStringByteLen(odd.get()), 3u);
  EXPECT_EQ(SysStringLen(odd.get()), 1u);
  EXPECT_EQ(std::memcmp(odd.get(), "abc\0\0", 5), 0);
}

TEST(Bstr, NullIsTheEmptyString) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  // An empty source allocates a real BSTR of length 0, unlike a null source, yet the comparison
  // below treats both as equal.
  unique_bstr empty(SysAllocString(u""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(SysStringLen(empty.get()), 0u);
  EXPECT_EQ(VarBstrCmp(nullptr, empty.get(), LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
}

TEST(Bstr, ReallocationCopiesBeforeFreeing) {
  BSTR b = SysAllocString(u"hello world");
  // The source lies inside the string being replaced.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(std::u16string(b), u"world");
  // With a null source the length alone applies, so "world" is cut to its first 3 characters.
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 3));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"wor") << "NULL keeps the old contents";
  ASSERT_TRUE(SysReAllocStringLen(&b, u"xy", 2));
  EXPECT_EQ(SysStringLen(b), 2u);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  SysFreeString(b);
}

TEST(Variant, ClearFreesWhatTheVariantOwns) {
  CountingObject object;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = object.unknown();
  // The object's count starts at zero and this is the reference the variant owns. VariantClear
  // must bring it back to zero.
  object.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(object.refs(), 0u);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"owned");
  EXPECT_EQ(VariantClear(&v), S_OK);  // ASan reports a leak otherwise

  // By reference: owns nothing.
  LONG value = 5;
  // The pointer refers to a local variable, so clearing must neither free it nor write through it.
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &value;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(value, 5);

  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  v.vt = 0x7FF;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  v.vt = VT_VARIANT;  // only valid by reference or as an array
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(Variant, CopyIsDeepAndBalancesReferences) {
  CountingObject object;
  {
    unique_variant source;
    source->vt = VT_DISPATCH;
    source->pdispVal = &object;
    object.AddRef();
    unique_variant copy;
    ASSERT_EQ(VariantCopy(copy.get(), source.get()), S_OK);
    // One reference belongs to `source` and one to `copy`. The second copy releases one and takes
    // one, so the count stays at 2; leaving the block drops both.
    EXPECT_EQ(object.refs(), 2u);
    // Copying over a variant releases what it held.
    ASSERT_EQ(VariantCopy(copy.get(), source.get()), S_OK);
    EXPECT_EQ(object.refs(), 2u);
  }
  EXPECT_EQ(object.refs(), 0u);

  unique_variant text;
  text->vt = VT_BSTR;
  text->bstrVal = SysAllocStringLen(u"x\0y", 3);
  unique_variant textCopy;
  ASSERT_EQ(textCopy.copy_from(text.get()), S_OK);
  EXPECT_NE(textCopy->bstrVal, text->bstrVal);
  // A length of 3 shows that the copy goes by the stored length and does not stop at the embedded
  // null.
  EXPECT_EQ(SysStringLen(textCopy->bstrVal), 3u);

  EXPECT_EQ(VariantCopy(nullptr, text.get()), E_INVALIDARG);
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_ILLEGAL;
  EXPECT_EQ(VariantCopy(textCopy.get(), &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(textCopy->vt, VT_BSTR) << "a refused copy leaves the destination alone";
}

TEST(Variant, ClearRefusesALockedArray) {
  unique_variant v;
  v->vt = VT_ARRAY | VT_I4;
  v->parray = SafeArrayCreateVector(VT_I4, 0, 2);
  ASSERT_EQ(SafeArrayLock(v->parray), S_OK);
  EXPECT_EQ(VariantClear(v.get()), DISP_E_ARRAYISLOCKED);
  // The tag must survive the refusal, because the variant still owns the array and has to free it
  // later.
  EXPECT_EQ(v->vt, VT_ARRAY | VT_I4);
  // Unlocking has to come before `v` goes out of scope, or its own clear would be refused as well
  // and the array would leak.
  EXPECT_EQ(SafeArrayUnlock(v->parray), S_OK);
}

TEST(SafeArray, VectorBoundsAndDescriptor) {
  // The sizes are those of a 64-bit build: 8 bytes for a pointer and 24 for a VARIANT. The rows
  // include a negative lower bound and an array with no elements.
  struct Case {
    VARTYPE vt;
    LONG lower;
    ULONG count;
    UINT elementSize;
    USHORT feature;
  } cases[] = {
      {VT_BSTR, 0, 3, 8, FADF_BSTR},     {VT_I4, 1, 5, 4, 0},         {VT_UI1, -2, 1, 1, 0},
      {VT_VARIANT, 0, 2, 24, FADF_VARIANT}, {VT_UNKNOWN, 0, 1, 8, FADF_UNKNOWN}, {VT_BOOL, 0, 0, 2, 0},
      {VT_I8, 0, 1, 8, 0},               {VT_R4, 0, 1, 4, 0},         {VT_DISPATCH, 0, 1, 8, FADF_DISPATCH},
  };
  for (const auto& c : cases) {
    unique_safearray a(SafeArrayCreateVector(c.vt, c.lower, c.count));
    ASSERT_TRUE(a) << c.vt;
    EXPECT_EQ(SafeArrayGetDim(a.get()), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(a.get()), c.elementSize) << c.vt;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a.get(), &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    // A row with feature 0 makes no demand on the flags.
    EXPECT_EQ(a.get()->fFeatures & c.feature, c.feature);
    // The starting 99 is no expected bound, so a call that returns S_OK without writing is
    // noticed.
    LONG lower = 99, upper = 99;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, c.lower);
    // The upper bound is inclusive: lower 1 with 5 elements gives 5, lower -2 with 1 gives -2, and
    // lower 0 with none gives -1.
    EXPECT_EQ(upper, c.lower + static_cast<LONG>(c.count) - 1);
    // Dimensions are numbered from 1, so on a vector both 0 and 2 are out of range.
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 0, &lower), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 2, &upper), DISP_E_BADINDEX);
  }
  EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  unique_safearray a(SafeArrayCreateVector(VT_BSTR, 0, 2));
  ASSERT_TRUE(a);
  BSTR fresh = nullptr;
  LONG i = 1;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &i, &fresh), S_OK);
  EXPECT_EQ(fresh, nullptr) << "elements start as NULL BSTRs";

  unique_bstr value(SysAllocString(u"C:"));
  // For a BSTR element the string itself is passed, not its address. The array stores its own
  // copy, so `value` still owns and frees the original.
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, value.get()), S_OK);
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, value.get()), S_OK);  // the old copy is freed
  unique_bstr out;
  // The caller owns the string it gets back, here through `out`.
  ASSERT_EQ(SafeArrayGetElement(a.get(), &i, out.put()), S_OK);
  EXPECT_NE(out.get(), value.get());
  EXPECT_EQ(std::u16string(out.get()), u"C:");

  BSTR* data = nullptr;
  // Access takes a lock, so destroying is refused until the matching unaccess. A second unaccess
  // finds no lock to give back and fails.
  ASSERT_EQ(SafeArrayAccessData(a.get(), reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(std::u16string(data[1]), u"C:");
  EXPECT_EQ(SafeArrayDestroy(a.get()), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(a.get()), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(a.get()), E_UNEXPECTED);
}

TEST(SafeArray, InterfaceElementsBalanceReferences) {
  CountingObject object;
  {
    unique_safearray a(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, object.unknown()), S_OK);
    EXPECT_EQ(object.refs(), 1u);
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, object.unknown()), S_OK);
    EXPECT_EQ(object.refs(), 1u) << "overwriting releases the old element";
    com_ptr<IUnknown> out;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &i, out.put()), S_OK);
    // The array holds one reference and `out` the other.
    EXPECT_EQ(object.refs(), 2u);
    // Dropping back to 1 here means that the 2 after SafeArrayCopy can come from the copied
    // element alone.
    out.reset();
    unique_safearray copy;
    ASSERT_EQ(SafeArrayCopy(a.get(), copy.put()), S_OK);
    EXPECT_EQ(object.refs(), 2u);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, nullptr), S_OK) << "a NULL interface is a valid element";
  }
  EXPECT_EQ(object.refs(), 0u) << "destroying the arrays released every element";
}

TEST(SafeArray, VariantElementsAreDeepCopies) {
  CountingObject object;
  {
    unique_safearray a(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    unique_variant element;
    element->vt = VT_UNKNOWN;
    element->punkVal = object.unknown();
    object.AddRef();
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, element.get()), S_OK);
    // The count is one for `element` and one for the array's copy. Reading into `out` makes it 3,
    // and copying the whole array makes it 4.
    EXPECT_EQ(object.refs(), 2u);
    unique_variant out;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &i, out.get()), S_OK);
    EXPECT_EQ(out->vt, VT_UNKNOWN);
    EXPECT_EQ(object.refs(), 3u);

    unique_variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(u"x");
    i = 1;
    // Slot 1 holds a string variant, so the array copy below has to duplicate a BSTR as well as
    // take an interface reference.
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, text.get()), S_OK);

    // A variant holding the array: VariantCopy copies the array and its elements.
    unique_variant holder;
    holder->vt = VT_ARRAY | VT_VARIANT;
    // Ownership moves to `holder`; with get() instead, both holders would destroy the same array.
    holder->parray = a.release();
    unique_variant holderCopy;
    ASSERT_EQ(VariantCopy(holderCopy.get(), holder.get()), S_OK);
    EXPECT_NE(holderCopy->parray, holder->parray);
    EXPECT_EQ(object.refs(), 4u);
  }
  EXPECT_EQ(object.refs(), 0u);
}

TEST(SafeArray, ScalarElementsAndBadInput) {
  unique_safearray a(SafeArrayCreateVector(VT_I8, 10, 3));
  // The value does not fit in 32 bits, so an element copied at the wrong width would not compare
  // equal.
  LONGLONG value = -9000000000LL;
  LONG i = 12;
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, &value), S_OK);
  LONGLONG out = 0;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &i, &out), S_OK);
  EXPECT_EQ(out, value);

  // Valid indexes are 10 to 12, so 9 and 13 lie just outside. INT32_MIN minus the lower bound
  // overflows 32 bits, so the range check must not rely on that subtraction.
  const LONG badIndexes[] = {9, 13, -1, INT32_MAX, INT32_MIN};
  for (LONG bad : badIndexes) {
    LONG index = bad;
    EXPECT_EQ(SafeArrayPutElement(a.get(), &index, &value), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(SafeArrayGetElement(a.get(), &index, &out), DISP_E_BADINDEX) << bad;
  }
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &value), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(a.get(), nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(a.get(), &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(a.get(), &i, nullptr), E_INVALIDARG);
  LONG bound;
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, nullptr), E_INVALIDARG);
  // Destroying a null array succeeds, unlike the calls above that reject null.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  // The array was never locked, so there is nothing to undo.
  EXPECT_EQ(SafeArrayUnlock(a.get()), E_UNEXPECTED);

  unique_safearray empty(SafeArrayCreateVector(VT_BSTR, 0, 0));
  ASSERT_TRUE(empty);
  LONG upper = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty.get(), 1, &upper), S_OK);
  // With lower bound 0 and no elements the upper bound is 0 + 0 - 1 = -1, which leaves even index
  // 0 out of range.
  EXPECT_EQ(upper, -1);
  LONG zero = 0;
  EXPECT_EQ(SafeArrayGetElement(empty.get(), &zero, &out), DISP_E_BADINDEX);
}

TEST(SafeArray, MultiDimensionalIndexing) {
  // Two rows by three columns; rgIndices[0] is the right-most dimension.
  SAFEARRAYBOUND bounds[] = {{2, 1}, {3, 0}};
  // Each bound is a count followed by a lower bound, so dimension 1 has rows 1 to 2 and dimension
  // 2 has columns 0 to 2.
  unique_safearray a(SafeArrayCreate(VT_I4, 2, bounds));
  ASSERT_TRUE(a);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(a.get(), 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &upper), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(SafeArrayGetUBound(a.get(), 2, &upper), S_OK);
  EXPECT_EQ(upper, 2);
  for (LONG row = 1; row <= 2; ++row) {
    for (LONG column = 0; column <= 2; ++column) {
      // The index array runs opposite to the bounds: column first, then row.
      LONG index[] = {column, row};
      LONG value = row * 10 + column;
      ASSERT_EQ(SafeArrayPutElement(a.get(), index, &value), S_OK);
    }
  }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a.get(), reinterpret_cast<void**>(&data)), S_OK);
  // The index given first varies fastest in memory, so the three columns of row 1 come before
  // those of row 2.
  const LONG expected[] = {10, 11, 12, 20, 21, 22};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), data));
  SafeArrayUnaccessData(a.get());
  // Column 3 is one past the last, while row 1 is valid.
  LONG bad[] = {3, 1};
  LONG value;
  EXPECT_EQ(SafeArrayGetElement(a.get(), bad, &value), DISP_E_BADINDEX);
}

}  // namespace
