// The command line: what each subcommand takes, and that every mistake is a usage error
// (exit 2) with a message that names it.
#include <gtest/gtest.h>

#include <sstream>

#include "cli.h"
#include "commands/run.h"
#include "commands/thresholds.h"
#include "commands/windows_tools.h"

namespace host {
namespace {

// What one parse left behind. `exit` is empty when a subcommand is to run; otherwise it holds the
// exit code, 0 after help and kExitUsage after a mistake.
struct Outcome {
  std::optional<int> exit;
  CommandLine line;
  std::string out, err;

  // The chosen subcommand as a T; null when another was chosen.
  template <class T>
  const T* As() const {
    // The cast also matches a base class, which lets one test ask for WindowsToolSubcommand
    // whether mofcomp or reg was chosen.
    return dynamic_cast<const T*>(line.chosen);
  }
};

Outcome Parse(std::vector<const char*> args) {
  // The parser expects argv as main gets it, with the program's name first, so an empty list still
  // parses as a bare `wmihost`.
  args.insert(args.begin(), "wmihost");
  Outcome o;
  std::ostringstream out, err;
  o.exit = ParseCommandLine(static_cast<int>(args.size()), args.data(), o.line, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CliTest, RunOptions) {
  Outcome o = Parse({"run", "--interval", "3", "--format", "json", "--once"});
  ASSERT_FALSE(o.exit) << o.err;
  ASSERT_TRUE(o.As<RunSubcommand>());
  const RunOptions& run = o.As<RunSubcommand>()->options();
  EXPECT_EQ(run.intervalSeconds, 3);
  EXPECT_EQ(run.format, OutputFormat::Json);
  EXPECT_TRUE(run.once);
  // Options that were not given stay empty rather than taking a default text, so the run can tell
  // "off" from "set".
  EXPECT_FALSE(run.readingsFile);
  EXPECT_FALSE(run.listen);
  EXPECT_FALSE(run.textfile);
  EXPECT_EQ(run.paceMs, 0);

  // The address is IPv6, whose brackets keep its own colons apart from the one before the port.
  // The pace is given in seconds and kept in milliseconds: 0.5 becomes 500.
  Outcome m = Parse({"run", "--listen", "[::1]:9100", "--textfile", "/var/lib/node/wmihost.prom", "--pace", "0.5"});
  ASSERT_FALSE(m.exit) << m.err;
  ASSERT_TRUE(m.As<RunSubcommand>());
  const RunOptions& metrics = m.As<RunSubcommand>()->options();
  EXPECT_EQ(metrics.listen, "[::1]:9100");
  EXPECT_EQ(metrics.textfile, "/var/lib/node/wmihost.prom");
  EXPECT_EQ(metrics.paceMs, 500);
}

TEST(CliTest, ThresholdsSet) {
  Outcome o = Parse({"thresholds", "set", "/srv/my data", "--warning", "70", "--critical", "85"});
  ASSERT_FALSE(o.exit) << o.err;
  ASSERT_TRUE(o.As<ThresholdsSubcommand>());
  const ThresholdsOptions& set = o.As<ThresholdsSubcommand>()->options();
  EXPECT_EQ(set.action, ThresholdsOptions::Action::Set);
  EXPECT_EQ(set.disk, "/srv/my data");
  EXPECT_EQ(set.warning, 70u);
  EXPECT_EQ(set.critical, 85u);
}

// Only the tool's name is consumed. What follows reaches the tool in order and unchanged,
// including words such as -check that look like options of wmihost itself.
TEST(CliTest, PassThroughKeepsEveryArgument) {
  Outcome o = Parse({"reg", "query", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogLevel"});
  ASSERT_FALSE(o.exit) << o.err;
  ASSERT_TRUE(o.As<RegSubcommand>());
  EXPECT_EQ(o.As<RegSubcommand>()->args(),
            (std::vector<std::string>{"query", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogLevel"}));
  Outcome m = Parse({"mofcomp", "-check", "a.mof"});
  ASSERT_FALSE(m.exit);
  ASSERT_TRUE(m.As<MofcompSubcommand>());
  EXPECT_EQ(m.As<MofcompSubcommand>()->args(), (std::vector<std::string>{"-check", "a.mof"}));
}

TEST(CliTest, HelpForTheProgramAndEachSubcommand) {
  for (auto args : std::vector<std::vector<const char*>>{
           {"--help"}, {"run", "--help"}, {"thresholds", "set", "--help"}, {"query", "--help"}}) {
    Outcome o = Parse(args);
    // Help counts as success and goes to `out`; the usage errors below are looked for in `err`.
    EXPECT_EQ(o.exit, 0);
    EXPECT_NE(o.out.find("Usage"), std::string::npos) << o.out;
  }
  EXPECT_NE(Parse({"run", "--help"}).out.find("--readings"), std::string::npos);
  // The 10 is the initial value of RunOptions::intervalSeconds, so changing that default means
  // changing this line.
  EXPECT_NE(Parse({"run", "--help"}).out.find("=10"), std::string::npos) << "the default interval is shown";
}

TEST(CliTest, MofcompAndRegGetTheirHelpRequestsThemselves) {
  for (const char* tool : {"mofcomp", "reg"}) {
    for (const char* help : {"--help", "-h"}) {
      Outcome o = Parse({tool, help});
      // An empty `exit` shows that the parser did not answer the help request itself, as it does
      // for the other subcommands.
      ASSERT_FALSE(o.exit) << tool << " " << help << ": " << o.out << o.err;
      ASSERT_TRUE(o.As<WindowsToolSubcommand>()) << tool;
      EXPECT_EQ(o.As<WindowsToolSubcommand>()->args(), (std::vector<std::string>{help})) << tool;
    }
  }
}

TEST(CliTest, MistakesAreUsageErrorsThatNameWhatWasWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
  // The threshold rows sit on the edges of the rule. 90 and 90 fail because the warning must be
  // strictly lower, 101 because a percentage ends at 100, and 99 with 100 because usage cannot
  // rise above 100, so such a critical level would never alert.
  const Case cases[] = {
      {{}, "subcommand"},
      {{"frobnicate"}, "frobnicate"},
      {{"run", "--interval", "0"}, "--interval"},
      {{"run", "--interval", "soon"}, "--interval"},
      {{"run", "--format", "xml"}, "xml"},
      {{"run", "--pace", "-1"}, "--pace"},
      {{"run", "--readings", "/nonexistent/replay.txt"}, "/nonexistent/replay.txt"},
      {{"thresholds"}, "subcommand"},
      {{"thresholds", "bogus"}, "unknown subcommand 'bogus'"},
      {{"thresholds", "set", "C:", "--warning", "80"}, "--critical"},
      {{"thresholds", "set", "C:", "--warning", "abc", "--critical", "90"}, "--warning 'abc'"},
      {{"thresholds", "set", "C:", "--warning", "-1", "--critical", "90"}, "--warning '-1'"},
      {{"thresholds", "set", "C:", "--warning", "90", "--critical", "90"}, "below the critical"},
      {{"thresholds", "set", "C:", "--warning", "80", "--critical", "101"}, "over 100"},
      {{"thresholds", "set", "D", "--warning", "99", "--critical", "100"}, "100 percent is never crossed"},
      {{"query"}, "WQL"},
  };
  for (const Case& c : cases) {
    Outcome o = Parse(c.args);
    EXPECT_EQ(o.exit, kExitUsage) << o.err;
    // Only a fragment is compared, so a message may be reworded as long as it still names the
    // faulty argument.
    EXPECT_NE(o.err.find(c.named), std::string::npos) << "'" << c.named << "' not in: " << o.err;
  }
}

}  // namespace
}  // namespace host
