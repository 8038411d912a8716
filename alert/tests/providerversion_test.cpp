/*
 * Checks how the provider's version text is put together from QX_SoftwareIdentity instances. Each
 * case compiles its instances into an AlertMachine, spawns an indication, calls
 * FillProviderVersion and reads ProviderVersion back. Finding no usable identity, or not even the
 * class, is a success that leaves the property null; only a refused write is a failure.
 */
#include <gtest/gtest.h>

#include "alert/hostdescriptors.h"
#include "alert/tests/support/alert_machine.h"
#include "alert/tests/support/recording_object.h"

namespace {

using alerttest::AlertMachine;
using alerttest::Render;

struct VersionCase {
  const char* name;
  const char* identities;  // instances of QX_SoftwareIdentity
  const char* expected;
};
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

const VersionCase kVersionCases[] = {
    {"TheFourNumbersInOrder",
     "instance of QX_SoftwareIdentity { InstanceID = \"a\"; IdentityInfoValue = {\"qxwmiver.dll\"};"
     " MajorVersion = 2; MinorVersion = 10; RevisionNumber = 0; BuildNumber = 12; };",
     "2.10.0.12"},
    {"AFullPathEndingInTheModuleName",
     "instance of QX_SoftwareIdentity { InstanceID = \"a\";"
     " IdentityInfoValue = {\"QX WMI\", \"C:\\\\Program Files\\\\Quexal\\\\qxwmiver.dll\"};"
     " MajorVersion = 1; MinorVersion = 2; RevisionNumber = 3; BuildNumber = 4; };",
     "1.2.3.4"},
    {"TheModuleNameInUpperCaseDoesNotMatch",
     "instance of QX_SoftwareIdentity { InstanceID = \"a\"; IdentityInfoValue = {\"QXWMIVER.DLL\"};"
     " MajorVersion = 1; MinorVersion = 2; RevisionNumber = 3; BuildNumber = 4; };",
     "NULL"},
    {"AnIncompleteIdentityIsPassedForALaterCompleteOne",
     "instance of QX_SoftwareIdentity { InstanceID = \"a\"; IdentityInfoValue = {\"qxwmiver.dll\"};"
     " MajorVersion = 9; MinorVersion = 9; RevisionNumber = 9; };"
     "instance of QX_SoftwareIdentity { InstanceID = \"b\"; IdentityInfoValue = {\"other.dll\"};"
     " MajorVersion = 8; MinorVersion = 8; RevisionNumber = 8; BuildNumber = 8; };"
     "instance of QX_SoftwareIdentity { InstanceID = \"c\"; IdentityInfoValue = {\"x\", \"qxwmiver.dll\"};"
     " MajorVersion = 3; MinorVersion = 0; RevisionNumber = 65535; BuildNumber = 7; };",
     "3.0.65535.7"},
    {"AnIdentityWithoutValues",
     "instance of QX_SoftwareIdentity { InstanceID = \"a\";"
     " MajorVersion = 1; MinorVersion = 2; RevisionNumber = 3; BuildNumber = 4; };",
     "NULL"},
    {"NoIdentity", "", "NULL"},
};

class ProviderVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ProviderVersion, ComesFromTheFirstCompleteIdentityOfTheProviderModule) {
  AlertMachine machine;
  machine.Compile(std::string("#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n") + GetParam().identities + "\n");
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  // The result is S_OK for every case, those without a version included, so only the property
  // shows whether one was found.
  EXPECT_EQ(FillProviderVersion(indication.get()), S_OK);

  EXPECT_EQ(Render(indication.get(), "ProviderVersion"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderVersion, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderVersionWithoutTheClass, IsNoFailure) {
  AlertMachine machine({}, /*withSources=*/false);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillProviderVersion(indication.get()), S_OK);
  EXPECT_EQ(Render(indication.get(), "ProviderVersion"), "NULL");
}

TEST(ProviderVersionWrite, ThatTheIndicationRefusesIsAFailure) {
  AlertMachine machine(alerttest::PropertyTypes{{"ProviderVersion", "uint32"}});
  machine.Compile(std::string("#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n") + kVersionCases[0].identities);
  com_ptr<IWbemClassObject> indication = machine.SpawnIndication();

  EXPECT_EQ(FillProviderVersion(indication.get()), WBEM_E_FAILED);
}

}  // namespace
