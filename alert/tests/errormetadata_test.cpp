/*
 * Checks how the metadata row chosen by two key texts is copied onto an alert indication. Each
 * test sets up an AlertMachine, adds or replaces rows with MOF text where it needs to, spawns an
 * indication, calls FillErrorMetadata and reads the properties back as text through Render.
 * Exactly one row must match, otherwise the call fails with nothing written. A row value that
 * cannot be read is skipped, while a write that the indication refuses ends the copying.
 */
#include "alert/errormetadata.h"

#include <gtest/gtest.h>

#include "alert/tests/support/alert_machine.h"
#include "alert/tests/support/recording_object.h"

namespace {

using alerttest::AlertMachine;
using alerttest::Render;

// These are the names on the indication. The row may use another one: its Severity arrives as
// PerceivedSeverity.
const char* const kMetadataProperties[] = {
    "Description",   "AlertType",          "OtherAlertType",          "PerceivedSeverity",
    "OtherSeverity", "ProbableCause",      "RecommendedActions",      "Summary",
    "EventCategory", "OtherEventCategory", "ProbableCauseDescription"};

struct Expected {
  const char* property;
  const char* value;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong property by name.
// Properties left out of the list are not checked at all.
void ExpectProperties(IWbemClassObject* indication, std::initializer_list<Expected> expected) {
  for (const Expected& e : expected) EXPECT_EQ(Render(indication, e.property), e.value) << e.property;
}

// This looks at the values left behind and not at the calls made, so a write of null would pass
// too.
void ExpectNothingWritten(IWbemClassObject* indication) {
  for (const char* property : kMetadataProperties) EXPECT_EQ(Render(indication, property), "NULL") << property;
}

TEST(ErrorMetadata, CopiesEveryValueOfTheRowUnderItsIndicationName) {
  AlertMachine machine;
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_S_NO_ERROR);

  // The %s in Description has to come through unexpanded. EventCategory is above 2147483647, the
  // largest signed 32-bit value; read as signed it would show as -294967296.
  ExpectProperties(indication.get(), {
                                         {"Description", "Disk %s has crossed its critical threshold."},
                                         {"AlertType", "5"},
                                         {"OtherAlertType", "Disk space"},
                                         {"PerceivedSeverity", "6"},
                                         {"OtherSeverity", "Critical"},
                                         {"ProbableCause", "50"},
                                         {"RecommendedActions", "{Free space on the disk.|Move data to another disk.}"},
                                         {"Summary", "Critical disk space"},
                                         {"EventCategory", "4000000000"},
                                         {"OtherEventCategory", "Storage"},
                                         {"ProbableCauseDescription", "Storage capacity problem"},
                                     });
}

TEST(ErrorMetadata, NullRowValuesStayNullAndAnEmptyActionListStaysAnEmptyArray) {
  AlertMachine machine;
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX Disk Threshold"), TEXT("2")), WBEM_S_NO_ERROR);

  // "{}" is an array with no elements and "NULL" is no value at all; the copy must keep the two
  // apart.
  ExpectProperties(indication.get(), {
                                         {"Description", "Disk %s has crossed its warning threshold."},
                                         {"AlertType", "5"},
                                         {"OtherAlertType", "NULL"},
                                         {"PerceivedSeverity", "3"},
                                         {"OtherSeverity", "NULL"},
                                         {"ProbableCause", "50"},
                                         {"RecommendedActions", "{}"},
                                         {"Summary", "Low disk space"},
                                         {"EventCategory", "7"},
                                         {"OtherEventCategory", "NULL"},
                                         {"ProbableCauseDescription", "NULL"},
                                     });
}

TEST(ErrorMetadata, ARowWithoutActionsLeavesRecommendedActionsNull) {
  AlertMachine machine;
  // The text is unescaped twice, first by C++ and then by the MOF compiler, so eight backslashes
  // in the source end as two and the namespace reads \\.\root\QXQ. The instance sets neither
  // RecommendedActions nor Description, and both are expected to stay null.
  machine.Compile(
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
      "instance of QX_ErrorMetadataForAlertIndication { ErrorID1 = \"QX Disk Threshold\"; ErrorID2 = \"3\";"
      " Severity = 2; };\n");
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX Disk Threshold"), TEXT("3")), WBEM_S_NO_ERROR);

  ExpectProperties(indication.get(),
                   {{"PerceivedSeverity", "2"}, {"RecommendedActions", "NULL"}, {"Description", "NULL"}});
}

TEST(ErrorMetadata, ARowValueOfAnotherTypeIsSkippedAndTheRestCopied) {
  // A deployment that declared AlertType as text: the 16-bit reader refuses it.
  AlertMachine machine({}, /*withSources=*/false);
  // The machine is set up without its sources so that the class can be declared here with a
  // different type. This class also has no Description, ProbableCause or other remaining
  // properties, and the call must still succeed.
  machine.Compile(
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
      "class QX_ErrorMetadataForAlertIndication { [key] string ErrorID1; [key] string ErrorID2;"
      " string AlertType; uint16 Severity; string Summary; };\n"
      "instance of QX_ErrorMetadataForAlertIndication { ErrorID1 = \"QX Disk Threshold\"; ErrorID2 = \"1\";"
      " AlertType = \"5\"; Severity = 6; Summary = \"Critical disk space\"; };\n");
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_S_NO_ERROR);

