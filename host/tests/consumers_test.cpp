// The standard consumers as an administrator uses them: a MOF compiled with `wmihost mofcomp`
// binds them to the disk alerts, and `wmihost run` replays readings through the real module.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

std::string TestData(const std::string& name) { return std::string(QX_SOURCE_DIR) + "/host/tests/testdata/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A MOF string literal of `text`.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The subscription of every disk alert to `consumer` (the instance text, aliased $C).
std::string Subscription(const std::string& consumer) {
  return "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
         "instance of __EventFilter as $F { Name = \"AllDiskAlerts\"; QueryLanguage = \"WQL\";\n"
         "  Query = \"SELECT * FROM QX_DiskThresholdIndication\"; EventNamespace = \"root\\\\QXQ\"; };\n" +
         consumer + "\ninstance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };\n";
}

class ConsumersTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return root_.path() + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = WriteFile(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  Finished Compile(const std::string& mof) { return Run({"mofcomp", WriteFile("subscription.mof", mof)}); }
  Finished Replay(const std::string& replay) { return Run({"run", "--readings", replay, "--once"}); }

  qxtesting::ScopedMachineRoot root_;
};

TEST_F(ConsumersTest, LogFileHoldsExactlyOneLinePerIndicationOfTheHysteresisReplay) {
  const std::string log = Path("alerts.log");
  Finished c = Compile(Subscription("instance of LogFileEventConsumer as $C { Name = \"AlertLog\"; Filename = " +
                                    Quoted(log) + "; Text = \"%EventID% %ThresholdValue% %ObservedValue% 100%%\"; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(ReadFile(log), "2 80 85 100%\n1 90 91 100%\n2 80 89 100%\n2 80 81 100%\n");
}

TEST_F(ConsumersTest, UnicodeLogFileIsUtf16WithItsMarkAndRotatesPastItsSize) {
  const std::string log = Path("alerts.log");
  // The mark is 2 bytes and each line 16: past 40 bytes (after the third line) the file rotates.
  Finished c = Compile(Subscription("instance of LogFileEventConsumer as $C { Name = \"AlertLog\"; Filename = " +
                                    Quoted(log) + "; Text = \"event %EventID%\"; IsUnicode = TRUE; MaximumFileSize = 40; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  ASSERT_EQ(Replay(TestData("hysteresis.replay")).exitCode, 0);
  auto utf16 = [](const std::string& text, bool mark) {
    std::string out = mark ? "\xFF\xFE" : "";
    for (char ch : text) out += std::string{ch, '\0'};
    return out;
  };
  EXPECT_EQ(ReadFile(log + ".001"), utf16("event 2\nevent 1\nevent 2\n", true));
  EXPECT_EQ(ReadFile(log), utf16("event 2\n", true));
}

TEST_F(ConsumersTest, CommandGetsEachValueAsOneArgumentAndNothingReachesAShell) {
  const std::string out = Path("args.out"), marker = Path("pwned");
  const std::string script = Script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> " + out +
                                                   "\necho >> " + out + "\necho first problem >&2\n");
  // A disk whose name holds quotes, blanks, %, ;, $(...) and backslashes.
  const std::string disk = "/srv/a \"b\" %EventID% ;x $(touch " + marker + ") c\\\\d\\";
  const std::string replay = WriteFile("weird.replay", disk + " 50\n--\n" + disk + " 15\n");
  Finished c = Compile(Subscription("instance of CommandLineEventConsumer as $C { Name = \"Script\";\n"
                                    "  CommandLineTemplate = " +
                                    Quoted(script + " \"%Description%\" %EventID% \"two words\" a\\\\\\\"b") + "; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(replay);
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(ReadFile(out), "[The used space on disk " + disk + " has risen above its warning threshold.][2][two words][a\\\"b]\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran part of the disk name";
  EXPECT_NE(f.err.find("exited with status 0; error output: first problem"), std::string::npos) << f.err;
}

TEST_F(ConsumersTest, ACommandThatHangsIsKilledAfterItsKillTimeoutAndTheLogIsNotHeldUp) {
  const std::string log = Path("alerts.log");
  const std::string script = Script("hang.sh", "exec sleep 60\n");
  Finished c = Compile(Subscription("instance of CommandLineEventConsumer as $C { Name = \"Hang\"; CommandLineTemplate = " +
                                    Quoted(script) + "; KillTimeout = 1; };") +
                       "instance of LogFileEventConsumer as $L { Name = \"AlertLog\"; Filename = " + Quoted(log) +
                       "; Text = \"%EventID%\"; };\ninstance of __FilterToConsumerBinding { Filter = $F; Consumer = $L; };\n");
  ASSERT_EQ(c.exitCode, 0) << c.err;
  const std::string replay = WriteFile("one.replay", "C:\\ 50\n--\nC:\\ 15\n");
  Finished f = Replay(replay);
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.err.find("ran longer than KillTimeout (1 s) and was killed"), std::string::npos) << f.err;
  EXPECT_EQ(ReadFile(log), "2\n");
}

struct BadConsumer {
  const char* name;
  std::string instance;  // aliased $C
  std::string error;     // part of what mofcomp says
};

void PrintTo(const BadConsumer& c, std::ostream* os) { *os << c.name; }

class BadConsumerTest : public ConsumersTest, public ::testing::WithParamInterface<BadConsumer> {};

TEST_P(BadConsumerTest, IsRefusedWithAClearErrorAndNothingIsStored) {
  Finished c = Compile(Subscription(GetParam().instance));
  EXPECT_NE(c.exitCode, 0);
  EXPECT_NE(c.err.find(GetParam().error), std::string::npos) << c.err;
  Finished q = Run({"query", "--namespace", "root\\subscription", "SELECT * FROM __EventFilter"});
  EXPECT_EQ(q.out.find("AllDiskAlerts"), std::string::npos) << q.out;
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, BadConsumerTest,
    ::testing::Values(
        BadConsumer{"BrokenTemplate",
                    "instance of LogFileEventConsumer as $C { Name = \"L\"; Filename = \"/tmp/x.log\"; Text = \"at %Event ID%\"; };",
                    "Text: bad template at position 10: ' ' cannot be part of a property name"},
        BadConsumer{"UnclosedPlaceholder",
                    "instance of CommandLineEventConsumer as $C { Name = \"K\"; CommandLineTemplate = \"/bin/true %EventID\"; };",
                    "CommandLineTemplate: bad template at position 11: '%' without a closing '%'"},
        BadConsumer{"MissingCommand",
                    "instance of CommandLineEventConsumer as $C { Name = \"K\"; CommandLineTemplate = \"/no/such/tool %EventID%\"; };",
                    "CommandLineTemplate: the program /no/such/tool does not exist or cannot be run"},
        BadConsumer{"LogInAFolderThatCannotBeWritten",
                    "instance of LogFileEventConsumer as $C { Name = \"L\"; Filename = \"/proc/self/x/alerts.log\"; Text = \"x\"; };",
                    "Filename: folder /proc/self/x cannot be used"},
        BadConsumer{"MailWithoutRecipient",
                    "instance of SMTPEventConsumer as $C { Name = \"M\"; SMTPServer = \"127.0.0.1\"; Subject = \"x\"; };",
                    "ToLine: a mail consumer needs a recipient"},
        BadConsumer{"MailServerThatIsNoHostName",
                    "instance of SMTPEventConsumer as $C { Name = \"M\"; SMTPServer = \"a/b@c\"; ToLine = \"x@y\"; };",
                    "SMTPServer: 'a/b@c' is not a host name or address"}),
    [](const ::testing::TestParamInfo<BadConsumer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host
