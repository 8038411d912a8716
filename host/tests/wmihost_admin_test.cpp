// wmihost's administrator commands as users run them: the real binary in a child process with
// a machine root of its own. What each command prints, and how it refuses what it cannot do.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

class WmihostAdminTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  // Compiles `mof` into this machine's repository.
  void Compile(const std::string& mof) {
    Finished f = Run({"mofcomp", WriteFile("fixture.mof", mof)});
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
  }
  // The lines of `text`.
  static std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  qxtesting::ScopedMachineRoot root_;
};

constexpr char kWideValues[] = R"(#pragma namespace("\\\\.\\root\\default")
class T_Wide
{
  [key] string Name;
  uint32 U32; uint16 U16; sint32 S32; uint64 U64; sint64 S64; uint8 U8; sint8 S8; char16 C; uint32 A[];
};
class T_Sub : T_Wide {};
instance of T_Wide
{
  Name = "x"; U32 = 4294967295; U16 = 65535; S32 = -1; U64 = 18446744073709551615;
  S64 = -9223372036854775808; U8 = 255; S8 = -128; C = 'a'; A = {4294967295, 1};
};
)";

TEST_F(WmihostAdminTest, QueryJsonFollowsEachPropertysCimType) {
  Compile(kWideValues);
  Finished f = Run({"query", "--namespace", "root\\default", "--format", "json", "SELECT * FROM T_Wide"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const auto json = nlohmann::json::parse(f.out);
  EXPECT_EQ(json["U32"], 4294967295u);
  EXPECT_EQ(json["U16"], 65535);
  EXPECT_EQ(json["S32"], -1);
  EXPECT_EQ(json["U64"], 18446744073709551615u);
  EXPECT_EQ(json["S64"], INT64_MIN);
  EXPECT_EQ(json["U8"], 255);
  EXPECT_EQ(json["S8"], -128);
  EXPECT_EQ(json["C"], "a");
  EXPECT_EQ(json["A"], nlohmann::json::parse("[4294967295, 1]"));
}

TEST_F(WmihostAdminTest, QueryJsonOfAClassNamesTheClassAndWhereItComesFrom) {
  Compile(kWideValues);
  Finished f = Run({"query", "--namespace", "root\\default", "--format", "json",
                    "SELECT * FROM meta_class WHERE __CLASS = 'T_Sub'"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out.substr(0, f.out.find("\"Name\"")),
            R"({"__CLASS":"T_Sub","__SUPERCLASS":"T_Wide","__DERIVATION":["T_Wide"],)");
}

TEST_F(WmihostAdminTest, RunJsonPrintsAnUnsigned32BitEventCategoryAsUnsigned) {
  Compile(R"(#pragma namespace("\\\\.\\root\\QXQ")
instance of QX_ErrorMetadataForAlertIndication
{
  ErrorID1 = "QX Disk Threshold"; ErrorID2 = "2"; Description = "Disk %s is filling up.";
  AlertType = 5; Severity = 3; ProbableCause = 50; EventCategory = 4294967295;
};
)");
  Finished f = Run({"run", "--readings", WriteFile("warn.replay", "C:\\ 15\n"), "--once", "--format", "json"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::vector<std::string> lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 1u) << f.out << f.err;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["EventCategory"], 4294967295u) << lines[0];
}

TEST_F(WmihostAdminTest, ANameWithControlCharactersStaysOnOneLineInEveryListing) {
  const std::string forged = "/srv/a\nC:\\         1%       2%";
  ASSERT_EQ(Run({"thresholds", "set", forged, "--warning", "70", "--critical", "85"}).exitCode, 0);
  Finished list = Run({"thresholds", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const std::vector<std::string> rows = Lines(list.out);
  ASSERT_EQ(rows.size(), 2u) << list.out;
  EXPECT_EQ(rows[1].rfind("/srv/a\\nC:\\   ", 0), 0u) << rows[1];
  Finished status = Run({"status"});
  EXPECT_NE(status.out.find("  /srv/a\\nC:\\         1%       2%: warning 70%"), std::string::npos) << status.out;
}

TEST_F(WmihostAdminTest, AnIndicationForANameWithControlCharactersIsOneTextLine) {
  Finished f = Run({"run", "--readings", WriteFile("esc.replay", "/mnt/a\x1b[2K\tb 5\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::vector<std::string> lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 1u) << f.out;
  EXPECT_NE(lines[0].find("  /mnt/a\\x1B[2K\\tb  CRITICAL  threshold 90% used"), std::string::npos) << lines[0];
}

// A command refused: its exit code (2 a usage error, 1 a failure) and what the message names.
// "{root}" in an argument stands for the machine root, which holds the files of SetUp.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string named;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class WmihostRefusalTest : public WmihostAdminTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    WriteFile("over100.replay", "C:\\ 50\nX 150\n");
    WriteFile("ok.mof", "class T_Ok { [key] string Name; };\n");
    std::filesystem::create_directory(root_.path() + "/mofs");
  }
  std::vector<std::string> Args() {
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args) {
      if (const size_t at = a.find("{root}"); at != std::string::npos) a.replace(at, 6, root_.path());
    }
    return args;
  }
};

TEST_P(WmihostRefusalTest, ExitsWithTheReadmesCodeAndNamesWhatWasWrong) {
  Finished f = Run(Args());
  EXPECT_EQ(f.exitCode, GetParam().exitCode) << f.out << f.err;
  EXPECT_NE(f.err.find(GetParam().named), std::string::npos) << f.err;
  EXPECT_EQ(f.out.find("Stored"), std::string::npos) << f.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WmihostRefusalTest,
    ::testing::Values(
        Refusal{"CriticalOf100", {"thresholds", "set", "D", "--warning", "99", "--critical", "100"}, 2,
                "100 percent is never crossed"},
        Refusal{"ReplayOver100Free", {"run", "--readings", "{root}/over100.replay", "--once"}, 1,
                "over100.replay:2: percent free '150' is over 100"},
        Refusal{"MofcompOfADirectory", {"mofcomp", "{root}/mofs"}, 1, "/mofs' is a directory, not a MOF file"},
        Refusal{"MofcompDirectoryAfterAFile", {"mofcomp", "{root}/ok.mof", "{root}/mofs"}, 1, "is a directory"},
        Refusal{"MofcompDoubleDashCheck", {"mofcomp", "--check", "{root}/ok.mof"}, 2, "unknown option '--check'"},
        Refusal{"ThresholdsUnknownSubcommand", {"thresholds", "bogus"}, 2, "unknown subcommand 'bogus'"},
        Refusal{"QueryUnknownClass", {"query", "SELECT * FROM QXVelDiskThresh"}, 1,
                "no class 'QXVelDiskThresh' in namespace 'root\\CIMv2'"},
        Refusal{"QueryUnknownProperty",
                {"query", "SELECT Nope FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk"}, 1,
                "class 'Win32_PerfFormattedData_PerfDisk_LogicalDisk' in namespace 'root\\CIMv2' has no property 'Nope'"},
        Refusal{"QueryUnknownPropertyInWhere",
                {"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh WHERE Nme = 'C:'"}, 1,
                "has no property 'Nme'"},
        Refusal{"QueryUnknownNamespace", {"query", "--namespace", "root\\nope", "SELECT * FROM X"}, 1,
                "there is no namespace 'root\\nope'"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(WmihostAdminTest, MofcompBeforeItsFirstFileChecksThemAll) {
  std::filesystem::create_directory(root_.path() + "/mofs");
  Run({"mofcomp", WriteFile("ok.mof", "class T_Ok { [key] string Name; };\n"), root_.path() + "/mofs"});
  Finished f = Run({"query", "--namespace", "root\\default", "SELECT * FROM meta_class WHERE __CLASS = 'T_Ok'"});
  EXPECT_EQ(f.out, "") << "nothing is compiled when one of the files is not a MOF file";
}

// What --help shows for each subcommand: its syntax, and an example that works.
TEST_F(WmihostAdminTest, EverySubcommandsHelpShowsItsSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {
      {{"reg", "--help"}, "usage: reg query KEY"},
      {{"reg", "query", "--help"}, "usage: reg query KEY"},
      {{"mofcomp", "--help"}, "usage: wmihost mofcomp [-check]"},
      {{"mofcomp", "-h"}, "usage: wmihost mofcomp [-check]"},
      {{"run", "--help"}, "--interval INT:INT in [1 - 86400]=10"},
      {{"query", "--help"}, "wmihost query --namespace 'root\\QXQ\\default' \"SELECT * FROM QXVelDiskThresh\""},
  };
  for (const Case& c : cases) {
    Finished f = Run(c.args);
    EXPECT_EQ(f.exitCode, 0) << c.args[0] << ": " << f.err;
    EXPECT_NE(f.out.find(c.shown), std::string::npos) << c.args[0] << ": " << f.out;
  }
  ASSERT_EQ(Run({"thresholds", "set", "C:\\", "--warning", "70", "--critical", "85"}).exitCode, 0);
  Finished example = Run({"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh"});
  EXPECT_EQ(example.exitCode, 0) << example.err;
  EXPECT_NE(example.out.find("WarningThreshold = 70;"), std::string::npos) << example.out;
}

}  // namespace
}  // namespace host
