// The standard consumers as an administrator uses them: a MOF compiled with `wmihost mofcomp`
// binds them to the disk alerts, and `wmihost run` replays readings through the real module.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::RunWmihost;

std::string TestData(const std::string& name) { return std::string(QX_SOURCE_DIR) + "/host/tests/testdata/" + name; }

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a failed comparison. Binary mode keeps the bytes as they are, which the UTF-16 test relies
// on.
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
  // The text is unescaped twice, by C++ and then by the MOF compiler: eight backslashes here are
  // four in the MOF and two in the namespace path. Callers may append further instances that use
  // $F again, which is how some tests bind a second consumer to the same filter.
  return "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
         "instance of __EventFilter as $F { Name = \"AllDiskAlerts\"; QueryLanguage = \"WQL\";\n"
         "  Query = \"SELECT * FROM QX_DiskThresholdIndication\"; EventNamespace = \"root\\\\QXQ\"; };\n" +
         consumer + "\ninstance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };\n";
}

// Each test has a machine root of its own and drives wmihost through separate processes: one
// compiles the subscription, the next replays readings, and a later one may query the result.
// Whatever passes between them must therefore have been stored by the process before.
class ConsumersTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return root_.path() + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = WriteFile(name, "#!/bin/sh\n" + body);
    // The script must be executable before the MOF is compiled, since mofcomp refuses a command
    // that cannot be run.
    chmod(path.c_str(), 0755);
    return path;
  }
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  Finished Compile(const std::string& mof) { return Run({"mofcomp", WriteFile("subscription.mof", mof)}); }
  // With --once the process ends after the last round has been delivered; without it a replay
  // would stay up until a stop signal, and the test would hang.
  Finished Replay(const std::string& replay) { return Run({"run", "--readings", replay, "--once"}); }

  qxtesting::ScopedMachineRoot root_;
};

