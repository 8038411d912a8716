/*
 * Checks how a GUID becomes the identifier text of an indication. MakeIndicationIdentifier takes
 * the source of the GUID as an optional function, so the small functions here can supply a fixed
 * GUID, a nil one, another success code or a failure.
 */
#include <gtest/gtest.h>

#include <utf.h>

#include "alert/alertindication.h"

namespace {

// The leading zeros and the letters A to F show that groups are padded to full width and written
// in upper case.
HRESULT FixedGuid(GUID* guid) {
  *guid = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  return S_OK;
}
HRESULT FixedGuidWithOtherSuccess(GUID* guid) {
  FixedGuid(guid);
  return S_FALSE;
}
HRESULT NilGuid(GUID* guid) {
  *guid = GUID_NULL;
  return S_OK;
}
HRESULT NoGuid(GUID*) { return E_OUTOFMEMORY; }

TEST(IndicationIdentifier, IsTheGuidInUpperCaseRegistryForm) {
  CWideString text;
  EXPECT_EQ(MakeIndicationIdentifier(text, FixedGuid), S_OK);
  EXPECT_EQ(platform::ToUtf8(text), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
}

TEST(IndicationIdentifier, ReturnsTheSuccessOfTheGuidSource) {
  CWideString text;
  EXPECT_EQ(MakeIndicationIdentifier(text, FixedGuidWithOtherSuccess), S_FALSE);
  EXPECT_EQ(platform::ToUtf8(text), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
}

TEST(IndicationIdentifier, ANilGuidSucceedsAndLeavesTheTextAsItWas) {
  CWideString text = u"before";
  // A nil GUID counts as success, so the result alone does not tell a caller that the text was
  // set.
  EXPECT_EQ(MakeIndicationIdentifier(text, NilGuid), S_OK);
  EXPECT_EQ(text, u"before");
}

TEST(IndicationIdentifier, AFailedGuidIsReturnedAndLeavesTheTextAsItWas) {
  CWideString text = u"before";
  EXPECT_EQ(MakeIndicationIdentifier(text, NoGuid), E_OUTOFMEMORY);
  EXPECT_EQ(text, u"before");
}

TEST(IndicationIdentifier, FreshGuidsDiffer) {
  CWideString first, second;
  ASSERT_EQ(MakeIndicationIdentifier(first), S_OK);
  ASSERT_EQ(MakeIndicationIdentifier(second), S_OK);
  // 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(first.size(), 38u);
  EXPECT_NE(first, second);
}

}  // namespace
