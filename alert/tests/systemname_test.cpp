/*
 * Checks the computer name look-up and the two properties that carry it in an indication. The name
 * is compared with the host's own tool, and the writes go to a recording object, so no WMI service
 * is needed. The recorder shows the order and VARIANT types of the writes and can refuse one of
 * them to test the failure path.
 */
#include <gtest/gtest.h>

#include <utf.h>

#include "alert/systemidentity.h"
#include "alert/tests/support/recording_object.h"
#include "alert/tests/support/system_tools.h"

namespace {

using alerttest::CRecordingObject;
using alerttest::Render;

// Compares with the system's own tool on purpose: the name must be the machine's real one.
TEST(LocalComputerName, IsTheFullyQualifiedNameTheSystemReports) {
  CWideString name = u"stale";
  ASSERT_EQ(GetLocalComputerName(name), 0u);
  EXPECT_EQ(platform::ToUtf8(name), alerttest::FullyQualifiedHostName());
}

TEST(SystemName, NamesTheClassAndTheLocalComputer) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();
  CWideString name;
  ASSERT_EQ(GetLocalComputerName(name), 0u);

  EXPECT_EQ(FillSystemName(indication.get()), WBEM_S_NO_ERROR);

  EXPECT_EQ(Render(indication.get(), "SystemCreationClassName"), "QX_WinComputerSystem");
  EXPECT_EQ(Render(indication.get(), "SystemName"), platform::ToUtf8(name));
  // Compares order as well as types, so swapping the two writes or adding a third fails the test.
  const std::vector<alerttest::RecordedPut> expected = {{"SystemCreationClassName", VT_BSTR}, {"SystemName", VT_BSTR}};
  EXPECT_EQ(indication->Puts(), expected);
}

// The composition's look-up answers as GetLocalComputerName does, and a fill given it writes
// that answer.
TEST(SystemName, TheCompositionsLookUpIsTheLocalComputerName) {
  CWideString expected;
  ASSERT_EQ(GetLocalComputerName(expected), 0u);
  CCompositionComputerName shared;
  // Asks twice so that a repeated look-up on the same object must give the same answer, and resets
  // the name each time so that old text can't pass for a result.
  for (int call = 0; call < 2; ++call) {
    CWideString name = u"stale";
    EXPECT_EQ(shared.Get(name), 0u) << call;
    EXPECT_EQ(name, expected) << call;
  }
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();
  EXPECT_EQ(FillSystemName(indication.get(), shared), WBEM_S_NO_ERROR);
  EXPECT_EQ(Render(indication.get(), "SystemName"), platform::ToUtf8(expected));
  EXPECT_EQ(FillSystemName(nullptr, shared), WBEM_E_INVALID_PARAMETER);
}

TEST(SystemName, ARefusedWriteFailsAsAWholeWithWbemFailed) {
  struct Case {
    const char* refused;
    std::vector<std::string> attempted;
  };
  // The recorder logs refused writes too, so the refused property ends each list. Refusing the
  // class name leaves one attempt, because SystemName is not tried afterwards.
  const Case cases[] = {{"SystemCreationClassName", {"SystemCreationClassName"}},
                        {"SystemName", {"SystemCreationClassName", "SystemName"}}};
  for (const Case& c : cases) {
    com_ptr<CRecordingObject> indication = CRecordingObject::Make();
    // Refuses with a code other than the one expected below, which shows that the property's own
    // error is replaced by WBEM_E_FAILED and not passed on.
    indication->Refuse(c.refused, WBEM_E_TYPE_MISMATCH);

    EXPECT_EQ(FillSystemName(indication.get()), WBEM_E_FAILED) << c.refused;
    EXPECT_EQ(indication->PutNames(), c.attempted) << c.refused;
  }
}

}  // namespace
