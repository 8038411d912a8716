// The composer's first steps, which need no WMI data, on a machine without a WMI service:
// there every query finds nothing, so the composition runs up to the computer-system path
// and stops there.
#include <gtest/gtest.h>

#include <regex>

#include "alert/alertindication.h"
#include "alert/tests/support/recording_object.h"
#include "testing/machine_root.h"

namespace {

using alerttest::CRecordingObject;
using alerttest::RecordedPut;
using alerttest::Render;

class ComposerWithoutService : public ::testing::Test {
 protected:
  // SUCCEEDED accepts S_FALSE as well as S_OK, so a thread that already has COM initialised in
  // this mode passes. A fatal failure here keeps the test body from running. The com_ptr locals of
  // a body are gone before TearDown, so each object is released while COM is still up.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  qxtesting::ScopedMachineRoot mRoot;
};

// The order matters: vectors compare position by position, and the refusal test below cuts this
// same list short to get its expected names.
const std::vector<RecordedPut> kStepsBeforeTheSystemPath = {
    {"ProviderName", VT_BSTR},
    {"EventID", VT_BSTR},
    {"IndicationIdentifier", VT_BSTR},
    {"IndicationTime", VT_BSTR},
    {"OSVersion", VT_BSTR},
    {"OSType", VT_I4},
    {"NetworkAddresses", VT_ARRAY | VT_BSTR},
};

TEST_F(ComposerWithoutService, WritesTheFirstStepsInOrderThenFailsForWantOfTheComputerSystemClass) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();

  // The failure is the expected end of the run. The seven writes made before it stay on the
  // object, which is why their values can still be read below.
  EXPECT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), TEXT("2")), WBEM_E_FAILED);

  EXPECT_EQ(indication->Puts(), kStepsBeforeTheSystemPath);
  EXPECT_EQ(Render(indication.get(), "ProviderName"), "QX Disk Threshold");
  EXPECT_EQ(Render(indication.get(), "EventID"), "2");
  // regex_match has to match the whole text, so the braces are required and lower-case hex digits
  // would fail.
  EXPECT_TRUE(std::regex_match(Render(indication.get(), "IndicationIdentifier"),
                               std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")));
  // Fourteen digits, a point, three digits, three literal zeros, a sign and a three-digit offset
  // make 25 characters; only the first three places after the point may vary.
  EXPECT_TRUE(
      std::regex_match(Render(indication.get(), "IndicationTime"), std::regex("\\d{14}\\.\\d{3}000[+-]\\d{3}")));
  EXPECT_EQ(indication->References(), 1);  // the composer gave back the reference it held
}

TEST_F(ComposerWithoutService, ARefusedWriteEndsTheCompositionWithItsResult) {
  struct Case {
    const char* refused;
    HRESULT result;
  };
  // The codes differ between rows and none is WBEM_E_FAILED, the result of the unrefused run, so a
  // composer that replaced the object's error with one of its own would be noticed.
  const Case cases[] = {
      {"ProviderName", WBEM_E_TYPE_MISMATCH},
      {"EventID", WBEM_E_NOT_FOUND},
      {"IndicationIdentifier", WBEM_E_OUT_OF_MEMORY},
      {"IndicationTime", WBEM_E_TYPE_MISMATCH},
      {"OSVersion", WBEM_E_NOT_FOUND},
      {"OSType", WBEM_E_TYPE_MISMATCH},
      {"NetworkAddresses", WBEM_E_TYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    com_ptr<CRecordingObject> indication = CRecordingObject::Make();
    indication->Refuse(c.refused, c.result);

    EXPECT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), TEXT("1")), c.result) << c.refused;

    // Every step up to the refused write ran, none after it.
    std::vector<std::string> expected;
    // The name is added before the break because the object also lists the attempt it refused: for
    // EventID the expected names are ProviderName and EventID.
    for (const RecordedPut& put : kStepsBeforeTheSystemPath) {
      expected.push_back(put.property);
      if (put.property == c.refused) break;
    }
    EXPECT_EQ(indication->PutNames(), expected) << c.refused;
  }
}

TEST_F(ComposerWithoutService, RefusesMissingArgumentsAndWritesNothing) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();
  EXPECT_EQ(FillAlertIndication(nullptr, TEXT("QX Disk Threshold"), TEXT("1")), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(FillAlertIndication(indication.get(), nullptr, TEXT("1")), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_TRUE(indication->Puts().empty());
}

}  // namespace
