// Watch policies and threshold commands from the real binary: a policy compiled from MOF
// leaves a pattern out, brings a tmpfs in, sets thresholds by file-system type with the most
// specific policy winning; threshold commands say what they did to which root; pairs stored
// by MOF that never alert are shown with the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "disks.h"
#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

// The backslashes are escaped twice, once for C++ and once for MOF, so the compiler of the MOF
// text ends up with \\.\root\QXQ\default. The closing newline lets a test's own text start on the
// next line.
constexpr char kPolicyNamespace[] = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\\\\default\")\n";

// Gives each test a machine root of its own. Every Run is a separate wmihost process, so what one
// command leaves for the next is what it stored under that root.
class WatchPolicyBinaryTest : public ::testing::Test {
 protected:
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  std::string File(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  // Sets the machine up (deployment and default policy), then compiles `mof`.
  void Compile(const std::string& mof) {
    // The setup run has to come first, since the policies compiled next are instances of a class
    // that the deployment brings. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(Run({"run", "--readings", File("setup.replay", "--\n"), "--once"}).exitCode, 0);
    Finished f = Run({"mofcomp", File("policy.mof", std::string(kPolicyNamespace) + mof)});
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
  }
  qxtesting::ScopedMachineRoot root_;
};

// This machine's mounts as wmihost reads them (the tests below compare with them on purpose).
std::vector<MountEntry> LiveMounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

TEST_F(WatchPolicyBinaryTest, APolicyLeavesAMountPatternOut) {
  Compile("instance of QX_DiskWatchPolicy { Name = \"no-scratch\"; MountPoint = \"/scratch*\"; Watch = FALSE; };\n");
  // The number in a readings line is the free percentage, so both paths are at 95% used. The alert
  // for /data shows that the run did evaluate its readings, which gives the missing /scratch its
  // meaning.
  Finished f = Run({"run", "--readings", File("r.replay", "/scratch/tmp 5\n/data 5\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.out.find("/data  CRITICAL"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("/scratch"), std::string::npos) << f.out;
  Finished list = Run({"thresholds", "list"});
  EXPECT_EQ(list.out.find("/scratch"), std::string::npos) << list.out;
}

TEST_F(WatchPolicyBinaryTest, TheDefaultPolicyIsAnInstanceTheAdministratorChanges) {
  Compile("instance of QX_DiskWatchPolicy { Name = \"default\"; MountPoint = \"*\"; WarningThreshold = 50; "
          "CriticalThreshold = 60; };\n");
  // 45% free is 55% used, which lies between the new 50 and 60, so a WARNING shows that the
  // changed pair is in force.
  Finished f = Run({"run", "--readings", File("r.replay", "/data 45\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.out.find("/data  WARNING  threshold 50% used, observed 55% used"), std::string::npos) << f.out;
  EXPECT_NE(f.err.find("/data: default thresholds, warning 50% and critical 60% used"), std::string::npos) << f.err;
}

TEST_F(WatchPolicyBinaryTest, ATypedPolicyBringsATmpfsIn) {
  bool shm = false;
  for (const auto& m : LiveMounts()) shm = shm || (m.mountPoint == "/dev/shm" && m.fsType == "tmpfs");
  if (!shm) GTEST_SKIP() << "this machine has no tmpfs on /dev/shm";
  // Taken before the policy exists, this shows that a tmpfs is not watched by itself. Without it,
  // the check after the policy would prove nothing.
  ASSERT_EQ(Run({"run", "--once"}).err.find("watching /dev/shm"), std::string::npos);
  // The pair is set high because the next run reads the live mount, and the status check below
  // expects it to be normal, which holds only while /dev/shm is under 97% used.
  Compile("instance of QX_DiskWatchPolicy { Name = \"shm\"; MountPoint = \"/dev/shm\"; FileSystemTypes = {\"tmpfs\"}; "
          "WarningThreshold = 97; CriticalThreshold = 98; };\n");
  Finished f = Run({"run", "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.err.find("watching /dev/shm"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("/dev/shm: thresholds of policy shm, warning 97% and critical 98% used"), std::string::npos)
      << f.err;
  Finished status = Run({"status"});
  EXPECT_NE(status.out.find("  /dev/shm: normal, "), std::string::npos) << status.out;
}

// A policy by type gives its thresholds; a more specific one wins, and the row the first
// policy made follows the winner (it was never the administrator's).
TEST_F(WatchPolicyBinaryTest, ThresholdsByTypeWithTheMostSpecificWinning) {
  std::optional<MountEntry> disk;
  for (const auto& m : SelectDisks(LiveMounts())) {
    // The mount point is pasted into a quoted MOF string and read there as a pattern, so paths
    // with quotes, backslashes or wildcard characters are passed over. The first remaining disk is
    // used.
    if (!disk && m.mountPoint.find_first_of("\"\\*?[") == std::string::npos) disk = m;
  }
  if (!disk) GTEST_SKIP() << "this machine has no disk wmihost watches";
  Compile("instance of QX_DiskWatchPolicy { Name = \"by-type\"; MountPoint = \"*\"; FileSystemTypes = {\"" +
          disk->fsType + "\"}; WarningThreshold = 97; CriticalThreshold = 98; };\n");
  ASSERT_EQ(Run({"run", "--once"}).exitCode, 0);
  EXPECT_NE(Run({"thresholds", "list"}).out.find(disk->mountPoint), std::string::npos);
  // Lists the thresholds afresh at each call and returns the row of this disk, or an empty text
  // when there is none. The space after the mount point keeps /data from matching the row of
  // /data2.
  auto rowOf = [&] {
    const std::string list = Run({"thresholds", "list"}).out;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(disk->mountPoint + " ", 0) == 0) return line;
    }
    return std::string();
  };
  // The spaces are the column padding of the list, so a change of its layout breaks these
  // comparisons. Each stage of the test uses another pair, 97/98, 95/99 and then 70/85, so a row
  // left over from an earlier stage cannot pass.
  EXPECT_NE(rowOf().find("97%       98%"), std::string::npos) << rowOf();

  // Both policies now match the disk. The one naming its mount point must win over the "*" with a
  // type, and the existing row must move from 97/98 to 95/99.
  Finished more = Run({"mofcomp", File("specific.mof", std::string(kPolicyNamespace) +
                                                      "instance of QX_DiskWatchPolicy { Name = \"this-disk\"; "
                                                      "MountPoint = \"" + disk->mountPoint +
                                                      "\"; WarningThreshold = 95; CriticalThreshold = 99; };\n")});
  ASSERT_EQ(more.exitCode, 0) << more.err;
  ASSERT_EQ(Run({"run", "--once"}).exitCode, 0);
  EXPECT_NE(rowOf().find("95%       99%"), std::string::npos) << rowOf();

  // The administrator's own row is left alone by every policy from then on.
  ASSERT_EQ(Run({"thresholds", "set", disk->mountPoint, "--warning", "70", "--critical", "85"}).exitCode, 0);
  // Another run gives the policies their chance to overwrite the row, which must stay at 70/85.
  ASSERT_EQ(Run({"run", "--once"}).exitCode, 0);
  EXPECT_NE(rowOf().find("70%       85%"), std::string::npos) << rowOf();
  // With the administrator's row gone, the thresholds fall back to the more specific policy,
  // 95/99, and not to the 97/98 of the policy by type.
  Finished removed = Run({"thresholds", "remove", disk->mountPoint});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_NE(removed.err.find("the thresholds of policy this-disk now apply (warning 95%, critical 99% used)"),
            std::string::npos)
      << removed.err;
}

// Uses a path that is not mounted, so the command must succeed and still say that nothing is
// watched there yet. Stdout carries exactly the new pair, while the remarks about the disk and the
// machine root go to stderr.
TEST_F(WatchPolicyBinaryTest, ThresholdCommandsSayWhatTheyChangedAndWhere) {
  Finished set = Run({"thresholds", "set", "/not/mounted/here", "--warning", "70", "--critical", "85"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "/not/mounted/here: warning 70%, critical 85% used\n");
  EXPECT_NE(set.err.find("/not/mounted/here: not a watched disk now; it takes effect when it is mounted"),
            std::string::npos)
      << set.err;
  EXPECT_NE(set.err.find("changed machine root " + root_.path()), std::string::npos) << set.err;
  Finished removed = Run({"thresholds", "remove", "/not/mounted/here"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_NE(removed.err.find("changed machine root " + root_.path()), std::string::npos) << removed.err;
  // Unlike the removal for a watched disk, this one must not announce a policy's thresholds as
  // taking over.
  EXPECT_EQ(removed.err.find("now apply"), std::string::npos) << removed.err;
}

// The short forms: the default policy's pair and a pattern left out, each naming the root.
TEST_F(WatchPolicyBinaryTest, ThresholdsDefaultAndIgnore) {
  // An empty text compiles just the namespace line; the call is made for the setup run, which
  // creates the default policy changed next.
  Compile("");
  Finished def = Run({"thresholds", "default", "--warning", "60", "--critical", "70"});
  ASSERT_EQ(def.exitCode, 0) << def.err;
  EXPECT_NE(def.err.find("changed machine root " + root_.path()), std::string::npos) << def.err;
  Finished ignore = Run({"thresholds", "ignore", "/scratch*"});
  ASSERT_EQ(ignore.exitCode, 0) << ignore.err;
  EXPECT_NE(ignore.err.find("changed machine root " + root_.path()), std::string::npos) << ignore.err;
  // At 95% used, /scratch/a would be past both thresholds, so its absence comes from the ignored
  // pattern. /data at 65% used lies between 60 and 70 and must give a WARNING.
  Finished f = Run({"run", "--readings", File("r.replay", "/scratch/a 5\n/data 35\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.out.find("/data  WARNING  threshold 60% used, observed 65% used"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("/scratch"), std::string::npos) << f.out;
  // The same refusals as thresholds set: 100 never alerts.
  Finished refused = Run({"thresholds", "default", "--warning", "90", "--critical", "100"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("100 percent is never crossed"), std::string::npos) << refused.err;
}

TEST_F(WatchPolicyBinaryTest, PairsStoredByMofThatNeverAlertAreShownWithTheReason) {
  // Neither pair would pass ValidateThresholds, but MOF stores them all the same: one has a
  // warning of 0, the other a warning of 90 above its critical 80.
  Compile(
      "instance of QXVelDiskThresh { Name = \"/zero\"; WarningThreshold = 0; CriticalThreshold = 90; };\n"
      "instance of QXVelDiskThresh { Name = \"/upside\"; WarningThreshold = 90; CriticalThreshold = 80; };\n");
  // 1% free is 99% used, beyond every number in both pairs, and still no alert may be printed. The
  // reason has to appear in the list and in the status instead.
  Finished f = Run({"run", "--readings", File("r.replay", "/zero 1\n/upside 1\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out, "");
  const std::string list = Run({"thresholds", "list"}).out;
  EXPECT_NE(list.find("never alerts: the warning threshold is 0"), std::string::npos) << list;
  EXPECT_NE(list.find("never alerts: the warning threshold (90) is not below the critical threshold (80)"),
            std::string::npos)
      << list;
  const std::string status = Run({"status"}).out;
  EXPECT_NE(status.find("/upside: warning 90%, critical 80% used; never alerts: the warning threshold (90)"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("/zero: normal, 99% used, warning 0%, critical 90% (never alerts: the warning threshold is 0)"),
            std::string::npos)
      << status;
}

}  // namespace
}  // namespace host
