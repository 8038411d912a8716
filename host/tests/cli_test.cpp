// The command line: what each subcommand takes, and that every mistake is a usage error
// (exit 2) with a message that names it.
#include <gtest/gtest.h>

#include <sstream>

#include "cli.h"

namespace host {
namespace {

struct Outcome {
  std::optional<int> exit;
  Command command;
  std::string out, err;
};

Outcome Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "wmihost");
  Outcome o;
  std::ostringstream out, err;
  o.exit = ParseCommandLine(static_cast<int>(args.size()), args.data(), o.command, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CliTest, RunOptions) {
  Outcome o = Parse({"run", "--interval", "3", "--format", "json", "--once"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.command.kind, CommandKind::Run);
  EXPECT_EQ(o.command.intervalSeconds, 3);
  EXPECT_EQ(o.command.format, OutputFormat::Json);
  EXPECT_TRUE(o.command.once);
  EXPECT_FALSE(o.command.readingsFile);
  EXPECT_FALSE(o.command.listen);
  EXPECT_FALSE(o.command.textfile);
  EXPECT_EQ(o.command.paceMs, 0);

  Outcome m = Parse({"run", "--listen", "[::1]:9100", "--textfile", "/var/lib/node/wmihost.prom", "--pace", "0.5"});
  ASSERT_FALSE(m.exit) << m.err;
  EXPECT_EQ(m.command.listen, "[::1]:9100");
  EXPECT_EQ(m.command.textfile, "/var/lib/node/wmihost.prom");
  EXPECT_EQ(m.command.paceMs, 500);
}

TEST(CliTest, ThresholdsSet) {
  Outcome o = Parse({"thresholds", "set", "/srv/my data", "--warning", "70", "--critical", "85"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.command.kind, CommandKind::ThresholdsSet);
  EXPECT_EQ(o.command.disk, "/srv/my data");
  EXPECT_EQ(o.command.warning, 70u);
  EXPECT_EQ(o.command.critical, 85u);
}

TEST(CliTest, PassThroughKeepsEveryArgument) {
  Outcome o = Parse({"reg", "query", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogLevel"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.command.kind, CommandKind::Reg);
  EXPECT_EQ(o.command.passThrough, (std::vector<std::string>{"query", "HKLM\\Software\\Quexal\\WBEM", "/v", "LogLevel"}));
  o = Parse({"mofcomp", "-check", "a.mof"});
  ASSERT_FALSE(o.exit);
  EXPECT_EQ(o.command.passThrough, (std::vector<std::string>{"-check", "a.mof"}));
}

TEST(CliTest, HelpForTheProgramAndEachSubcommand) {
  for (auto args : std::vector<std::vector<const char*>>{
           {"--help"}, {"run", "--help"}, {"thresholds", "set", "--help"}, {"query", "--help"}}) {
    Outcome o = Parse(args);
    EXPECT_EQ(o.exit, 0);
    EXPECT_NE(o.out.find("Usage"), std::string::npos) << o.out;
  }
  EXPECT_NE(Parse({"run", "--help"}).out.find("--readings"), std::string::npos);
  EXPECT_NE(Parse({"run", "--help"}).out.find("=10"), std::string::npos) << "the default interval is shown";
}

TEST(CliTest, MofcompAndRegGetTheirHelpRequestsThemselves) {
  for (const char* tool : {"mofcomp", "reg"}) {
    for (const char* help : {"--help", "-h"}) {
      Outcome o = Parse({tool, help});
      ASSERT_FALSE(o.exit) << tool << " " << help << ": " << o.out << o.err;
      EXPECT_EQ(o.command.passThrough, (std::vector<std::string>{help})) << tool;
    }
  }
}

TEST(CliTest, MistakesAreUsageErrorsThatNameWhatWasWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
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
    EXPECT_NE(o.err.find(c.named), std::string::npos) << "'" << c.named << "' not in: " << o.err;
  }
}

}  // namespace
}  // namespace host
