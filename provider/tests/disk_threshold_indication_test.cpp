// One disk threshold indication: the description template, the properties written after the
// composer and the failure of each step, and FireEvent's delivery.
#include "provider/disk_threshold_indication.h"

#include <gtest/gtest.h>

#include "logging/common_log.h"
#include "provider/indication_provider.h"
#include "provider/tests/support/provider_fakes.h"
#include "testing/machine_root.h"

namespace {

using providertest::CBagObject;
using providertest::CRecordingSink;
using providertest::Narrow;
using providertest::Widen;

// The cases cover order as well as replacement: in "%%s is not a placeholder, %s is" the escaped
// pair must not use up the single substitution, and a lone '%' at the end must survive.
TEST(CompleteDescriptionTest, ReplacesTheFirstPercentSAndHalvesDoubledPercentSigns) {
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      {"Disk %s is over its threshold.", "Disk C: is over its threshold."},
      {"%s", "C:"},
      {"no placeholder", "no placeholder"},
      {"100%% used on %s", "100% used on C:"},
      {"%s and %s", "C: and %s"},
      {"%%s is not a placeholder, %s is", "%s is not a placeholder, C: is"},
      {"%d stays %", "%d stays %"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Narrow(CompleteDescription(Widen(c.tmpl), TEXT("C:"))), c.expected);
  }
}

// The composer as a test writes it: the template and the composer's own two properties.
std::string gTemplate;
HRESULT gFillResult;
// FillAlertIndicationFn is a plain function pointer and cannot carry captured state, so the
// template and the result come from globals. The result is returned only after the properties are
// written, which means a failing composer still leaves its own properties on the object.
HRESULT Fill(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId) {
  auto* bag = static_cast<CBagObject*>(indication);
  bag->SetString("ProviderName", Narrow(providerName));
  // The added "?" makes the two writes distinguishable: "1?" remaining in EventID would show that
  // the later write did not happen.
  bag->SetString("EventID", Narrow(eventId) + "?");  // written again after the composer
  if (gTemplate.empty()) {
    VARIANT null;
    null.vt = VT_NULL;  // the class has the property; the metadata row gave it no value
    bag->Put(TEXT("Description"), 0, &null, 0);
  } else {
    bag->SetString("Description", gTemplate);
  }
  return gFillResult;
}

// SetUp restores both globals before each test, so a test may change them without affecting the
// next one.
class FillDiskThresholdIndicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTemplate = "Disk %s is full";
    gFillResult = WBEM_S_NO_ERROR;
    instance = CBagObject::MakeClass();
  }
  DiskThresholdEvent Event(ULONG kind, ULONG threshold, ULONG observed) {
    DiskThresholdEvent event;
    event.mDiskName = TEXT("C:");
    event.mKind = kind;
    event.mThreshold = threshold;
    event.mObserved = observed;
    return event;
  }
  com_ptr<CBagObject> instance;
};

