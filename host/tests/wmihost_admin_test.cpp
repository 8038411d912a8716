// wmihost's administrator commands as users run them: the real binary in a child process with
// a machine root of its own. What each command prints, and how it refuses what it cannot do.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace host