TEST_F(ConsumersTest, LogFileHoldsExactlyOneLinePerIndicationOfTheHysteresisReplay) {
  const std::string log = Path("alerts.log");
  // In a template %Name% is replaced by that property of the indication and %% stands for one
  // percent sign, so "100%%" is logged as "100%".
  Finished c = Compile(Subscription("instance of LogFileEventConsumer as $C { Name = \"AlertLog\"; Filename = " +
                                    Quoted(log) + "; Text = \"%EventID% %ThresholdValue% %ObservedValue% 100%%\"; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // Each line holds the event, the threshold crossed and the usage seen; event 1 is critical and 2
  // is warning. The third line is a disk falling back from critical, 91 to 89, which is reported
  // as a warning against 80. Other tests here count on these same four alerts in this order.
  EXPECT_EQ(ReadFile(log), "2 80 85 100%\n1 90 91 100%\n2 80 89 100%\n2 80 81 100%\n");
}

TEST_F(ConsumersTest, UnicodeLogFileIsUtf16WithItsMarkAndRotatesPastItsSize) {
  const std::string log = Path("alerts.log");
  // The mark is 2 bytes and each line 16: past 40 bytes (after the third line) the file rotates.
  Finished c = Compile(Subscription("instance of LogFileEventConsumer as $C { Name = \"AlertLog\"; Filename = " +
                                    Quoted(log) + "; Text = \"event %EventID%\"; IsUnicode = TRUE; MaximumFileSize = 40; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  ASSERT_EQ(Replay(TestData("hysteresis.replay")).exitCode, 0);
  // Each ASCII character becomes its own byte followed by a zero byte, which is UTF-16 with the
  // low byte first, matching the mark FF FE.
  auto utf16 = [](const std::string& text, bool mark) {
    std::string out = mark ? "\xFF\xFE" : "";
    for (char ch : text) out += std::string{ch, '\0'};
    return out;
  };
  // Two lines make 2 + 32 = 34 bytes, still within 40; the third brings the file to 50. So three
  // lines move to .001, and the fourth opens a new file that needs its own mark.
  EXPECT_EQ(ReadFile(log + ".001"), utf16("event 2\nevent 1\nevent 2\n", true));
  EXPECT_EQ(ReadFile(log), utf16("event 2\n", true));
}

TEST_F(ConsumersTest, CommandGetsEachValueAsOneArgumentAndNothingReachesAShell) {
  const std::string out = Path("args.out"), marker = Path("pwned");
  // The script puts brackets around each argument it receives, so the output shows where one
  // argument ends and the next begins. Its line on standard error serves the last check of this
  // test.
  const std::string script = Script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> " + out +
                                                   "\necho >> " + out + "\necho first problem >&2\n");
  // A disk whose name holds quotes, blanks, %, ;, $(...) and backslashes.
  const std::string disk = "/srv/a \"b\" %EventID% ;x $(touch " + marker + ") c\\\\d\\";
  // A replay line is a disk and its free percentage, and -- separates rounds. 50 free is normal;
  // 15 free means 85 used, which crosses the default warning level of 80 and raises one alert.
  const std::string replay = WriteFile("weird.replay", disk + " 50\n--\n" + disk + " 15\n");
  Finished c = Compile(Subscription("instance of CommandLineEventConsumer as $C { Name = \"Script\";\n"
                                    "  CommandLineTemplate = " +
                                    Quoted(script + " \"%Description%\" %EventID% \"two words\" a\\\\\\\"b") + "; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(replay);
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // The disk name arrives whole inside the first argument: its quotes do not split it, its final
  // backslash does not swallow the closing quote, and the %EventID% within it is not expanded a
  // second time. The last argument shows the template's own escapes, where \\\" yields \".
  EXPECT_EQ(ReadFile(out), "[The used space on disk " + disk + " is above its warning threshold.][2][two words][a\\\"b]\n");
  // The marker would exist had a shell evaluated the $(touch ...) in the disk name.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran part of the disk name";
  // Error output is reported even though the command succeeded.
  EXPECT_NE(f.err.find("exited with status 0; error output: first problem"), std::string::npos) << f.err;
}

TEST_F(ConsumersTest, ACommandThatHangsIsKilledAfterItsKillTimeoutAndTheLogIsNotHeldUp) {
  const std::string log = Path("alerts.log");
  // With exec the sleep takes the shell's place, so the process that gets killed is the sleep
  // itself and no child is left running for the rest of the minute.
  const std::string script = Script("hang.sh", "exec sleep 60\n");
  // Both consumers hang on the same filter, so the single alert goes to each. The command would
  // run for 60 seconds against a limit of 1, and the log must get its line all the same.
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

TEST_F(ConsumersTest, StatusListsConsumersAndBindingsWithTheLastDeliveryAndFailure) {
  const std::string log = Path("alerts.log");
  const std::string script = Script("fail.sh", "echo disk tool broke >&2\nexit 3\n");
  Finished c = Compile(Subscription("instance of CommandLineEventConsumer as $C { Name = \"Fails\"; CommandLineTemplate = " +
                                    Quoted(script) + "; };") +
                       "instance of LogFileEventConsumer as $L { Name = \"AlertLog\"; Filename = " + Quoted(log) +
                       "; Text = \"%EventID%\"; };\ninstance of __FilterToConsumerBinding { Filter = $F; Consumer = $L; };\n");
  ASSERT_EQ(c.exitCode, 0) << c.err;
  ASSERT_EQ(Replay(TestData("hysteresis.replay")).exitCode, 0);
  // The replay has already exited, so the figures shown must have outlived the process that made
  // the deliveries.
  Finished s = Run({"status"});
  ASSERT_EQ(s.exitCode, 0) << s.err;
  const std::string failing = "root\\subscription:CommandLineEventConsumer.Name=\"Fails\"\n      last delivery: none\n"
                              "      last failure:  ";
  // Later text is searched for from this position on, so that an entry listed before the failing
  // consumer cannot satisfy the check.
  const size_t at = s.out.find(failing);
  ASSERT_NE(at, std::string::npos) << s.out;
  // The replay raises four alerts and the script exits with 3 each time, hence four failures and
  // no delivery.
  EXPECT_NE(s.out.find("exited with status 3; error output: disk tool broke\n      0 delivered, 4 failed, 0 dropped", at),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("root\\subscription:LogFileEventConsumer.Name=\"AlertLog\"\n      last delivery: 20"), std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("root\\subscription: __EventFilter.Name=\"AllDiskAlerts\" -> LogFileEventConsumer.Name=\"AlertLog\""),
            std::string::npos) << s.out;
}

// The test's SMTP server on the loopback address (aiosmtpd), appending what it gets to a file.
class SmtpSink {
 public:
  // Starts the server as a child process and blocks until it has printed its port as the first
  // line of its standard output. Once the port is known, the address can be written into the MOF.
  // If any step fails the port stays 0, which the test checks before going on.
  explicit SmtpSink(std::string mailbox) : mailbox_(std::move(mailbox)) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl("/usr/bin/python3", "python3", TestData("smtp_sink.py").c_str(), mailbox_.c_str(), nullptr);
      // Reached only when execl fails. _exit ends the child without running the exit handlers and
      // buffered output it inherited from the test process.
      _exit(127);
    }
    // The parent must give up its own write end: while it is open, the read below would never see
    // the end of the pipe if the child died without printing a port.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~SmtpSink() {
    // pid_ is -1 when no child was started, and kill(-1) would signal every process this user may
    // signal. waitpid then reaps the child so that it does not stay a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  std::string mailbox_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ConsumersTest, MailOnCriticalArrivesWithItsHeadersAndBody) {
  // The import is tried with the same interpreter the sink uses, so a missing module skips the
  // test instead of failing it.
  if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
    GTEST_SKIP() << "no aiosmtpd for the test's SMTP server (tools/setup installs python3-aiosmtpd)";
  const std::string mailbox = Path("mailbox");
  SmtpSink sink(mailbox);
  ASSERT_GT(sink.port(), 0);
  // This test writes its own filter because it wants EventID 1 alone, one of the replay's four
  // alerts. In the subject, %ObservedValue% is followed by %%, so a usage of 91 reads "91%".
  const std::string mof =
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
      "instance of __EventFilter as $F { Name = \"Critical\"; QueryLanguage = \"WQL\";\n"
      "  Query = \"SELECT * FROM QX_DiskThresholdIndication WHERE EventID = '1'\"; EventNamespace = \"root\\\\QXQ\"; };\n"
      "instance of SMTPEventConsumer as $C { Name = \"Mail\"; SMTPServer = \"127.0.0.1:" + std::to_string(sink.port()) +
      "\";\n  FromLine = \"wmihost <wmihost@example.org>\"; ToLine = \"ops@example.org\"; CcLine = \"Lead <lead@example.org>\";"
      " BccLine = \"audit@example.org\"; ReplyToLine = \"desk@example.org\";\n"
      "  Subject = \"CRITICAL %ObservedValue%%% used\"; Message = \"%Description%\\nThreshold %ThresholdValue%%%.\";"
      " HeaderFields = {\"X-Alert-Source: wmihost\"}; };\n"
      "instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };\n";
  Finished c = Compile(mof);
  ASSERT_EQ(c.exitCode, 0) << c.err << mof;
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::string mail = ReadFile(mailbox);
  // rfind with position 0 matches only at the very start, so the envelope comes first, with the
  // To, Cc and Bcc recipients in that order.
  EXPECT_EQ(mail.rfind("MAIL FROM wmihost@example.org\nRCPT TO ops@example.org\nRCPT TO lead@example.org\n"
                       "RCPT TO audit@example.org\n", 0), 0u) << mail;
  for (const char* part : {"\nFrom: wmihost <wmihost@example.org>\n", "\nTo: ops@example.org\n",
                           "\nCc: Lead <lead@example.org>\n", "\nReply-To: desk@example.org\n",
                           "\nSubject: CRITICAL 91% used\n", "\nX-Alert-Source: wmihost\n",
                           "\n\nThe used space on disk C:\\ has risen above its critical threshold.\nThreshold 90%.\n.\n"}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << " not in\n" << mail;
  }
  // The Bcc recipient was named in the envelope above but must not appear in the headers, where
  // the other recipients would see it.
  EXPECT_EQ(mail.find("Bcc"), std::string::npos) << mail;
  // The first MAIL FROM is at position 0, so a search from 1 finds only a second mail.
  EXPECT_EQ(mail.find("MAIL FROM", 1), std::string::npos) << "one critical alert, one mail";
}

TEST_F(ConsumersTest, AnUnreachableMailServerIsLoggedAndOtherConsumersGoOn) {
  const std::string log = Path("alerts.log");
  // The port was free a moment ago, so nothing should be listening there and the connection is
  // refused at once.
  Finished c = Compile(Subscription("instance of SMTPEventConsumer as $C { Name = \"Mail\"; SMTPServer = \"127.0.0.1:" +
                                    std::to_string(qxtesting::FreeLoopbackPort()) + "\"; ToLine = \"ops@example.org\"; Subject = \"x\"; };") +
                       "instance of LogFileEventConsumer as $L { Name = \"AlertLog\"; Filename = " + Quoted(log) +
                       "; Text = \"%EventID%\"; };\ninstance of __FilterToConsumerBinding { Filter = $F; Consumer = $L; };\n");
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.err.find("consumer SMTPEventConsumer.Name=\"Mail\" failed: cannot send mail through smtp://127.0.0.1:"),
            std::string::npos) << f.err;
  // All four alerts are logged, although the mail consumer on the same filter failed.
  EXPECT_EQ(ReadFile(log), "2\n1\n2\n2\n");
}

// The journal is read back with journalctl where one runs; without one the entry goes to
// syslog, which this test cannot read (the entry's fields are checked in wbem's tests).
TEST_F(ConsumersTest, EveryAlertIsWrittenToTheJournal) {
  if (access("/run/systemd/journal/socket", F_OK) != 0)
    GTEST_SKIP() << "no systemd journal runs on this machine (no /run/systemd/journal/socket)";
  // The process id keeps this run's entries apart from those that earlier runs left in the
  // journal, which outlives the test's machine root.
  const std::string source = "wmihost-test-" + std::to_string(getpid());
  Finished c = Compile(Subscription("instance of NTEventLogEventConsumer as $C { Name = \"Journal\"; SourceName = \"" + source +
                                    "\"; EventID = 4242; EventType = 2; InsertionStringTemplates = {\"%Description%\"}; };"));
  ASSERT_EQ(c.exitCode, 0) << c.err;
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  // Both fields must match, and `-o cat` prints only the message text.
  FILE* p = popen(("journalctl --no-pager -o cat SYSLOG_IDENTIFIER=" + source + " EVENT_ID=4242").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  EXPECT_NE(text.find("has risen above its critical threshold"), std::string::npos) << text;
}

TEST_F(ConsumersTest, TheExamplesCompileAndTheJournalOneDeliversWithoutAFailure) {
  const std::string examples = std::string(QX_SOURCE_DIR) + "/host/deploy/examples/";
  // The script and the log folder an administrator would have are this test's own.
  auto adapted = [&](std::string text) {
    // The consumers' programs and log folders are checked when a MOF is compiled, so paths missing
    // on the test machine would be refused. /bin/true stands in for the script, and the logs go
    // under the machine root.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/usr/local/sbin/disk-critical", "/bin/true"},
                                   {"/var/log/wmihost/", root_.path() + "/"}}) {
      // The search resumes after the inserted text, so a replacement that contains the searched
      // path is not replaced again without end.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  };
  for (const char* name : {"journal-every-alert.mof", "script-on-critical.mof", "log-every-alert.mof", "mail-on-critical.mof"}) {
    Finished f = Run({"mofcomp", "-check", WriteFile(name, adapted(ReadFile(examples + name)))});
    EXPECT_EQ(f.exitCode, 0) << name << ": " << f.err;
  }
  // The journal example needs no adapting, so the file itself is compiled, this time without
  // -check so that the replay finds its binding.
  ASSERT_EQ(Run({"mofcomp", examples + "journal-every-alert.mof"}).exitCode, 0);
  Finished f = Replay(TestData("hysteresis.replay"));
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.err.find("failed"), std::string::npos) << f.err;
}

struct BadConsumer {
  const char* name;
  std::string instance;  // aliased $C
  std::string error;     // part of what mofcomp says
};

// GoogleTest finds this by argument lookup and prints the case's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const BadConsumer& c, std::ostream* os) { *os << c.name; }

class BadConsumerTest : public ConsumersTest, public ::testing::WithParamInterface<BadConsumer> {};

TEST_P(BadConsumerTest, IsRefusedWithAClearErrorAndNothingIsStored) {
  Finished c = Compile(Subscription(GetParam().instance));
  EXPECT_NE(c.exitCode, 0);
  EXPECT_NE(c.err.find(GetParam().error), std::string::npos) << c.err;
  // The filter in the MOF is valid and stands before the bad consumer, so its absence shows that a
  // refused file stores none of its instances.
  Finished q = Run({"query", "--namespace", "root\\subscription", "SELECT * FROM __EventFilter"});
  EXPECT_EQ(q.out.find("AllDiskAlerts"), std::string::npos) << q.out;
}

// Positions in template errors count from 1. In "at %Event ID%" the blank inside the name is the
// 10th character; in "/bin/true %EventID" the unclosed percent sign is the 11th. The function at
// the end makes each case's name part of the test's name, so names must be unique and hold only
// letters and digits.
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