// The third case fixes the signed formatting: 0xFFFFFFFF reads as -1 and 0x80000000 as
// -2147483648. Comparing the whole property map also catches a property that is missing or
// unexpected.
TEST_F(FillDiskThresholdIndicationTest, WritesTheDiskPropertiesAfterTheComposer) {
  struct Case {
    ULONG kind, threshold, observed;
    const char *eventId, *thresholdText, *observedText;
  };
  const Case cases[] = {
      {1, 90, 93, "1", "90", "93"},
      {2, 80, 85, "2", "80", "85"},
      {1, 0xFFFFFFFFu, 0x80000000u, "1", "-1", "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventId);
    // A fresh object per case, so no value left from the previous one can satisfy the comparison.
    com_ptr<CBagObject> bag = CBagObject::MakeClass();
    ASSERT_EQ(FillDiskThresholdIndication(bag.get(), Event(c.kind, c.threshold, c.observed), Fill), WBEM_S_NO_ERROR);
    const std::map<std::string, std::string> expected = {
        {"ProviderName", "QX Disk Threshold"}, {"EventID", c.eventId},         {"ThresholdValue", c.thresholdText},
        {"ObservedValue", c.observedText},     {"Description", "Disk C: is full"},
    };
    EXPECT_EQ(bag->Properties(), expected);
  }
}

TEST_F(FillDiskThresholdIndicationTest, StopsAtTheFirstFailingStep) {
  gFillResult = WBEM_E_FAILED;
  EXPECT_EQ(FillDiskThresholdIndication(instance.get(), Event(1, 90, 93), Fill), WBEM_E_FAILED);
  // ThresholdValue is the telling property here, because Fill itself already wrote EventID.
  EXPECT_EQ(instance->Properties().count("ThresholdValue"), 0u) << "nothing after a failing composer";

  gFillResult = WBEM_S_NO_ERROR;
  com_ptr<CBagObject> failing = CBagObject::MakeClass();
  // ObservedValue comes after ThresholdValue and before Description, so failing it shows both
  // sides of the stop: "90" is stored while the description still holds its raw "%s".
  failing->FailPut("ObservedValue");
  EXPECT_EQ(FillDiskThresholdIndication(failing.get(), Event(1, 90, 93), Fill), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(failing->Properties().at("ThresholdValue"), "90") << "what was written before stays";
  EXPECT_EQ(failing->Properties().at("Description"), "Disk %s is full");

  gTemplate.clear();  // a metadata row without a description
  com_ptr<CBagObject> bare = CBagObject::MakeClass();
  // The VT_NULL description is not a string, so reading the template back fails after the three
  // number properties were written.
  EXPECT_EQ(FillDiskThresholdIndication(bare.get(), Event(2, 80, 85), Fill), WBEM_E_FAILED);
}

TEST_F(FillDiskThresholdIndicationTest, FireEventSpawnsFillsAndDeliversOneInstance) {
  com_ptr<CBagObject> indicationClass = CBagObject::MakeClass();
  CRecordingSink sink;
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(indicationClass.get(), &sink, Event(1, 90, 93), Fill), WBEM_S_NO_ERROR);
  ASSERT_EQ(sink.Received().size(), 1u);
  EXPECT_EQ(sink.Received()[0].at("Description"), "Disk C: is full");

  // Indicate is still called this time, and its failure must come back unchanged as FireEvent's
  // result.
  sink.SetResult(WBEM_E_TRANSPORT_FAILURE);
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(indicationClass.get(), &sink, Event(1, 90, 93), Fill), WBEM_E_TRANSPORT_FAILURE);

  // The class object refuses to spawn, so FireEvent returns before it reaches the sink; that is
  // why the call count below stays at 2 after three FireEvent calls.
  com_ptr<CBagObject> noInstances = CBagObject::MakeClass(WBEM_E_OUT_OF_MEMORY);
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(noInstances.get(), &sink, Event(1, 90, 93), Fill), WBEM_E_OUT_OF_MEMORY);
  EXPECT_EQ(sink.Calls(), 2u);
  EXPECT_EQ(sink.ExtraRefs(), 0);
  // The three left are the fixture's instance, indicationClass and noInstances, all still held by
  // this test.
  EXPECT_EQ(CBagObject::LiveObjects(), 3) << "every spawned instance was released";
}

TEST_F(FillDiskThresholdIndicationTest, OnlyASuccessfulSendIsLogged) {
  qxtesting::ScopedMachineRoot root;
  // At this level an Information line would be written, so the empty log checked below means that
  // nothing was logged, not that it was filtered out.
  g_Log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"));  // the default level: Information
  com_ptr<CBagObject> indicationClass = CBagObject::MakeClass();
  CRecordingSink sink;
  sink.SetResult(WBEM_E_FAILED);
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(indicationClass.get(), &sink, Event(1, 90, 93), Fill), WBEM_E_FAILED);
  // The sink is still set to WBEM_E_FAILED, so getting WBEM_E_NOT_FOUND shows that the composer's
  // failure ended the call before Indicate.
  gFillResult = WBEM_E_NOT_FOUND;
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(indicationClass.get(), &sink, Event(1, 90, 93), Fill), WBEM_E_NOT_FOUND);
  EXPECT_TRUE(providertest::DiagnosticLogLines().empty());

  // With both failures lifted the same call logs exactly one line, which also proves that the log
  // was working during the silent cases.
  gFillResult = WBEM_S_NO_ERROR;
  sink.SetResult(WBEM_S_NO_ERROR);
  EXPECT_EQ(CQXDiskTIndProv::FireEvent(indicationClass.get(), &sink, Event(1, 90, 93), Fill), WBEM_S_NO_ERROR);
  EXPECT_EQ(providertest::DiagnosticLogLines(),
            std::vector<std::string>{
                "[Information] QXWmiDiskTEvt.DLL!CQXDiskTIndProv::FireEvent| Indication has been sent."});
}

}  // namespace
