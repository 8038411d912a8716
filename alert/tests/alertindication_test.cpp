/*
 * Exercises the whole alert composition against a test machine that supplies WMI classes, metadata
 * rows and, on request, package and software-identity data. One test checks the values and the
 * exact sequence of writes of a complete indication. A parameterised suite breaks one thing at a
 * time and uses the properties left behind to show where the chain stopped. The remaining tests
 * cover absent optional sources and two compositions of the same event. Expected host values come
 * from helper functions, because they differ from one machine to the next.
 */
#include "alert/alertindication.h"

#include <utf.h>

#include <regex>

#include <gtest/gtest.h>

#include "alert/hostdescriptors.h"
#include "alert/tests/support/alert_machine.h"
#include "alert/tests/support/recording_object.h"
#include "alert/tests/support/system_tools.h"

namespace {

using alerttest::AlertMachine;
using alerttest::ComputerName;
using alerttest::Render;

// Three recognisable values, one for each property that the package fill copies, so a swapped pair
// would show up.
const char kPackage[] = "SerialNumber = \"SN-4711\"; ProductID = \"PID-42\"; Model = \"QX 9000\";";
const char kIdentity[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
    "instance of QX_SoftwareIdentity { InstanceID = \"qxwmi\"; IdentityInfoValue = {\"qxwmiver.dll\"};"
    " MajorVersion = 2; MinorVersion = 10; RevisionNumber = 0; BuildNumber = 12; };\n";

// Every source of a complete indication: the local system with its package and the
// provider's software identity (the metadata rows come with the sources).
void AddEverySource(AlertMachine& machine) {
  machine.AddLocalSystemWithPackage(kPackage);
  machine.Compile(kIdentity);
}

// Checks two things on one instance: the final values, and the order and variant type of the
// writes that produced them.
TEST(FillAlertIndication, WritesEveryCommonPropertyOfACompleteIndication) {
  AlertMachine machine;
  AddEverySource(machine);
  // The service's own instance, with a recorder in front that sees the order and forms.
  com_ptr<alerttest::CRecordingObject> indication = alerttest::CRecordingObject::Make(machine.SpawnIndication().get());

  // A failed composition ends the test here, since the table below would then only report
  // follow-up errors.
  ASSERT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_S_NO_ERROR);

  struct Expected {
    const char* property;
    std::string value;  // exact text, or a pattern when `pattern` is set
    bool pattern = false;
  };
  // The entries with NULL are the properties that the composer must not touch. EventCategory is
  // 4000000000, above the signed 32-bit maximum of 2147483647, so a value that lost its
  // unsignedness would not match. The identifier and the time differ on each run and are checked
  // by pattern; the time has 14 digits, then milliseconds padded with 000, a sign and a
  // three-digit offset.
  const Expected expected[] = {
      {"AlertingElementFormat", "NULL"},
      {"AlertingManagedElement", "NULL"},
      {"AlertType", "5"},
      {"ClusterWideEvent", "NULL"},
      {"CorrelatedIndications", "NULL"},
      {"Description", "Disk %s has crossed its critical threshold."},
      {"EventCategory", "4000000000"},
      {"EventID", "1"},
      {"EventTime", "NULL"},
      {"IndicationIdentifier", "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}", true},
      {"IndicationTime", "\\d{14}\\.\\d{3}000[+-]\\d{3}", true},
      {"InformationURL", "NULL"},
      {"NetworkAddresses", alerttest::UpEthernetAddressesText()},
      {"ObservedValue", "NULL"},
      {"OSType", "18"},
      {"OSVersion", "6.2.9200"},
      {"OtherAlertingElementFormat", "NULL"},
      {"OtherAlertType", "Disk space"},
      {"OtherEventCategory", "Storage"},
      {"OtherSeverity", "Critical"},
      {"PerceivedSeverity", "6"},
      {"ProbableCause", "50"},
      {"ProbableCauseDescription", "Storage capacity problem"},
      {"ProviderName", "QX Disk Threshold"},
      {"ProviderVersion", "2.10.0.12"},
      {"Query", "NULL"},
      {"RecommendedActions", "{Free space on the disk.|Move data to another disk.}"},
      {"Summary", "Critical disk space"},
      {"SystemCreationClassName", "QX_WinComputerSystem"},
      {"SystemModel", "QX 9000"},
      {"SystemName", alerttest::FullyQualifiedHostName()},
      {"SystemSerialNumber", "SN-4711"},
      {"SystemProductID", "PID-42"},
      {"ThresholdValue", "NULL"},
      {"Trending", "NULL"},
      {"UserComment", "NULL"},
  };
  // Every row is reported with its property name and the loop does not stop at a mismatch, so one
  // run shows all the wrong values.
  for (const Expected& e : expected) {
    const std::string actual = Render(indication.get(), e.property);
    if (e.pattern)
      EXPECT_TRUE(std::regex_match(actual, std::regex(e.value))) << e.property << " = " << actual;
    else
      EXPECT_EQ(actual, e.value) << e.property;
  }

  // Each property once, in the composer's fixed order, in the form its writer makes.
  const std::vector<alerttest::RecordedPut> expectedPuts = {
      {"ProviderName", VT_BSTR},
      {"EventID", VT_BSTR},
      {"IndicationIdentifier", VT_BSTR},
      {"IndicationTime", VT_BSTR},
      {"OSVersion", VT_BSTR},
      {"OSType", VT_I4},
      {"NetworkAddresses", VT_ARRAY | VT_BSTR},
      {"SystemSerialNumber", VT_BSTR},
      {"SystemProductID", VT_BSTR},
      {"SystemModel", VT_BSTR},
      {"SystemCreationClassName", VT_BSTR},
      {"SystemName", VT_BSTR},
      {"ProviderVersion", VT_BSTR},
      {"Description", VT_BSTR},
      {"AlertType", VT_I4},
      {"OtherAlertType", VT_BSTR},
      {"PerceivedSeverity", VT_I4},
      {"OtherSeverity", VT_BSTR},
      {"ProbableCause", VT_I4},
      {"RecommendedActions", VT_ARRAY | VT_BSTR},
      {"Summary", VT_BSTR},
      {"EventCategory", VT_I4},
      {"OtherEventCategory", VT_BSTR},
      {"ProbableCauseDescription", VT_BSTR},
  };
  // Compares the complete list, so a missing, repeated, additional or reordered write fails, as
  // does a changed variant type. The 16-bit and 32-bit numbers are all expected as VT_I4, and both
  // arrays as VT_ARRAY | VT_BSTR.
  EXPECT_EQ(indication->Puts(), expectedPuts);
}

// One way to make the composition fail, with the result expected and the traces it leaves. The
// property types and the sources set up the machine, arrange adds to it, and eventId selects the
// metadata row.
struct FailureCase {
  const char* name;
  alerttest::PropertyTypes indicationTypes;
  bool withSources;
  const char* metadataMof;  // the deployment's rows when null
  void (*arrange)(AlertMachine&);
  const char16_t* eventId;
  HRESULT expected;
  // What the instance holds afterwards shows where the call stopped: the properties of the
  // steps before the failure are set, the failing step's and the later ones are not.
  std::vector<const char*> written;
  std::vector<const char*> unwritten;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the structure.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Stands in where a case needs no further set-up, so that the test can call arrange without
// checking for null.
void NoChange(AlertMachine&) {}

std::vector<FailureCase> FailureCases() {
  // Everything written before the metadata step. Cases that fail on the row count expect all of
  // these set and none of the metadata properties, because the count is checked before the first
  // copy.
  const std::vector<const char*> throughProviderVersion = {
      "ProviderName",    "EventID",     "IndicationIdentifier",    "IndicationTime",
      "OSVersion",       "OSType",      "NetworkAddresses",        "SystemSerialNumber",
      "SystemProductID", "SystemModel", "SystemCreationClassName", "SystemName",
      "ProviderVersion"};
  const std::vector<const char*> metadata = {
      "Description",   "AlertType",          "OtherAlertType",          "PerceivedSeverity",
      "OtherSeverity", "ProbableCause",      "RecommendedActions",      "Summary",
      "EventCategory", "OtherEventCategory", "ProbableCauseDescription"};
  // The cases follow the order of the chain only loosely, but each lists properties on both sides
  // of its break. The expected codes differ by step: the early writes pass on the WMI code, such
  // as WBEM_E_TYPE_MISMATCH for IndicationTime, while the package, system name, provider version
  // and metadata fills report a failed write as WBEM_E_FAILED. Event ID 9 matches no row, and the
  // localized metadata gives two rows for ID 1.
  return {
      {"NoMetadataRow", {}, true, nullptr, AddEverySource, u"9", WBEM_E_FAILED, throughProviderVersion, metadata},
      {"TwoMetadataRows",
       {},
       true,
       alerttest::kLocalizedMetadataMof,
       AddEverySource,
       u"1",
       WBEM_E_FAILED,
       throughProviderVersion,
       metadata},
      {"NoComputerSystemClass",
       {},
       false,
       nullptr,
       NoChange,
       u"1",
       WBEM_E_FAILED,
       {"ProviderName", "EventID", "IndicationIdentifier", "IndicationTime", "OSVersion", "OSType", "NetworkAddresses"},
       {"SystemSerialNumber", "SystemCreationClassName", "SystemName", "ProviderVersion", "Description"}},
      {"ProviderNameNotInTheClass",
       {{"ProviderName", ""}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_NOT_FOUND,
       {},
       {"ProviderName", "EventID", "IndicationIdentifier"}},
      {"IndicationTimeOfAnotherType",
       {{"IndicationTime", "uint32"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_TYPE_MISMATCH,
       {"ProviderName", "EventID", "IndicationIdentifier"},
       {"IndicationTime", "OSVersion"}},
      {"OSTypeOfAnotherType",
       {{"OSType", "string"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_TYPE_MISMATCH,
       {"IndicationTime", "OSVersion"},
       {"OSType", "NetworkAddresses"}},
      {"NetworkAddressesOfAnotherType",
       {{"NetworkAddresses", "uint32"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_TYPE_MISMATCH,
       {"OSType"},
       {"NetworkAddresses", "SystemSerialNumber"}},
      {"SystemModelOfAnotherType",
       {{"SystemModel", "uint32"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_FAILED,
       {"SystemSerialNumber", "SystemProductID"},
       {"SystemModel", "SystemCreationClassName"}},
      {"SystemNameOfAnotherType",
       {{"SystemName", "uint32"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_FAILED,
       {"SystemModel", "SystemCreationClassName"},
       {"SystemName", "ProviderVersion"}},
      {"ProviderVersionOfAnotherType",
       {{"ProviderVersion", "uint32"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_FAILED,
       {"SystemName"},
       {"ProviderVersion", "Description"}},
      {"MetadataValueOfAnotherType",
       {{"PerceivedSeverity", "string"}},
       true,
       nullptr,
       AddEverySource,
       u"1",
       WBEM_E_FAILED,
       {"ProviderVersion", "Description", "AlertType", "OtherAlertType"},
       {"PerceivedSeverity", "OtherSeverity", "Summary", "ProbableCauseDescription"}},
  };
}

class FillAlertIndicationFailure : public ::testing::TestWithParam<FailureCase> {};

// Runs one case: the result code must be the expected one, and the instance must be filled up to
// the failing step and no further.
TEST_P(FillAlertIndicationFailure, StopsAtTheFailingStepWithItsResult) {
  const FailureCase& c = GetParam();
  // The machine is built afresh for each case, so changed property types or metadata rows do not
  // carry over to the next one.
  AlertMachine machine(c.indicationTypes, c.withSources, c.metadataMof);
  c.arrange(machine);
  // Spawned after arrange has run, so the case's set-up is complete before the instance exists.
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), c.eventId), c.expected);

  // A step that succeeded leaves its value in place even though the whole call failed; nothing is
  // rolled back.
  for (const char* property : c.written) EXPECT_NE(Render(indication.get(), property), "NULL") << property;
  for (const char* property : c.unwritten) {
    const std::string value = Render(indication.get(), property);
    // A property that the class does not have cannot read as NULL, so the marker for a missing one
    // is accepted as well. The ProviderName case needs this: its write is expected to fail with
    // WBEM_E_NOT_FOUND.
    EXPECT_TRUE(value == "NULL" || value == "<missing>") << property << " = " << value;
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FillAlertIndicationFailure, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the failure cases: here the data is absent but every write works, and the
// chain must run to its end.
TEST(FillAlertIndication, MissingOptionalSourcesLeaveTheirPropertiesUnsetAndTheCallSucceeds) {
  // No package association and no software identity.
  AlertMachine machine;
  // AddEverySource is not called, so the package fill finds no association to follow and the
  // version fill finds no identity that names the module.
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), TEXT("2")), WBEM_S_NO_ERROR);

  // These four depend on the absent sources. NULL shows that they were never written, not even as
  // empty strings.
  for (const char* property : {"SystemSerialNumber", "SystemProductID", "SystemModel", "ProviderVersion"})
    EXPECT_EQ(Render(indication.get(), property), "NULL") << property;
  // Written by the step after the package fill, which shows that the missing package did not stop
  // the chain.
  EXPECT_EQ(Render(indication.get(), "SystemCreationClassName"), "QX_WinComputerSystem");
  // The summary for event ID 2 differs from the "Critical disk space" of ID 1, so this also shows
  // that the row was chosen by the event ID.
  EXPECT_EQ(Render(indication.get(), "Summary"), "Low disk space");
}

// The provider name and event ID are the same in both calls, so whatever differs must have been
// created during the composition itself.
TEST(FillAlertIndication, TwoIdenticalEventsGetTheirOwnIdentifierAndTime) {
  AlertMachine machine;
  AddEverySource(machine);
  // Both instances are spawned before either is filled, so the values compared below come from the
  // two fill calls and not from the spawning.
  com_ptr<IWbemClassObject> first = machine.SpawnIndication();
  com_ptr<IWbemClassObject> second = machine.SpawnIndication();

  ASSERT_EQ(FillAlertIndication(first.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_S_NO_ERROR);
  ASSERT_EQ(FillAlertIndication(second.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_S_NO_ERROR);

  // Each call asks the GUID source again. A stored identifier, or one derived from the provider
  // name and event ID, would be equal here.
  EXPECT_NE(Render(first.get(), "IndicationIdentifier"), Render(second.get(), "IndicationIdentifier"));
  // Both stamps are in the same zone, so their text orders as their time.
  EXPECT_LE(Render(first.get(), "IndicationTime"), Render(second.get(), "IndicationTime"));
}

}  // namespace
