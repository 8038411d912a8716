// wmihost as users run it: the real binary in a child process with a machine root of its own,
// the real module, the real WMI service stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include <machine.h>
#include <utf.h>

#include "support/process.h"
#include "testing/machine_root.h"
#include "testing/small_file_system.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::Running;
using ::host::testing::RunWmihost;

constexpr int kBound = 60000;  // against a hung child only

// Reads from the source tree, whose path the build passes in as QX_SOURCE_DIR.
std::string TestData(const std::string& name) {
  return std::string(QX_SOURCE_DIR) + "/host/tests/testdata/" + name;
}

// Every command in a test is a new process on the same root, so later commands see what earlier
// ones stored. Another test starts with a root of its own.
class WmihostTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }

  // The diagnostic log as UTF-8 text.
  std::string DiagnosticLog() {
    // Opened in binary because the file holds UTF-16 units. A file that does not exist gives an
    // empty text, so a search in it simply finds nothing.
    std::ifstream in(platform::MapWindowsPath(u"C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log"),
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string wide;
    // Joins each pair of bytes with the low byte first: 44 00 becomes 0x0044, the letter D. A
    // single byte left at the end is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // The casts matter where char is signed: a byte such as 0xE4 would otherwise be extended to
      // 0xFFE4 and overwrite the high byte.
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return platform::ToUtf8(wide);
  }

  qxtesting::ScopedMachineRoot root_;
};

// These are strings because the module's indications carry them as JSON strings, and a JSON string
// never equals a number. The cleared line's ObservedValue is compared with the number 77.
struct Expected {
  std::string eventId, threshold, observed;
};

