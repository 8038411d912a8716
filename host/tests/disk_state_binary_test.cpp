// The disk state as users see it from the real binary: a replay through warning, critical,
// back to warning and below prints the module's two alerts and one cleared indication, status
// and query show each disk's state after every round, and the JSON line carries the routing
// fields for any disk name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DiskStateBinaryTest : public ::testing::Test {
 protected:
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  std::string Replay(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  qxtesting::ScopedMachineRoot root_;
};

// Used % per round with the default 80/90: warning, critical (within its margin, so the
// warning flag holds), back to the warning band, below warning by more than the margin.
constexpr const char* kRounds[] = {"/data 15\n", "/data 9\n", "/data 15\n", "/data 30\n"};

TEST_F(DiskStateBinaryTest, WarningCriticalBackAndBelowClearsOnce) {
  std::string script;
  for (const char* round : kRounds) script += std::string(round) + "--\n";
  Finished f = Run({"run", "--readings", Replay("all.replay", script), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const auto lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 3u) << f.out;
  EXPECT_NE(lines[0].find("/data  WARNING  threshold 80% used, observed 85% used"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/data  CRITICAL  threshold 90% used, observed 91% used"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("/data  CLEARED  warning 80% used, observed 70% used"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("it was warning"), std::string::npos) << lines[2];
}

// Each run starts armed, as the module does; a run of the first N rounds leaves the state of
// round N, which a separate status and query process read.
TEST_F(DiskStateBinaryTest, StatusAndQueryShowTheStateAfterEachRound) {
  const char* expected[] = {"/data: warning, 85% used", "/data: critical, 91% used", "/data: warning, 85% used",
                            "/data: normal, 70% used"};
  std::string script;
  for (size_t round = 0; round < std::size(kRounds); ++round) {
    script += std::string(kRounds[round]) + "--\n";
    Finished run = Run({"run", "--readings", Replay("prefix.replay", script), "--once"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Finished status = Run({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find(std::string(expected[round]) + ", warning 80%, critical 90%, since "), std::string::npos)
        << "round " << round + 1 << "\n" << status.out;
  }
  Finished query = Run({"query", "--namespace", "root\\QXQ\\default", "--format", "json", "SELECT * FROM QX_DiskState"});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  const auto json = nlohmann::json::parse(query.out);
  EXPECT_EQ(json["Name"], "/data");
  EXPECT_EQ(json["State"], "normal");
  EXPECT_EQ(json["WarningIndications"], 1u);
  EXPECT_EQ(json["CriticalIndications"], 1u);
  EXPECT_EQ(json["ClearedIndications"], 1u);
}

TEST_F(DiskStateBinaryTest, JsonLinesCarryTheRoutingFieldsForAnyDiskName) {
  // Raw bytes FF FE are not UTF-8: the name gets them as \xFF\xFE.
  const std::string raw = "/mnt/\"q\" back\\slash \xFF\xFE";
  const std::string name = "/mnt/\"q\" back\\slash \\xFF\\xFE";
  Finished f = Run({"run", "--readings", Replay("odd.replay", raw + " 5\n--\n" + raw + " 50\n"), "--once", "--format",
                    "json"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const auto lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  const struct {
    const char* severity;
    const char* state;
    unsigned used, threshold;
  } expected[] = {{"critical", "critical", 95, 90}, {"cleared", "normal", 50, 80}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto json = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(json["disk"], name) << lines[i];
    EXPECT_EQ(json["severity"], expected[i].severity);
    EXPECT_EQ(json["state"], expected[i].state);
    EXPECT_EQ(json["used_percent"], expected[i].used);
    EXPECT_EQ(json["threshold_percent"], expected[i].threshold);
    EXPECT_TRUE(json["host"].is_string());
    // RFC 3339 with an offset: 2026-12-22T18:37:13.123+01:00
    const std::string time = json["time"];
    ASSERT_EQ(time.size(), 29u) << time;
    EXPECT_EQ(time[10], 'T');
    EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
    for (const char* key : {"device", "fstype", "size_bytes", "free_bytes"}) EXPECT_TRUE(json.contains(key)) << key;
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["PerceivedSeverity"], 6);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["Disk"], name);
}

// Monitoring-plugin exit codes, one summary line on standard output and nothing else there.
TEST_F(DiskStateBinaryTest, CheckModeExitsByTheWorstStateWithOneSummaryLine) {
  struct Case {
    const char* name;
    std::string replay;
    int exitCode;
    std::string line;
  };
  const Case cases[] = {
      {"Normal", "/ 77\n/data 50\n", 0, "DISK OK - 2 disk(s) normal | '/'=23%;80;90;0;100 '/data'=50%;80;90;0;100\n"},
      {"Warning", "/ 77\n/data 15\n", 1,
       "DISK WARNING - /data warning (85% used, warning 80%) | '/'=23%;80;90;0;100 '/data'=85%;80;90;0;100\n"},
      {"Critical", "/ 15\n/mnt/it's 5\n", 2,
       "DISK CRITICAL - /mnt/it's critical (95% used, critical 90%); / warning (85% used, warning 80%) | "
       "'/'=85%;80;90;0;100 '/mnt/it''s'=95%;80;90;0;100\n"},
      {"NoDiskIsUnknown", "--\n", 3, "DISK UNKNOWN - no disk could be read\n"},
  };
  for (const Case& c : cases) {
    qxtesting::ScopedMachineRoot root;  // each case starts with a machine of its own
    Finished f = RunWmihost(
        {"run", "--readings", ::host::testing::WriteTextFile(root.path(), "c.replay", c.replay), "--once", "--check"},
        root.path());
    EXPECT_EQ(f.exitCode, c.exitCode) << c.name << "\n" << f.err;
    EXPECT_EQ(f.out, c.line) << c.name;
  }
  // --check needs --once: a usage error.
  EXPECT_EQ(Run({"run", "--check"}).exitCode, 2);
}

}  // namespace
}  // namespace host
