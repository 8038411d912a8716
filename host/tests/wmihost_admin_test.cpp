// wmihost's administrator commands as users run them: the real binary in a child process with
// a machine root of its own. What each command prints, and how it refuses what it cannot do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

// GoogleTest builds a new fixture for each test, so each starts with its own root. Within a test
// every Run is a new process on that same root: what one command stores reaches the next only
// through the root's files.
class WmihostAdminTest : public ::testing::Test {
 protected:
  // Returns the file's path, so a call can stand directly in an argument list.
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  // Compiles `mof` into this machine's repository.
  void Compile(const std::string& mof) {
    Finished f = Run({"mofcomp", WriteFile("fixture.mof", mof)});
    // ASSERT returns from this helper only. The calling test goes on to its own checks.
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
  }
  // The lines of `text`.
  static std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    // getline drops the line ends and adds no empty line after a final one: "a\n" gives one line,
    // an empty text none. The line counts in the tests depend on this.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  qxtesting::ScopedMachineRoot root_;
};

// Each integer sits at a limit of its type, where a wrong width or sign changes the printed
// number. T_Sub has no instance and serves the class query. The raw string leaves the backslashes
// to MOF, which reads each pair as one.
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

// U32 would print as -1 if its 32 bits were taken as signed, and U8 likewise. WMI hands out 64-bit
// integers as strings, yet here they must appear as JSON numbers. Parsing the whole output as one
// document also shows that exactly one instance was printed.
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

