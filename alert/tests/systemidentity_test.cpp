/*
 * Checks how the local computer system's path is built and how package data reaches an indication.
 * Each test makes its own machine, adds instances through MOF, calls the function under test and
 * reads the result back as rendered text. The parameterized cases vary the package and its
 * association, and the expected values show when the package is used. The failure tests remove the
 * source classes or change a property type to see what is returned and what stays written.
 */
#include "alert/systemidentity.h"

#include <utf.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "alert/tests/support/alert_machine.h"
#include "alert/tests/support/recording_object.h"

namespace {

using alerttest::AlertMachine;
using alerttest::ComputerName;
using alerttest::MofString;
using alerttest::Render;

const char kQxNamespacePragma[] = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n";
const char kPackage[] = "SerialNumber = \"SN-4711\"; ProductID = \"PID-42\"; Model = \"QX 9000\";";

TEST(ComputerSystemPath, IsTheClassPathWithBothKeys) {
  AlertMachine machine;
  CWideString path;

  ASSERT_EQ(BuildComputerSystemPath(path), WBEM_S_NO_ERROR);

  const std::string classPath = machine.ClassPath("QX_WinComputerSystem");
  // An empty class path would make the comparison below meaningless, so the test stops here.
  ASSERT_FALSE(classPath.empty());
  EXPECT_EQ(platform::ToUtf8(path), classPath + ".CreationClassName=\"QX_WinComputerSystem\",Name=\"" +
                                        ComputerName(ComputerNameDnsFullyQualified) + "\"");
}

TEST(ComputerSystemPath, ANameWithQuotesAndBackslashesSelectsOnlyItsOwnInstance) {
  AlertMachine machine;
  // A neighbour named like the text before the quote, which an unquoted key would reach.
  machine.Compile(
      std::string(kQxNamespacePragma) +
      "instance of QX_WinComputerSystem { CreationClassName = \"QX_WinComputerSystem\"; Name = " +
      MofString("db\\\"01\\") +
      "; };\n"
      "instance of QX_WinComputerSystem { CreationClassName = \"QX_WinComputerSystem\"; Name = \"db\\\\\"; };\n");
  const CWideString classPath = platform::ToUtf16(machine.ClassPath("QX_WinComputerSystem"));

  const CWideString path = FormatComputerSystemPath(classPath, u"db\\\"01\\");

  // As plain text the key is "db\\\"01\\": both backslashes are doubled and the inner quote gets a
  // backslash of its own.
  EXPECT_EQ(path, classPath + u".CreationClassName=\"QX_WinComputerSystem\",Name=\"db\\\\\\\"01\\\\\"");
  com_ptr<IWbemClassObject> system;
  // Fetching through the service shows that the escaped path parses back to the intended instance,
  // which comparing strings can't show.
  ASSERT_EQ(GetWmiObject(u"root\\QXQ", path.c_str(), system), WBEM_S_NO_ERROR);
  EXPECT_EQ(Render(system.get(), "Name"), "db\\\"01\\");
}

TEST(ComputerSystemPath, FailsWithoutTheComputerSystemClass) {
  AlertMachine machine({}, /*withSources=*/false);
  // Starts with old text so that the check below proves the output is cleared on failure, not
  // merely left alone.
  CWideString path = u"stale";

  EXPECT_EQ(BuildComputerSystemPath(path), WBEM_E_FAILED);
  EXPECT_TRUE(path.empty());
}

// One arrangement of packages and associations with the three values expected in the indication.
// The name becomes part of the test name, so it must be unique and use only letters, digits or
// underscores.
struct PackageCase {
  const char* name;
  // Builds the package side of root\QXQ on a machine that has the source classes.
  void (*arrange)(AlertMachine&);
  // Expected values in the form Render prints, so "NULL" stands for a property without a value,
  // not for that text.
  const char* serialNumber;
  const char* productId;
  const char* model;
};
void PrintTo(const PackageCase& c, std::ostream* out) { *out << c.name; }

// Doesn't check that a package with this tag exists, which lets a case create a reference that
// leads nowhere.
void AddAssociation(AlertMachine& machine, const std::string& dependent, const std::string& tag = "Chassis 0") {
  machine.Compile(std::string(kQxNamespacePragma) + "instance of QX_ComputerSystemPackage { Antecedent = " +
                  MofString(machine.ClassPath("QX_PhysicalPackage") + ".Tag=\"" + tag + "\"") +
                  "; Dependent = " + MofString(dependent) + "; };\n");
}

void AddPackage(AlertMachine& machine, const std::string& body, const std::string& tag = "Chassis 0") {
  machine.Compile(std::string(kQxNamespacePragma) + "instance of QX_PhysicalPackage { Tag = " + MofString(tag) + "; " +
                  body + " };\n");
}

std::string LocalName() { return ComputerName(ComputerNameDnsFullyQualified); }

std::string Upper(std::string text) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

const PackageCase kPackageCases[] = {
    {"OneAssociationToTheLocalSystem", [](AlertMachine& m) { m.AddLocalSystemWithPackage(kPackage); }, "SN-4711",
     "PID-42", "QX 9000"},
    {"APackageWithoutProductId",
     [](AlertMachine& m) { m.AddLocalSystemWithPackage("SerialNumber = \"SN-4711\"; Model = \"QX 9000\";"); },
     "SN-4711", "NULL", "QX 9000"},
    {"APackageValueOfAnotherType",
     [](AlertMachine& m) {
       // SerialNumber is a number here and ProductID doesn't exist, yet Model is still expected:
       // one unusable value doesn't keep the others from being copied.
       m.Compile(std::string(kQxNamespacePragma) +
                 "class QX_OddPackage { [key] string Tag; uint32 SerialNumber; string Model; };\n"
                 "instance of QX_OddPackage { Tag = \"Odd\"; SerialNumber = 4711; Model = \"QX 9000\"; };\n");
       m.Compile(std::string(kQxNamespacePragma) + "instance of QX_ComputerSystemPackage { Antecedent = " +
                 MofString(m.ClassPath("QX_OddPackage") + ".Tag=\"Odd\"") +
                 "; Dependent = " + MofString(m.ComputerSystemPath(LocalName())) + "; };\n");
     },
     "NULL", "NULL", "QX 9000"},
    {"NoAssociation", [](AlertMachine& m) { AddPackage(m, kPackage); }, "NULL", "NULL", "NULL"},
    {"TwoAssociationsOneOfThemLocal",
     [](AlertMachine& m) {
       // This association alone would fill the indication, as in the first case. The second one,
       // for another computer, is what makes the expected values NULL.
       m.AddLocalSystemWithPackage(kPackage);
       AddPackage(m, kPackage, "Chassis 1");
       AddAssociation(m, m.ComputerSystemPath("elsewhere.example"), "Chassis 1");
     },
     "NULL", "NULL", "NULL"},
    {"ADependentInOtherLetterCase",
     [](AlertMachine& m) {
       AddPackage(m, kPackage);
       // The path names the same computer but with the name in capitals, and the NULL results
       // require a match that respects letter case.
       AddAssociation(m, m.ComputerSystemPath(Upper(LocalName())));
     },
     "NULL", "NULL", "NULL"},
    {"ADependentWithTheNetBiosName",
     [](AlertMachine& m) {
       AddPackage(m, kPackage);
       // Shares only the short name with the local computer, so a match on the host part alone
       // would wrongly copy the package.
       AddAssociation(m, m.ComputerSystemPath(ComputerName(ComputerNameNetBIOS) + ".nowhere"));
     },
     "NULL", "NULL", "NULL"},
    {"AnAntecedentThatNamesNoPackage",
     [](AlertMachine& m) { AddAssociation(m, m.ComputerSystemPath(LocalName()), "Missing"); }, "NULL", "NULL", "NULL"},
};

class SystemPackageIdentity : public ::testing::TestWithParam<PackageCase> {};

TEST_P(SystemPackageIdentity, CopiesThePackageOnlyFromTheOneAssociationOfTheLocalSystem) {
  AlertMachine machine;
  GetParam().arrange(machine);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  // Accepts any success code, because finding no usable package is an expected outcome and not an
  // error.
  EXPECT_TRUE(SUCCEEDED(FillSystemPackageIdentity(indication.get())));

  EXPECT_EQ(Render(indication.get(), "SystemSerialNumber"), GetParam().serialNumber);
  EXPECT_EQ(Render(indication.get(), "SystemProductID"), GetParam().productId);
  EXPECT_EQ(Render(indication.get(), "SystemModel"), GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemPackageIdentity, ::testing::ValuesIn(kPackageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemPackageIdentityFailure, WithoutTheComputerSystemClassFailsAndWritesNothing) {
  // The indication class is still compiled on such a machine, so the failure comes from the
  // missing sources and not from spawning the indication.
  AlertMachine machine({}, /*withSources=*/false);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillSystemPackageIdentity(indication.get()), WBEM_E_FAILED);

  for (const char* property : {"SystemSerialNumber", "SystemProductID", "SystemModel"})
    EXPECT_EQ(Render(indication.get(), property), "NULL") << property;
}

TEST(SystemPackageIdentityFailure, AWriteTheIndicationRefusesIsAFailure) {
  // The text PID-42 can't be converted to a uint32, so the write of this one property fails while
  // the class otherwise stays as deployed.
  AlertMachine machine(alerttest::PropertyTypes{{"SystemProductID", "uint32"}});
  machine.AddLocalSystemWithPackage(kPackage);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillSystemPackageIdentity(indication.get()), WBEM_E_FAILED);

  // The writes go serial number, product ID, model. The first stays in place after the failure and
  // the last isn't reached, so nothing is rolled back.
  EXPECT_EQ(Render(indication.get(), "SystemSerialNumber"), "SN-4711");
  EXPECT_EQ(Render(indication.get(), "SystemModel"), "NULL");
}

}  // namespace