  ExpectProperties(indication.get(),
                   {{"AlertType", "NULL"}, {"PerceivedSeverity", "6"}, {"Summary", "Critical disk space"}});
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
struct MissingRowCase {
  const char* name;
  const char16_t* errorId1;
  const char16_t* errorId2;
  const char* metadataMof;  // the deployment's rows when null
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failing case would be printed as raw bytes.
void PrintTo(const MissingRowCase& c, std::ostream* out) { *out << c.name; }

class ErrorMetadataWithoutOneRow : public ::testing::TestWithParam<MissingRowCase> {};

TEST_P(ErrorMetadataWithoutOneRow, FailsAndWritesNothing) {
  AlertMachine machine({}, true, GetParam().metadataMof);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  // No row and two rows give the same result: an ambiguous match is refused, and the first row is
  // not taken in its place.
  EXPECT_EQ(FillErrorMetadata(indication.get(), GetParam().errorId1, GetParam().errorId2), WBEM_E_FAILED);

  ExpectNothingWritten(indication.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMetadataWithoutOneRow,
    ::testing::Values(
        MissingRowCase{"NoRowForTheEvent", u"QX Disk Threshold", u"9", nullptr},
        MissingRowCase{"NoRowForTheProvider", u"QX Other Provider", u"1", nullptr},
        MissingRowCase{"TwoRowsForTheSameKeys", u"QX Disk Threshold", u"1", alerttest::kLocalizedMetadataMof},
        // Key texts that, pasted in as they are, would select exactly the warning row.
        MissingRowCase{"KeyTextThatTriesToEndTheLiteral", u"nobody\" OR ErrorID2 = \"2\" OR ErrorID1 = \"nobody", u"1",
                       nullptr},
        MissingRowCase{"KeyTextThatTriesToEscapeTheClosingQuote", u"x\\", u" OR ErrorID2 = \"2", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorMetadata, KeysWithQuotesAndBackslashesFindTheirOwnRow) {
  AlertMachine machine;
  // After both rounds of unescaping, the stored key is QX "Quoted" C:\Provider, the same text that
  // is passed to the call below. This is the counterpart of the hostile keys above: escaping must
  // also leave such a key able to find its row.
  machine.Compile(
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
      "instance of QX_ErrorMetadataForAlertIndication { ErrorID1 = \"QX \\\"Quoted\\\" C:\\\\Provider\";"
      " ErrorID2 = \"1\"; Summary = \"quoted row\"; };\n");
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX \"Quoted\" C:\\Provider"), TEXT("1")), WBEM_S_NO_ERROR);

  EXPECT_EQ(Render(indication.get(), "Summary"), "quoted row");
}

TEST(ErrorMetadata, AWriteTheIndicationRefusesFailsAndLeavesTheLaterCopiesUndone) {
  // Summary cannot hold text in this indication class; the copies before it stay.
  AlertMachine machine(alerttest::PropertyTypes{{"Summary", "uint32"}});
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  // Unlike a row value that cannot be read, a refused write is an error. Nothing is rolled back:
  // the properties copied before Summary keep their values, and EventCategory and
  // ProbableCauseDescription, which come after it, are never reached.
  EXPECT_EQ(FillErrorMetadata(indication.get(), TEXT("QX Disk Threshold"), TEXT("1")), WBEM_E_FAILED);

  ExpectProperties(indication.get(), {{"Description", "Disk %s has crossed its critical threshold."},
                                      {"RecommendedActions", "{Free space on the disk.|Move data to another disk.}"},
                                      {"Summary", "NULL"},
                                      {"EventCategory", "NULL"},
                                      {"ProbableCauseDescription", "NULL"}});
}

}  // namespace