// Queries the schema, not instances: T_Sub has none, and only its definition is printed.
TEST_F(WmihostAdminTest, QueryJsonOfAClassNamesTheClassAndWhereItComesFrom) {
  Compile(kWideValues);
  Finished f = Run({"query", "--namespace", "root\\default", "--format", "json",
                    "SELECT * FROM meta_class WHERE __CLASS = 'T_Sub'"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // Compares the raw text up to the first property. A parsed nlohmann::json object sorts its keys,
  // so it could not show that the system properties come first and in this order.
  EXPECT_EQ(f.out.substr(0, f.out.find("\"Name\"")),
            R"({"__CLASS":"T_Sub","__SUPERCLASS":"T_Wide","__DERIVATION":["T_Wide"],)");
}

// The compiled instance describes the event with ErrorID2 "2", the warning, and gives it the
// largest 32-bit category. Read as signed, that would be printed as -1.
TEST_F(WmihostAdminTest, RunJsonPrintsAnUnsigned32BitEventCategoryAsUnsigned) {
  Compile(R"(#pragma namespace("\\\\.\\root\\QXQ")
instance of QX_ErrorMetadataForAlertIndication
{
  ErrorID1 = "QX Disk Threshold"; ErrorID2 = "2"; Description = "Disk %s is filling up.";
  AlertType = 5; Severity = 3; ProbableCause = 50; EventCategory = 4294967295;
};
)");
  // Replay files hold percent free: 15 free is 85 used, over the default warning of 80 and under
  // the critical 90, so one line is expected.
  Finished f = Run({"run", "--readings", WriteFile("warn.replay", "C:\\ 15\n"), "--once", "--format", "json"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::vector<std::string> lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 1u) << f.out << f.err;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["EventCategory"], 4294967295u) << lines[0];
}

// The name carries a line break followed by text that looks like another disk's row. If the break
// were printed as it is, the listing would show a disk that has no row.
TEST_F(WmihostAdminTest, ANameWithControlCharactersStaysOnOneLineInEveryListing) {
  const std::string forged = "/srv/a\nC:\\         1%       2%";
  ASSERT_EQ(Run({"thresholds", "set", forged, "--warning", "70", "--critical", "85"}).exitCode, 0);
  Finished list = Run({"thresholds", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const std::vector<std::string> rows = Lines(list.out);
  // The heading and one row. An unescaped line break would make it three lines.
  ASSERT_EQ(rows.size(), 2u) << list.out;
  // rfind with position 0 can match only at the start of the row, so this tests for a prefix.
  EXPECT_EQ(rows[1].rfind("/srv/a\\x0AC:\\   ", 0), 0u) << rows[1];
  Finished status = Run({"status"});
  EXPECT_NE(status.out.find("  /srv/a\\x0AC:\\         1%       2%: warning 70%"), std::string::npos) << status.out;
}

TEST_F(WmihostAdminTest, AnIndicationForANameWithControlCharactersIsOneTextLine) {
  // The tab belongs to the name, and the space before 5 ends it. 5 percent free is 95 used, which
  // is critical. Both the escape character and the tab must come out as visible \x codes.
  Finished f = Run({"run", "--readings", WriteFile("esc.replay", "/mnt/a\x1b[2K\tb 5\n"), "--once"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::vector<std::string> lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 1u) << f.out;
  EXPECT_NE(lines[0].find("  /mnt/a\\x1B[2K\\x09b  CRITICAL  threshold 90% used"), std::string::npos) << lines[0];
}

// A command refused: its exit code (2 a usage error, 1 a failure) and what the message names.
// "{root}" in an argument stands for the machine root, which holds the files of SetUp.
struct Refusal {
  // Becomes part of the test's name, so GoogleTest needs it unique and free of spaces and
  // punctuation.
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string named;
};

// Lets GoogleTest print the case by name instead of as raw bytes. It is found by argument lookup,
// so it must stay in the namespace of Refusal.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class WmihostRefusalTest : public WmihostAdminTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    WriteFile("over100.replay", "C:\\ 50\nX 150\n");
    WriteFile("ok.mof", "class T_Ok { [key] string Name; };\n");
    std::filesystem::create_directory(root_.path() + "/mofs");
  }
  // The cases are built before any fixture exists and cannot know its root, so the path is put in
  // here. One "{root}" per argument is replaced, and 6 is its length.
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
  // A refused command must not also print that it stored something.
  EXPECT_EQ(f.out.find("Stored"), std::string::npos) << f.out;
}

// Wrong options, values and subcommands give 2. Unusable files and queries that cannot be answered
// give 1. Queries without --namespace are asked in root\CIMv2, as the expected messages show.
INSTANTIATE_TEST_SUITE_P(
    Commands, WmihostRefusalTest,
    ::testing::Values(
        Refusal{"CriticalOf100", {"thresholds", "set", "D", "--warning", "99", "--critical", "100"}, 2,
                "100 percent is never crossed"},
        Refusal{"ReplayOver100Free", {"run", "--readings", "{root}/over100.replay", "--once"}, 1,
                "over100.replay:2: percent free '150' is over 100"},
        Refusal{"MofcompOfADirectory", {"mofcomp", "{root}/mofs"}, 1, "/mofs' is a directory, not a MOF file"},
        Refusal{"MofcompDoubleDashCheck", {"mofcomp", "--check", "{root}/ok.mof"}, 2, "unknown option '--check'"},
        Refusal{"ThresholdsUnknownSubcommand", {"thresholds", "bogus"}, 2, "unknown subcommand 'bogus'"},
        Refusal{"QueryUnknownClass", {"query", "SELECT * FROM QXVelDiskThresh"}, 1,
                "no class 'QXVelDiskThresh' in namespace 'root\\CIMv2'"},
        Refusal{"QueryUnknownProperty",
                {"query", "SELECT Nope FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk"}, 1,
                "class 'Win32_PerfFormattedData_PerfDisk_LogicalDisk' in namespace 'root\\CIMv2' has no property "
                "'Nope'"},
        Refusal{"QueryUnknownPropertyInWhere",
                {"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh WHERE Nme = 'C:'"}, 1,
                "has no property 'Nme'"},
        Refusal{"QueryUnknownNamespace", {"query", "--namespace", "root\\nope", "SELECT * FROM X"}, 1,
                "there is no namespace 'root\\nope'"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(WmihostAdminTest, MofcompBeforeItsFirstFileChecksThemAll) {
  std::filesystem::create_directory(root_.path() + "/mofs");
  // The good file comes first, so compiling file by file would already have stored T_Ok by the
  // time the folder is reached.
  Run({"mofcomp", WriteFile("ok.mof", "class T_Ok { [key] string Name; };\n"), root_.path() + "/mofs"});
  // The MOF names no namespace, and mofcomp's default for that is root\default, so T_Ok would be
  // found there.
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
  // The query that the help shows is run for real, and it needs a row to print.
  ASSERT_EQ(Run({"thresholds", "set", "C:\\", "--warning", "70", "--critical", "85"}).exitCode, 0);
  Finished example = Run({"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh"});
  EXPECT_EQ(example.exitCode, 0) << example.err;
  EXPECT_NE(example.out.find("WarningThreshold = 70;"), std::string::npos) << example.out;
}

// Set-up that cannot work names the file and what is wrong with it, not a bare code.
struct SetUpFailure {
  const char* name;
  const char* module;  // WMIHOST_MODULE: "{root}/..." or a path in the build tree; empty: the built module
  // The root handed to wmihost is then a plain file, where a folder is needed.
  bool rootIsAFile;
  // May hold "{module}" and "{root}", which the test fills in with the real paths.
  const char* named;
};

void PrintTo(const SetUpFailure& f, std::ostream* os) { *os << f.name; }

class WmihostSetUpFailureTest : public WmihostAdminTest, public ::testing::WithParamInterface<SetUpFailure> {};

// The module setting has three forms: a path under this test's root, a path in the build tree, or
// empty. When it is empty the variable is left out of the child's environment, not set to an empty
// text.
TEST_P(WmihostSetUpFailureTest, NamesTheFileAndWhatIsWrongWithIt) {
  const SetUpFailure& c = GetParam();
  WriteFile("text.dll", "not a module\n");
  std::string module = c.module;
  if (module.starts_with("{root}")) {
    module.replace(0, 6, root_.path());
  } else if (!module.empty()) {
    module = qxtesting::BuildPath(module);
  }
  // The plain file is made inside the fixture's root, so this case uses its path as the root
  // instead.
  const std::string root = c.rootIsAFile ? WriteFile("plain-file", "") : root_.path();
  ::host::testing::Environment env;
  if (!module.empty()) env.emplace_back("WMIHOST_MODULE", module);
  Finished f = RunWmihost({"thresholds", "list"}, root, env);
  EXPECT_EQ(f.exitCode, 1) << f.err;
  std::string named = c.named;
  // Each pass replaces one placeholder, and the loop ends when none is left.
  for (size_t at; (at = named.find("{module}")) != std::string::npos;) named.replace(at, 8, module);
  for (size_t at; (at = named.find("{root}")) != std::string::npos;) named.replace(at, 6, root);
  EXPECT_NE(f.err.find(named), std::string::npos) << f.err;
}

// The last two cases differ in how far loading gets: text.dll is not a library at all, while
// libplatform.so loads but lacks the function that registers a provider.
INSTANTIATE_TEST_SUITE_P(
    Causes, WmihostSetUpFailureTest,
    ::testing::Values(
        SetUpFailure{"RootIsAFile", "", true, "cannot create machine root folder {root}/C: Not a directory"},
        SetUpFailure{"ModuleMissing", "{root}/none.dll", false,
                     "the module file {module} that WMIHOST_MODULE names does not exist"},
        SetUpFailure{"NotAModule", "{root}/text.dll", false,
                     "cannot load the module {module}: the file is not a module this system can load (error 193)"},
        SetUpFailure{"NotTheProviderModule", "platform/libplatform.so", false,
                     "{module} is not the provider module: it has no DllRegisterServer"}),
    [](const ::testing::TestParamInfo<SetUpFailure>& info) { return std::string(info.param.name); });

TEST_F(WmihostAdminTest, ARootThatCannotBeWrittenIsNamedWhenTheModuleCannotRegister) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  const std::string root = root_.path() + "/ro";
  std::filesystem::create_directory(root);
  // A file system of its own can be made read-only without touching the rest of the test's root.
  if (std::system(("mount -t tmpfs -o size=4m tmpfs " + root + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine does not allow tmpfs mounts";
  }
  // The root's standard folders, but no registry yet.
  RunWmihost({"reg", "query", "HKLM"}, root);
  // With the registry gone the next command has to register the module again, and the read-only
  // mount makes that write fail. The pattern also takes any files beside the database that share
  // its name.
  std::system(("rm -f " + root + "/registry.db* && mount -o remount,ro " + root).c_str());
  Finished f = RunWmihost({"thresholds", "list"}, root);
  // Unmounted before the checks, so a failed one cannot leave the mount behind.
  std::system(("umount " + root).c_str());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_NE(f.err.find("the machine root " + root + " cannot be written: Read-only file system"), std::string::npos)
      << f.err;
}

// The registration of CQXDiskTEventConsProv, which two tests delete to break the set-up.
constexpr char kConsumerClassKey[] = "HKCR\\CLSID\\{983B5F27-AFDF-49F0-8C39-447DD6CF9325}";

// Goes through three states: nothing set up, set up, and broken. Status has to exit with 0 in
// each, because reporting a bad registration is its job and not a failure.
TEST_F(WmihostAdminTest, StatusChecksTheRegistrationItReportsAndChangesNothing) {
  Finished fresh = Run({"status"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("module:         not registered"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("deployment:     not compiled"), std::string::npos) << fresh.out;
  // Asked a second time, because a status that registered the module would show it only in the
  // next answer.
  EXPECT_NE(Run({"status"}).out.find("module:         not registered"), std::string::npos) << "status registered it";

  // Listing thresholds registers the module and compiles the deployment as a side effect.
  ASSERT_EQ(Run({"thresholds", "list"}).exitCode, 0);
  Finished set = Run({"status"});
  EXPECT_NE(set.out.find("module:         registered, /"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("deployment:     compiled\n"), std::string::npos) << set.out;

  // Breaks both classes in different ways: one loses its key, the other points to a file that does
  // not exist. Both must be named in one report.
  ASSERT_EQ(Run({"reg", "delete", kConsumerClassKey, "/f"}).exitCode, 0);
  ASSERT_EQ(Run({"reg", "add", "HKCR\\CLSID\\{A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}\\InprocServer32", "/ve", "/d",
                 root_.path() + "/gone.dll", "/f"})
                .exitCode,
            0);
  // The second pass gives the same answer only if the first repaired nothing.
  for (int i = 0; i < 2; ++i) {
    Finished broken = Run({"status"});
    EXPECT_EQ(broken.exitCode, 0) << broken.err;
    EXPECT_NE(broken.out.find("module:         not usable:"), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find("class CQXDiskTIndProv {A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE} is registered to " +
                              root_.path() + "/gone.dll, which does not exist"),
              std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find("class CQXDiskTEventConsProv {983B5F27-AFDF-49F0-8C39-447DD6CF9325} is not registered"),
              std::string::npos)
        << broken.out;
  }
}

// The first command registers everything and the second removes one class. The run must notice
// this before it needs the class, say so on the error output, and still deliver the single warning
// for 85 percent used.
TEST_F(WmihostAdminTest, RunRegistersALostClassAgainInsteadOfWaitingForItsProvider) {
  ASSERT_EQ(Run({"thresholds", "list"}).exitCode, 0);
  ASSERT_EQ(Run({"reg", "delete", kConsumerClassKey, "/f"}).exitCode, 0);
  Finished f = Run({"run", "--readings", WriteFile("warn.replay", "C:\\ 15\n"), "--once"});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(Lines(f.out).size(), 1u) << f.out;
  EXPECT_NE(f.err.find("notice: class CQXDiskTEventConsProv {983B5F27-AFDF-49F0-8C39-447DD6CF9325} is not "
                       "registered; registering the module again"),
            std::string::npos)
      << f.err;
  // The repair is stored in the root, so a later process sees it too.
  EXPECT_NE(Run({"status"}).out.find("module:         registered, /"), std::string::npos);
}

}  // namespace
}  // namespace host