// Usage goes to 85 (warning), 91 (critical), back to 89 (warning), down to 77 (cleared) and up to
// 81 (warning). The order of the first four module events is fixed by i, while the host's own
// cleared line is counted apart.
TEST_F(WmihostTest, ReplayOfTheHysteresisSequenceRaisesExactlyTheExpectedIndications) {
  Finished f = Run({"run", "--readings", TestData("hysteresis.replay"), "--once", "--format", "json"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // Event 2 is the warning and event 1 the critical one, each with the threshold it refers to.
  const std::vector<Expected> expected = {{"2", "80", "85"}, {"1", "90", "91"}, {"2", "80", "89"}, {"2", "80", "81"}};
  std::istringstream lines(f.out);
  std::string line;
  size_t i = 0, cleared = 0;
  while (std::getline(lines, line)) {
    const auto json = nlohmann::json::parse(line);
    // The host's own indication: the disk is back below warning once, at 77% used.
    if (json["severity"] == "cleared") {
      EXPECT_EQ(json["ObservedValue"], 77) << line;
      ++cleared;
      continue;
    }
    // Stops the test here, since the lines below would read past the end of expected.
    ASSERT_LT(i, expected.size()) << "unexpected indication: " << line;
    EXPECT_EQ(json["disk"], "C:\\") << line;
    EXPECT_EQ(json["EventID"], expected[i].eventId) << line;
    EXPECT_EQ(json["ThresholdValue"], expected[i].threshold) << line;
    EXPECT_EQ(json["ObservedValue"], expected[i].observed) << line;
    EXPECT_EQ(json["ProviderName"], "QX Disk Threshold");
    EXPECT_NE(json["Description"].get<std::string>().find("C:\\"), std::string::npos) << line;
    EXPECT_EQ(json["SystemCreationClassName"], "QX_WinComputerSystem");
    ++i;
  }
  // Catches the opposite case: a run that ended with fewer indications than expected.
  EXPECT_EQ(i, expected.size()) << f.out << f.err;
  EXPECT_EQ(cleared, 1u) << f.out;
  // The module writes this line itself, so it shows that the run unloaded it before the process
  // ended.
  EXPECT_NE(DiagnosticLog().find("DLL is unloaded."), std::string::npos);
}

TEST_F(WmihostTest, TextOutputIsOneReadableLinePerIndication) {
  Finished f = Run({"run", "--readings", TestData("hysteresis.replay"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  std::istringstream lines(f.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Four indications from the module and one cleared line from the host. ASSERT protects the
  // indexes below.
  ASSERT_EQ(got.size(), 5u) << f.out;
  EXPECT_NE(got[0].find("C:\\  WARNING  threshold 80% used, observed 85% used"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("C:\\  CRITICAL  threshold 90% used, observed 91% used"), std::string::npos) << got[1];
  // Back from critical into the warning band: the warning is true of a disk that fell, too.
  EXPECT_TRUE(got[2].ends_with("observed 89% used  The used space on disk C:\\ is above its warning threshold."))
      << got[2];
  EXPECT_NE(got[3].find("C:\\  CLEARED  warning 80% used, observed 77% used"), std::string::npos) << got[3];
  EXPECT_NE(got[4].find("C:\\  WARNING  threshold 80% used, observed 81% used"), std::string::npos) << got[4];
}

TEST_F(WmihostTest, AMalformedReplayStopsBeforeAnythingIsDelivered) {
  // "1x" is not a number, and it stands on the second line, so the message must point past the
  // good first line. "--" ends a round of readings.
  const std::string replay = WriteFile("bad.replay", "C:\\ 50\n/srv 1x\n--\n");
  Finished f = Run({"run", "--readings", replay, "--once"});
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_NE(f.err.find("bad.replay:2:"), std::string::npos) << f.err;
  EXPECT_EQ(f.out, "");
}

// A binding holds only the paths of its filter and consumer, so mofcomp accepts one whose ends do
// not exist. The fault shows up when a run tries to start it, and the run must go on without it.
TEST_F(WmihostTest, ABrokenBindingIsReportedOnce) {
  const std::string mof = WriteFile("broken.mof", R"(#pragma namespace("\\\\.\\root\\subscription")
instance of __FilterToConsumerBinding { Filter = "__EventFilter.Name=\"nowhere\"";
  Consumer = "CommandLineEventConsumer.Name=\"nobody\""; };
)");
  ASSERT_EQ(Run({"mofcomp", mof}).exitCode, 0);
  Finished f = Run({"run", "--readings", TestData("hysteresis.replay"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  size_t count = 0;
  // Counts the matches, because reporting the same binding again and again would pass a plain
  // search.
  for (size_t at = f.err.find("not started"); at != std::string::npos; at = f.err.find("not started", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << f.err;
  EXPECT_NE(f.err.find("wmihost: notice: binding "), std::string::npos) << f.err;
  // The service's own log lines must not reach the user beside the notice.
  EXPECT_EQ(f.err.find("wbem: "), std::string::npos) << f.err;
}

TEST_F(WmihostTest, ThresholdsAreSetListedAndRemovedAndBadValuesChangeNothing) {
  // The name holds a space and double quotes, which must survive being stored, listed and removed.
  ASSERT_EQ(Run({"thresholds", "set", "/srv/my \"data\"", "--warning", "70", "--critical", "85"}).exitCode, 0);
  // A warning of 95 is not below a critical of 85, so this is a usage error. The list that follows
  // must still show 70 and 85 from the first command.
  Finished bad = Run({"thresholds", "set", "/srv/my \"data\"", "--warning", "95", "--critical", "85"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("below the critical"), std::string::npos) << bad.err;
  Finished list = Run({"thresholds", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("/srv/my \"data\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("70%"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("85%"), std::string::npos) << list.out;
  EXPECT_EQ(Run({"thresholds", "remove", "/srv/my \"data\""}).exitCode, 0);
  // The row is gone by now, so the same command fails with 1, not with the usage error's 2.
  Finished again = Run({"thresholds", "remove", "/srv/my \"data\""});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("has no thresholds"), std::string::npos) << again.err;
}

TEST_F(WmihostTest, QueryPrintsInstancesAndABadQueryNamesThePosition) {
  Finished good = Run({"query", "--namespace", "root\\QXQ", "--format", "json",
                       "SELECT * FROM QX_ErrorMetadataForAlertIndication WHERE ErrorID2 = '1'"});
  ASSERT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("\"ErrorID1\":\"QX Disk Threshold\""), std::string::npos) << good.out;
  // FORM is misspelt on purpose: the class exists, so only the syntax can be at fault. A bad query
  // counts as a failure, not as a usage error.
  Finished bad = Run({"query", "SELECT * FORM Win32_PerfFormattedData_PerfDisk_LogicalDisk"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("position"), std::string::npos) << bad.err;
}

TEST_F(WmihostTest, SigtermStopsARunCleanly) {
  Running run({"run", "--interval", "1"}, root_.path());
  // Waits until a disk is reported, so that the signal reaches a run that is already watching and
  // not one still starting.
  ASSERT_TRUE(run.WaitForErr("watching", kBound) || run.WaitForErr("replayed", 1)) << "no disk was watched";
  run.Signal(SIGTERM);
  Finished f = run.Wait();
  // A child ended by a signal is reported with the negated signal number, as the SIGKILL check
  // further down shows. So 0 means the run caught SIGTERM and finished by itself.
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(DiagnosticLog().find("DLL is unloaded."), std::string::npos);
}

// libcurl and the thirty-odd libraries below it are loaded by the first mail sent, not by
// every run that watches disks.
TEST_F(WmihostTest, ARunThatSendsNoMailDoesNotMapTheMailLibrary) {
  const std::string replay = WriteFile("one.replay", "C:\\ 50\n");
  // Without --once the run stays alive after its replay, which leaves time to read its memory map.
  Running run({"run", "--readings", replay}, root_.path());
  ASSERT_TRUE(run.WaitForErr("replayed", kBound));
  std::ifstream maps("/proc/" + std::to_string(run.pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // A control for the next check: with an empty or foreign map, searching for libcurl would find
  // nothing and prove nothing.
  EXPECT_NE(mapped.find("QXWmiDiskTEvt"), std::string::npos) << "not the running wmihost's maps";
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

// The module's named events are machine-wide: a second watcher would take the first one's
// wake-ups. It refuses at once and names the holder; a killed run leaves the root free.
TEST_F(WmihostTest, ASecondRunOnTheSameRootRefusesAndNamesTheFirst) {
  const std::string replay = WriteFile("one.replay", "C:\\ 50\n");
  // Left without --once, so it still holds the root while the second run tries to take it.
  Running first({"run", "--readings", replay}, root_.path());
  ASSERT_TRUE(first.WaitForErr("replayed", kBound));
  Finished second = Run({"run", "--readings", replay, "--once"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("the machine root " + root_.path() + " is watched by process " +
                            std::to_string(first.pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // SIGKILL gives the process no chance to clean up. The third run can succeed only if the hold on
  // the root ends with the process that had it.
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait().exitCode, -SIGKILL);
  Finished third = Run({"run", "--readings", replay, "--once"});
  EXPECT_EQ(third.exitCode, 0) << third.err;
}

// The run watches the machine's real disks. A second process then lowers one disk's thresholds
// below its present usage, and the running one must raise the alert without a restart.
TEST_F(WmihostTest, AThresholdChangedWhileRunningTakesEffectAtTheNextReading) {
  Running run({"run", "--interval", "1", "--format", "json"}, root_.path());
  std::string watching;
  if (!run.WaitForErr("watching ", kBound, &watching)) GTEST_SKIP() << "this machine has no disk to watch";
  // "wmihost: watching /srv (42% used)"
  const size_t from = watching.find("watching ") + 9;
  // Searches from the end, so a mount point that itself contains " (" is kept whole.
  const size_t paren = watching.rfind(" (");
  const std::string disk = watching.substr(from, paren - from);
  // stoi stops at the percent sign: "42% used)" gives 42.
  const int used = std::stoi(watching.substr(paren + 2));
  // The thresholds set below are 1 and 2 percent, so the disk must be in use beyond both for a
  // critical event.
  if (used < 3) GTEST_SKIP() << disk << " is almost empty";
  ASSERT_EQ(Run({"thresholds", "set", disk, "--warning", "1", "--critical", "2"}).exitCode, 0);
  std::string line;
  // Event 1 is the critical one.
  ASSERT_TRUE(run.WaitForOut("\"EventID\":\"1\"", kBound, &line));
  EXPECT_NE(line.find(disk), std::string::npos) << line;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

// A loop-mounted file system image appears and disappears while wmihost runs.
TEST_F(WmihostTest, AMountThatComesAndGoesIsWatchedAndThenReportedGone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
  const std::string image = root_.path() + "/disk.img", mountPoint = root_.path() + "/mnt";
  // -F makes mkfs accept a plain file where it expects a device.
  const std::string make = "truncate -s 8M " + image + " && mkfs.ext2 -q -F " + image + " >/dev/null 2>&1 && mkdir -p " +
                           mountPoint;
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make an ext2 image (mkfs.ext2)";
  // Started before the mount, so the disk has to be discovered by a later reading and not at
  // start-up.
  Running run({"run", "--interval", "1"}, root_.path());
  if (std::system(("mount -o loop " + image + " " + mountPoint + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine does not allow loop mounts";
  }
  // The result is kept and checked only after the unmount, so a failure cannot leave the image
  // mounted.
  const bool watched = run.WaitForErr("watching " + mountPoint, kBound);
  std::system(("umount " + mountPoint).c_str());
  ASSERT_TRUE(watched);
  EXPECT_TRUE(run.WaitForErr("disk " + mountPoint + " is gone", kBound));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

// How often `text` holds `what`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(WmihostTest, ThresholdsNamedInAnotherCaseAreTheDisksAndAreKept) {
  ASSERT_EQ(Run({"thresholds", "set", "C:\\", "--warning", "30", "--critical", "40"}).exitCode, 0);
  ASSERT_EQ(Run({"thresholds", "set", "c:\\", "--warning", "10", "--critical", "20"}).exitCode, 0);
  // 65 percent free is 35 used. Under the second pair that is critical, over 20. Under the first
  // pair, 30 and 40, it would be only a warning, so the result shows which pair is in force.
  Finished f = Run({"run", "--readings", WriteFile("c.replay", "C:\\ 65\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // The disk found its row, so no default thresholds were stored for it.
  EXPECT_EQ(Count(f.err, "default thresholds"), 0u) << f.err;
  EXPECT_EQ(Count(f.out, "CRITICAL  threshold 20% used, observed 35% used"), 1u) << f.out << f.err;
  Finished list = Run({"thresholds", "list"});
  EXPECT_EQ(Count(list.out, "\n"), 2u) << list.out;  // the heading and one row
  EXPECT_NE(list.out.find("10%"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("20%"), std::string::npos) << list.out;
}

TEST_F(WmihostTest, DisksWhoseNamesDifferInCaseOnlyShareOneThresholdRow) {
  // The rounds put both disks at 50, 85 and 86 percent used. The second round crosses the warning
  // of 80 and the third stays in the same band, so it must not warn again.
  const std::string replay = WriteFile("mnt.replay", "/mnt/c 50\n/mnt/C 50\n--\n/mnt/c 15\n/mnt/C 15\n--\n/mnt/c 14\n/mnt/C 14\n");
  Finished f = Run({"run", "--readings", replay, "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // The first disk stores the row and the second finds it, so the notice comes once for the two.
  EXPECT_EQ(Count(f.err, "default thresholds"), 1u) << f.err;
  // Both disks are watched under the one row: one warning each, not one per round.
  EXPECT_EQ(Count(f.out, "/mnt/c  WARNING"), 1u) << f.out;
  EXPECT_EQ(Count(f.out, "/mnt/C  WARNING"), 1u) << f.out;
  // On a second run the row is already there, and no defaults are stored.
  Finished again = Run({"run", "--readings", replay, "--once"});
  EXPECT_EQ(Count(again.err, "default thresholds"), 0u) << again.err;
  EXPECT_EQ(Count(Run({"thresholds", "list"}).out, "\n"), 2u);  // the heading and one row
}

TEST_F(WmihostTest, MountPointsThatAreNotUtf8KeepDistinctStableNames) {
  // Two disks whose names differ only in bytes that are not UTF-8; both critical from the
  // second round on, so each raises exactly one critical indication.
  const std::string a = "/mnt/nonutf8_\xff\xfe", b = "/mnt/nonutf8_\xfe\xff";
  const std::string replay =
      WriteFile("raw.replay", a + " 50\n" + b + " 50\n--\n" + a + " 5\n" + b + " 5\n--\n" + a + " 5\n" + b + " 5\n");
  // Each such byte is shown as four plain characters, a backslash, an x and two hex digits.
  const std::string nameA = "/mnt/nonutf8_\\xFF\\xFE", nameB = "/mnt/nonutf8_\\xFE\\xFF";
  Finished f = Run({"run", "--readings", replay, "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // Two notices mean two rows: the names were kept apart.
  EXPECT_EQ(Count(f.err, "default thresholds"), 2u) << f.err;
  EXPECT_EQ(Count(f.out, nameA + "  CRITICAL"), 1u) << f.out;
  EXPECT_EQ(Count(f.out, nameB + "  CRITICAL"), 1u) << f.out;

  // A threshold set on the shown name holds on the next run.
  ASSERT_EQ(Run({"thresholds", "set", nameA, "--warning", "96", "--critical", "97"}).exitCode, 0);
  Finished again = Run({"run", "--readings", replay, "--once"});
  EXPECT_EQ(Count(again.err, "default thresholds"), 0u) << again.err;
  EXPECT_EQ(Count(again.out, nameA + "  CRITICAL"), 0u) << again.out;
  Finished list = Run({"thresholds", "list"});
  EXPECT_EQ(Count(list.out, "\n"), 3u) << list.out;  // the heading and two rows
  EXPECT_NE(list.out.find(nameA + "      96%"), std::string::npos) << list.out;
  Finished query = Run({"query", "--namespace", "root\\QXQ\\default", "SELECT Name FROM QXVelDiskThresh"});
  // Instances are printed as MOF text, where a backslash inside a string is doubled. The shown
  // \xFF therefore appears as \\xFF, and the C++ literal doubles it once more.
  EXPECT_EQ(Count(query.out, "Name = \"/mnt/nonutf8_\\\\xFF\\\\xFE\""), 1u) << query.out;
  EXPECT_EQ(Count(query.out, "Name = \"/mnt/nonutf8_\\\\xFE\\\\xFF\""), 1u) << query.out;
}

// A real mount point that is not UTF-8 is watched under its escaped name.
TEST_F(WmihostTest, AMountPointThatIsNotUtf8IsWatchedUnderItsEscapedName) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
  const std::string image = root_.path() + "/raw.img", mountPoint = root_.path() + "/nonutf8_\xff\xfe";
  // The mount point is quoted for the shell, which has to pass its raw bytes on unchanged.
  const std::string make = "truncate -s 8M " + image + " && mkfs.ext2 -q -F " + image + " >/dev/null 2>&1 && mkdir -p '" +
                           mountPoint + "'";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make an ext2 image (mkfs.ext2)";
  if (std::system(("mount -o loop " + image + " '" + mountPoint + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine does not allow loop mounts";
  }
  // Without --readings, one round is read from the machine's real mounts, this one among them.
  Finished f = Run({"run", "--once"});
  // Unmounted before the first check that can end the test.
  std::system(("umount '" + mountPoint + "'").c_str());
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::string name = root_.path() + "/nonutf8_\\xFF\\xFE";
  EXPECT_NE(f.err.find("watching " + name + " ("), std::string::npos) << f.err;
  // The disk is new to this root, so its default thresholds are stored under the escaped name.
  EXPECT_NE(f.err.find(name + ": default thresholds"), std::string::npos) << f.err;
}

// ---- A machine root whose file system is full ----

class WmihostOnAFullDiskTest : public ::testing::Test {
 protected:
  // Skipping here also skips the test body. The root is created only once the small file system
  // exists, because it has to lie inside it.
  void SetUp() override {
    if (!fs_.ok()) GTEST_SKIP() << fs_.why();
    root_.emplace(fs_.path());
  }
  // Removes the root while its file system is still there. After a skip the optional is empty and
  // this does nothing.
  void TearDown() override { root_.reset(); }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_->path()); }
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_->path(), name, text);
  }

  // Declared before root_, so it is also destroyed after it.
  qxtesting::SmallFileSystem fs_{"8m"};
  std::optional<qxtesting::ScopedMachineRoot> root_;
};

// C:\ is known from a run while there was space; D:\ is new, and its default thresholds
// cannot be stored until space comes back. Neither may hold back the other's alert.
TEST_F(WmihostOnAFullDiskTest, AKnownDiskCrossingItsThresholdIsAlertedWhileTheRootIsFull) {
  // Both replay files are written now, because there is no room for them once the file system is
  // full.
  const std::string setup = WriteFile("setup.replay", "C:\\ 50\n");
  const std::string crossing = WriteFile("crossing.replay", "D:\\ 50\nC:\\ 50\n--\nD:\\ 5\nC:\\ 5\n");
  // Stores the default row for C:\, which makes it the known disk.
  ASSERT_EQ(Run({"run", "--readings", setup, "--once"}).exitCode, 0);
  ASSERT_TRUE(fs_.Fill());

  Finished full = Run({"run", "--readings", crossing, "--once", "--interval", "7"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  EXPECT_NE(full.out.find("C:\\  CRITICAL  threshold 90% used, observed 95% used"), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("D:\\"), std::string::npos) << full.out;
  // The replay has two rounds, but the reason may be given only once.
  EXPECT_EQ(Count(full.err, "cannot store the default thresholds of new disks: 0x8004103B (WBEM_E_OUT_OF_DISK_SPACE): "
                            "the machine root's file system is full"), 1u)
      << full.err;
  // The interval paces the readings only: the run writes nothing to the event filter.
  EXPECT_EQ(Count(full.err, "event filter"), 0u) << full.err;

  fs_.Free();
  Finished later = Run({"run", "--readings", crossing, "--once"});
  ASSERT_EQ(later.exitCode, 0) << later.err;
  EXPECT_NE(later.out.find("D:\\  CRITICAL"), std::string::npos) << later.out;
}

TEST_F(WmihostOnAFullDiskTest, ReadsWorkAndAWriteSaysTheDiskIsFull) {
  // Sets up the root and stores the row that the reads below look for, while there is still room.
  ASSERT_EQ(Run({"thresholds", "set", "C:\\", "--warning", "70", "--critical", "85"}).exitCode, 0);
  ASSERT_TRUE(fs_.Fill());

  Finished list = Run({"thresholds", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("70%"), std::string::npos) << list.out;
  Finished query = Run({"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_NE(query.out.find("CriticalThreshold = 85"), std::string::npos) << query.out;
  Finished reg = Run({"reg", "query", "HKLM\\Software\\Quexal\\WBEM\\Host"});
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_NE(reg.out.find("Deployment"), std::string::npos) << reg.out;

  // Even changing an existing row needs space. It must fail with the reason, not appear to
  // succeed.
  Finished set = Run({"thresholds", "set", "C:\\", "--warning", "60", "--critical", "80"});
  EXPECT_EQ(set.exitCode, 1);
  EXPECT_NE(set.err.find("WBEM_E_OUT_OF_DISK_SPACE): the machine root's file system is full"), std::string::npos)
      << set.err;
}

// What the program exists for: the disk that holds the machine root is full. The service
// starts (again) on it, and this machine's other disks are new to it: their default
// thresholds cannot be stored, which must not hold back the full disk's alert.
TEST(WmihostOnAFullWatchedDiskTest, TheFullDiskHoldingTheRootIsAlertedByAServiceStartedOnIt) {
  // An ext2 image and not a tmpfs, since the default watch policy leaves memory file systems out
  // and this disk has to be watched for real.
  qxtesting::SmallFileSystem fs("16M", qxtesting::SmallFileSystem::Kind::LoopExt2);
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  qxtesting::ScopedMachineRoot root(fs.path());
  // The disk is named by its own mount point, so the row stored here is the one the live run will
  // look up.
  const std::string setup = ::host::testing::WriteTextFile(root.path(), "setup.replay", fs.path() + " 90\n");
  ASSERT_EQ(RunWmihost({"run", "--readings", setup, "--once"}, root.path()).exitCode, 0);
  // High thresholds make sure that the alert comes from a disk that is really almost full.
  ASSERT_EQ(RunWmihost({"thresholds", "set", fs.path(), "--warning", "97", "--critical", "98"}, root.path()).exitCode, 0);
  ASSERT_TRUE(fs.Fill());

  // Takes live readings, unlike the replay tests: the usage reported is that of the file system
  // just filled.
  Running run({"run", "--interval", "1"}, root.path());
  EXPECT_TRUE(run.WaitForOut(fs.path() + "  CRITICAL", kBound));
  run.Signal(SIGTERM);
  Finished f = run.Wait();
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.err.find("cannot store the default thresholds of new disks"), std::string::npos) << f.err;
}

// A new build brings a changed deployment, and the repository has no room for it.
TEST_F(WmihostOnAFullDiskTest, ADeploymentThatCannotBeStoredSaysTheDiskIsFull) {
  ASSERT_EQ(Run({"thresholds", "list"}).exitCode, 0);
  // The registry records which deployment was compiled. A different value there looks like one
  // left by another build, so the next command compiles the deployment again.
  ASSERT_EQ(Run({"reg", "add", "HKLM\\Software\\Quexal\\WBEM\\Host", "/v", "Deployment", "/d", "older", "/f"}).exitCode, 0);
  ASSERT_TRUE(fs_.Fill());
  Finished f = Run({"thresholds", "list"});
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_NE(f.err.find("cannot compile the deployment into the repository: cannot store 10-namespaces.mof in the "
                       "repository: 0x8004103B (WBEM_E_OUT_OF_DISK_SPACE): the machine root's file system is full"),
            std::string::npos)
      << f.err;
}

// Nothing set up yet and no room to set it up: every command says why, none crashes.
TEST_F(WmihostOnAFullDiskTest, OnANewMachineEveryCommandSaysTheDiskIsFull) {
  // Filled before any command has run, so even the first step of the set-up finds no room.
  ASSERT_TRUE(fs_.Fill());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "--once"}, {"thresholds", "list"}, {"query", "SELECT * FROM QXVelDiskThresh"}}) {
    Finished f = Run(args);
    EXPECT_EQ(f.exitCode, 1) << args[0] << ": " << f.err;
    EXPECT_NE(f.err.find("the machine root's file system is full"), std::string::npos) << args[0] << ": " << f.err;
    // The message must give the cause, not the name of the function that failed because of it.
    EXPECT_EQ(f.err.find("DllRegisterServer"), std::string::npos) << f.err;
  }
  // status only reads, so it still answers: nothing is set up yet.
  Finished status = Run({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("deployment:     not compiled"), std::string::npos) << status.out;
}

// A LogFolder written as a POSIX folder with a trailing slash: the log goes into that folder.
TEST_F(WmihostTest, APosixLogFolderWithATrailingSlashGetsTheLogInsideIt) {
  const std::string folder = root_.path() + "/posix-logs";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(Run({"reg", "add", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogFolder", "/d", folder + "/", "/f"}).exitCode, 0);
  Finished f = Run({"run", "--readings", TestData("hysteresis.replay"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(access((folder + "/QXWBEMServer.log").c_str(), F_OK), 0);
  // Joining with a Windows separator would create a file whose name begins with a backslash, since
  // on POSIX that is an ordinary character.
  EXPECT_NE(access((folder + "/\\QXWBEMServer.log").c_str(), F_OK), 0);
}

// A socket path inside the owner-only root is refused: nothing there is made open to others.
TEST_F(WmihostTest, ASocketInsideTheMachineRootIsRefusedAndOpensNothing) {
  const std::string socket = root_.path() + "/sockets/wmihost.sock";
  Finished f = RunWmihost({"run", "--readings", TestData("hysteresis.replay"), "--once"}, root_.path(),
                          {{"WMIHOST_SOCKET", socket}});
  // The refusal concerns the socket only, and the run itself goes on and succeeds.
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.err.find("the socket " + socket + " is inside the machine root"), std::string::npos) << f.err;
  // Not even the folder for the socket may have been created.
  EXPECT_NE(access((root_.path() + "/sockets").c_str(), F_OK), 0);
}

// status names the log file the module writes: a LogFolder without a final backslash gets one.
TEST_F(WmihostTest, StatusNamesTheLogFileInsideALogFolderWrittenWithoutAFinalBackslash) {
  ASSERT_EQ(Run({"reg", "add", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogFolder", "/d", "C:\\Logs", "/f"}).exitCode, 0);
  Finished status = Run({"status"});
  // Joined without a separator, the path would read C:\LogsQXWBEMServer.log.
  EXPECT_NE(status.out.find("diagnostic log: C:\\Logs\\QXWBEMServer.log\n"), std::string::npos) << status.out;
}

// The log's name taken by a folder or an immutable file: said once by run, and by status.
TEST_F(WmihostTest, ALogThatCannotBeOpenedIsReportedOnceAndInStatus) {
  const std::string log = platform::MapWindowsPath(u"C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log");
  for (const std::string kind : {"folder", "immutable"}) {
    SCOPED_TRACE(kind);
    // Clears what the previous pass left under the log's name, since a folder there would stop the
    // file from being created.
    std::filesystem::remove_all(log);
    if (kind == "folder") {
      ASSERT_TRUE(std::filesystem::create_directory(log));
    } else {
      std::ofstream(log) << "";
      // An immutable file cannot be opened for writing even by root, who ignores ordinary
      // permission bits.
      if (std::system(("chattr +i '" + log + "' 2>/dev/null").c_str()) != 0) {
        std::filesystem::remove(log);
        // Ends the whole test, but the folder case has been checked by then.
        GTEST_SKIP() << "this file system cannot make a file immutable (chattr +i)";
      }
    }
    Finished run = Run({"run", "--readings", TestData("hysteresis.replay"), "--once"});
    Finished status = Run({"status"});
    // The attribute is taken off before any check, because an immutable file cannot be deleted
    // with the rest of the root.
    if (kind == "immutable") std::system(("chattr -i '" + log + "'").c_str());
    // Losing the log does not stop the run or make it fail.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string notice = "wmihost: logging is off: C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log cannot be written";
    const size_t first = run.err.find(notice);
    EXPECT_NE(first, std::string::npos) << run.err;
    // Searches again from just behind the first match, so a second notice would be found.
    EXPECT_EQ(run.err.find(notice, first + 1), std::string::npos) << run.err;
    EXPECT_NE(status.out.find("logging is off: C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log cannot be written"),
              std::string::npos)
        << status.out;
  }
}

}  // namespace
}  // namespace host
