// wmihost run --wsman with WS-Management clients from Debian, nobody here wrote: the `wsl`
// command line (over curl) and python3-winrm's transport sending raw messages, both over
// HTTPS on 127.0.0.1 with a certificate the test makes and a PAM service of the test's own
// (pam_exec with a checker script, passwords known to the test, real local accounts: root as
// administrator, nobody as not). What they read is checked against `wmihost query` on the
// same machine root; what they send wrong gets its fault and changes nothing. Subscriptions
// get a replay's indications by pull and by push to a listener the test runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"
#include "testing/wsman_messages.h"

namespace host::testing {
namespace {

using qxtesting::TextBetween;
using qxtesting::WsmanEnvelope;

using Json = nlohmann::json;

constexpr char kWsl[] = "/usr/bin/wsl";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kThreshUri[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/default/QXVelDiskThresh";
// This URI names the class without a namespace, so a request using it has to give the namespace
// separately, as the WQL enumeration below does with -ns. The one above carries root/QXQ/default
// in its path.
constexpr char kDmtfThresh[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/QXVelDiskThresh";
constexpr char kMetadataUri[] =
    "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_ErrorMetadataForAlertIndication";

// Sends one request file with python3-winrm's transport; prints "STATUS n" and the body.
constexpr char kWinrmClient[] = R"(import sys
from winrm.transport import Transport
from winrm.exceptions import InvalidCredentialsError, WinRMTransportError
url, user, password, ca, request = sys.argv[1:6]
t = Transport(endpoint=url, username=user, password=password, auth_method="basic",
              server_cert_validation="validate", ca_trust_path=ca)
body = open(request, "rb").read().decode("utf-8")
try:
    text = t.send_message(body)
    status = 200
except InvalidCredentialsError:
    text, status = b"", 401
except WinRMTransportError as e:
    text, status = e.response_text, e.code
if isinstance(text, bytes):
    text = text.decode("utf-8")
print("STATUS %d" % status)
print(text)
)";

// A file that can't be opened gives an empty string and no error, because the iterators of a
// failed stream are equal from the start. The binary mode keeps the bytes as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

constexpr char kEnumerate[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate";
constexpr char kPull[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Pull";

// Character data as the XML means it (the five predefined entities the server writes).
std::string Unescaped(std::string text) {
  // The ampersand comes last on purpose. Text that was escaped once from "&lt;" arrives as
  // "&amp;lt;" and must come out as "&lt;"; with the ampersand first, the next entity would match
  // and turn it into "<".
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  // The plain character now stands at the place of the match, so the search goes on one past it.
  // That way "&amp;amp;" becomes "&amp;" and stops there: exactly one level of escaping is taken
  // off.
  for (const auto& [entity, plain] : entities)
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), plain);
  return text;
}

// Each thresholds row as "Name warning critical", from XML items or from `wmihost query`.
std::set<std::string> RowsOfXml(const std::string& xml) {
  // A set, so the order in which the server sends its rows doesn't matter and answers from several
  // pulls can be joined.
  std::set<std::string> rows;
  // The three elements must follow each other in this order with nothing but white space between
  // them; a property placed among them would make the row vanish from the result. A name can't
  // hold a raw "<", so [^<]* ends at its closing tag.
  static const std::regex item(
      "<p:Name>([^<]*)</p:Name>\\s*<p:WarningThreshold>([0-9]+)</p:WarningThreshold>\\s*"
      "<p:CriticalThreshold>([0-9]+)</p:CriticalThreshold>");
  // The name is unescaped to match what the query prints: "/data &lt;&amp;&gt;" with 50 and 75
  // becomes "/data <&> 50 75".
  for (std::sregex_iterator i(xml.begin(), xml.end(), item), end; i != end; ++i)
    rows.insert(Unescaped((*i)[1].str()) + " " + (*i)[2].str() + " " + (*i)[3].str());
  return rows;
}

// Gives each test a machine root, certificate, PAM service, set of thresholds and running server
// of its own. SetUp prepares the files and starts the server, Wsl and Winrm talk to it as clients,
// and RowsOfQuery reads the same root past the server for comparison. Subclasses change the
// replay, its arguments and whether SetUp waits for it through the three virtual methods.
class WsmanRunTest : public ::testing::Test {
 protected:
  // Skips come before anything is started. GoogleTest runs TearDown even after a skip or a failed
  // assertion here, which is why TearDown has to cope with run_ still being null.
  void SetUp() override {
    for (const char* tool : {kWsl, kPython, kOpenssl})
      if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed";
    // Finding the interpreter doesn't prove that the module is there, so the import itself is
    // tried.
    if (RunProgram(kPython, {"-c", "import winrm"}, root_.path()).exitCode != 0)
      GTEST_SKIP() << "python3-winrm is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "PAM's pam_exec checker and the accounts it logs in need root";
    dir_ = root_.path() + "/wsman";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    Finished made = RunProgram(kOpenssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out",
                                          cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                          "subjectAltName=IP:127.0.0.1"},
                               root_.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // With expose_authtok, pam_exec passes the password on standard input and the account in
    // PAM_USER. The empty delimiter makes read go up to a NUL or the end of input, so no newline
    // is needed. Any pair other than the two listed ends in exit 1, a refused login.
    const std::string checker = WriteTextFile(dir_, "check-password",
                                              "#!/bin/bash\n"
                                              "IFS= read -r -d '' password\n"
                                              "[ \"$PAM_USER\" = root ] && [ \"$password\" = root-secret ] && exit 0\n"
                                              "[ \"$PAM_USER\" = nobody ] && [ \"$password\" = nobody-secret ] && exit 0\n"
                                              "exit 1\n");
    // pam_exec starts the checker as a program, so it needs the execute bit.
    ASSERT_EQ(chmod(checker.c_str(), 0700), 0);
    const std::string pam = dir_ + "/pam.d";
    ASSERT_EQ(mkdir(pam.c_str(), 0700), 0);
    // The file name is the PAM service name. Its account step lets everyone through, which leaves
    // the checker alone to decide who logs in.
    WriteTextFile(pam, "wmihost",
                  "auth required pam_exec.so expose_authtok quiet " + checker + "\naccount required pam_permit.so\n");
    // The values differ from row to row so that a filter on one number finds one disk: warning 60
    // is only /srv, critical 85 only C:\. The third name holds characters that XML must escape.
    // They are set before the server starts, so its first round already sees them.
    for (const auto& [disk, warning, critical] :
         {std::tuple{"C:\\", "70", "85"}, std::tuple{"/srv", "60", "95"}, std::tuple{"/data <&>", "50", "75"}}) {
      Finished set = RunWmihost({"thresholds", "set", disk, "--warning", warning, "--critical", critical}, root_.path());
      ASSERT_EQ(set.exitCode, 0) << set.err;
    }
    pam_ = pam;
    // The object is complete by the time SetUp runs, so these calls reach the overrides of a
    // subclass.
    StartRun(ReplayText(), MoreRunArgs());
    // Tests that only read want the replay finished, so that nothing changes under them. Tests
    // that subscribe need it still going, and get control as soon as the endpoint listens.
    if (WaitForTheReplay()) {
      ASSERT_TRUE(run_->WaitForErr("replayed", 60000));
    }
  }
  // `wmihost run --wsman` replaying `replayText`; returns once the endpoint listens.
  void StartRun(const std::string& replayText, const std::vector<std::string>& moreArgs) {
    const std::string replay = WriteTextFile(dir_, "r.replay", replayText);
    // Port 0 lets the system choose a free port, so runs side by side don't collide. The port
    // chosen is read back from the server's own message below.
    std::vector<std::string> args{"run", "--readings", replay, "--wsman", "127.0.0.1:0",
                                  "--wsman-cert", cert_, "--wsman-key", key_};
    for (const std::string& more : moreArgs) args.push_back(more);
    // The environment variable points the server at the test's pam.d folder, where the service
    // with the known passwords is.
    run_ = std::make_unique<Running>(args, root_.path(), Stdout::Read, Environment{{"WMIHOST_PAM_CONFDIR", pam_}});
    std::string line;
    ASSERT_TRUE(run_->WaitForErr("WS-Management on https://127.0.0.1:", 60000, &line));
    port_ = line.substr(line.rfind(':') + 1);
    port_ = port_.substr(0, port_.find('/'));
    url_ = "https://127.0.0.1:" + port_ + "/wsman";
  }
  // Stops the run as a service manager would; it exits cleanly.
  void StopRun() {
    // The exit code is checked as well, so a server that dies on the signal or fails while closing
    // down fails the test that used it.
    run_->Signal(SIGTERM);
    const Finished f = run_->Wait();
    // Cleared before the check, so that TearDown doesn't stop the same run a second time and a
    // test may call StartRun again.
    run_.reset();
    EXPECT_EQ(f.exitCode, 0) << f.err;
  }
  virtual std::string ReplayText() const { return "C:\\ 50\n/srv 50\n"; }
  virtual std::vector<std::string> MoreRunArgs() const { return {}; }
  // A subclass returns false when its test has to subscribe while rounds are still to come; it
  // then waits for the "replayed" message itself.
  virtual bool WaitForTheReplay() const { return true; }
  void TearDown() override {
    // run_ is null when SetUp skipped or failed early, or when a test has already stopped its
    // server.
    if (run_) StopRun();
  }

  // wsl in a folder of its own, which holds the server's certificate under the name wsl looks for.
  Finished Wsl(const std::vector<std::string>& args, const std::string& folder) {
    // Callers use a different folder for each command, because WslResponses reads the numbered
    // files by folder and would otherwise mix the answers of two commands.
    const std::string where = dir_ + "/" + folder;
    mkdir(where.c_str(), 0700);
    // The file name contains the port, so this can only be written once StartRun has learned it.
    WriteTextFile(where, "127.0.0.1:" + port_ + ".crt", ReadFile(cert_));
    // The first argument after the script becomes $0 and the others "$@", so the folder and wsl's
    // arguments reach the shell as data and need no quoting, even with spaces or a "=" in them.
    // Through exec the exit code is that of wsl.
    std::vector<std::string> shell{"-c", "cd \"$0\" && exec " + std::string(kWsl) + " \"$@\"", where};
    shell.insert(shell.end(), args.begin(), args.end());
    // wsl logs in as root in each test here; requests from the account without rights go through
    // Winrm, which takes a user and password.
    return RunProgram("/bin/sh", shell, root_.path(),
                      {{"HOME", where}, {"WSENDPOINT", "127.0.0.1:" + port_}, {"WSUSER", "root"},
                       {"WSPASS", "root-secret"}, {"WSAUTOMATED", "1"}});
  }
  // Every response file wsl wrote in `folder`, in order.
  std::string WslResponses(const std::string& folder) {
    // Counts up from 1 and stops at the first number without a readable file, so no answers at all
    // gives an empty string. The documents are simply joined, which makes the result fit for text
    // searches but not for an XML parser.
    std::string all;
    for (int i = 1;; ++i) {
      const std::string path = dir_ + "/" + folder + "/response-" + std::to_string(i) + ".xml";
      if (access(path.c_str(), R_OK) != 0) return all;
      all += ReadFile(path);
    }
  }

  struct Answer {
    // Stays 0 when the client itself failed, which no HTTP status can be, so a caller's check of
    // the status fails too.
    int status = 0;
    std::string body;
  };
  // Sends one raw message and returns the HTTP status with the body, faults included. It logs in
  // as an administrator unless told otherwise.
  Answer Winrm(const std::string& request, const std::string& user = "root", const std::string& password = "root-secret") {
    const std::string script = dir_ + "/winrm_client.py";
    if (access(script.c_str(), R_OK) != 0) WriteTextFile(dir_, "winrm_client.py", kWinrmClient);
    // The request goes through a file because a large one, such as the 600 KB of the oversized
    // case, doesn't fit in a single command-line argument on Linux. Each call replaces the one
    // before.
    const std::string file = WriteTextFile(dir_, "request.xml", request);
    // The certificate is self-signed, so the certificate file also serves as the CA to trust.
    const Finished f = RunProgram(kPython, {script, url_, user, password, cert_, file}, root_.path());
    Answer a;
    // HTTP errors are no failure here: the script catches them and still prints a status line.
    // Only an exception it doesn't handle, such as a refused connection, ends up in this branch.
    // ADD_FAILURE is used because the fatal assertions can't return a value.
    if (f.exitCode != 0 || !f.out.starts_with("STATUS ")) {
      ADD_FAILURE() << "the winrm client failed: " << f.err;
      return a;
    }
    // "STATUS " is 7 characters, and stoi stops at the line break: "STATUS 500" followed by a body
    // gives 500. The body is everything after that first line.
    a.status = std::stoi(f.out.substr(7));
    a.body = f.out.substr(f.out.find('\n') + 1);
    return a;
  }

  // The reference that the clients' results are measured against: the same rows read by the
  // command line, without the server in between.
  std::set<std::string> RowsOfQuery() {
    const Finished q = RunWmihost({"query", "--namespace", "root\\QXQ\\default", "--format", "json",
                                   "SELECT * FROM QXVelDiskThresh"},
                                  root_.path());
    EXPECT_EQ(q.exitCode, 0) << q.err;
    std::set<std::string> rows;
    std::istringstream lines(q.out);
    for (std::string line; std::getline(lines, line);) {
      // The query prints one JSON object on each line, so every line is parsed by itself.
      const Json row = Json::parse(line);
      // Same form as in RowsOfXml, down to the single spaces; the two sets can only be equal while
      // both build their strings alike.
      rows.insert(row["Name"].get<std::string>() + " " + std::to_string(row["WarningThreshold"].get<unsigned>()) + " " +
                  std::to_string(row["CriticalThreshold"].get<unsigned>()));
    }
    return rows;
  }

  // Members are destroyed in reverse order, so the run, declared last, goes before the root folder
  // it works in.
  qxtesting::ScopedMachineRoot root_;
  std::string dir_, cert_, key_, port_, url_, pam_;
  std::unique_ptr<Running> run_;
};

// Each step uses a different part of the protocol, and each compares what wsl saved with the query
// or with the thresholds set in SetUp, since wsl's exit code alone says nothing about the rows.
TEST_F(WsmanRunTest, WslIdentifiesEnumeratesWithPullsFiltersAndGets) {
  Finished id = Wsl({"identify", "check"}, "identify");
  ASSERT_EQ(id.exitCode, 0) << id.out << id.err;
  const std::string identity = WslResponses("identify");
  EXPECT_NE(identity.find("<wsmid:ProductVendor>wmihost</wsmid:ProductVendor>"), std::string::npos) << identity;
  EXPECT_NE(identity.find("http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd</wsmid:ProtocolVersion>"),
            std::string::npos);

  // One instance per answer: an Enumerate and two Pulls.
  Finished all = Wsl({"enum", kThreshUri, "-opti", "1"}, "enum");
  ASSERT_EQ(all.exitCode, 0) << all.out << all.err;
  const std::string pulled = WslResponses("enum");
  const std::set<std::string> expected = RowsOfQuery();
  // Guards the comparison after it: two empty sets would be equal as well.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(RowsOfXml(pulled), expected) << pulled;
  // RowsOfXml has already undone the escaping, so the raw text is searched to see that the server
  // did escape the name.
  EXPECT_NE(pulled.find("<p:Name>/data &lt;&amp;&gt;</p:Name>"), std::string::npos) << "escaped as XML";
  EXPECT_NE(pulled.find("EndOfSequence"), std::string::npos);

  // The class alone is in the URI and the namespace in -ns. Of the warnings 70, 60 and 50 the
  // WHERE clause leaves only /srv.
  Finished filtered = Wsl({"enum", kDmtfThresh, "-ns", "root/QXQ/default", "-filter",
                           "SELECT * FROM QXVelDiskThresh WHERE WarningThreshold = 60", "-dialect",
                           "http://schemas.microsoft.com/wbem/wsman/1/WQL"},
                          "wql");
  ASSERT_EQ(filtered.exitCode, 0) << filtered.out << filtered.err;
  EXPECT_EQ(RowsOfXml(WslResponses("wql")), std::set<std::string>{"/srv 60 95"});

  Finished bySelector = Wsl({"enum", kThreshUri, "-opti", "5", "-filter", "CriticalThreshold=85", "-dialect",
                             "http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter"},
                            "selector");
  ASSERT_EQ(bySelector.exitCode, 0) << bySelector.out << bySelector.err;
  EXPECT_EQ(RowsOfXml(WslResponses("selector")), std::set<std::string>{"C:\\ 70 85"});

  // The two selectors together name one instance, and Get returns that instance without an
  // enumeration.
  Finished get = Wsl({"get", kMetadataUri, "ErrorID1=QX Disk Threshold", "ErrorID2=1"}, "get");
  ASSERT_EQ(get.exitCode, 0) << get.out << get.err;
  const std::string got = WslResponses("get");
  const Finished q = RunWmihost({"query", "--namespace", "root\\QXQ", "--format", "json",
                                 "SELECT * FROM QX_ErrorMetadataForAlertIndication WHERE ErrorID2 = '1'"},
                                root_.path());
  ASSERT_EQ(q.exitCode, 0) << q.err;
  // Only the first line is parsed, as a second row would be a second JSON document.
  const Json row = Json::parse(q.out.substr(0, q.out.find('\n')));
  EXPECT_EQ(TextBetween(got, "<p:Description>", "</"), row["Description"].get<std::string>()) << got;
  EXPECT_EQ(TextBetween(got, "<p:Severity>", "</"), std::to_string(row["Severity"].get<unsigned>()));
  // A property without a value is sent as an empty element marked nil, not left out.
  EXPECT_NE(got.find("<p:OtherAlertType xsi:nil=\"true\"/>"), std::string::npos);
  // An array property comes as one element for each value, so the number of <p:Actions> elements
  // must equal the length of the JSON array.
  size_t actions = 0;
  for (size_t at = got.find("<p:Actions>"); at != std::string::npos; at = got.find("<p:Actions>", at + 1)) ++actions;
  EXPECT_EQ(actions, row["Actions"].size());
}

TEST_F(WsmanRunTest, WinrmTransportEnumeratesAndPullsRawMessages) {
  // An account that is no administrator may read, so this also shows that enumerating needs no
  // more than a login.
  const Answer opened = Winrm(WsmanEnvelope(kEnumerate, kThreshUri, "", "<wsen:Enumerate/>"), "nobody", "nobody-secret");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string context = TextBetween(opened.body, "<wsen:EnumerationContext>", "</");
  ASSERT_FALSE(context.empty()) << opened.body;
  // Two at a time out of three rows: the first pull brings two and must not claim the end, the
  // second brings the last one together with EndOfSequence. The same message serves all the pulls,
  // since the context stays the same.
  const std::string pull = "<wsen:Pull><wsen:EnumerationContext>" + context +
                           "</wsen:EnumerationContext><wsen:MaxElements>2</wsen:MaxElements></wsen:Pull>";
  // Not root's context: the account that opened it pulls it.
  EXPECT_NE(Winrm(WsmanEnvelope(kPull, kThreshUri, "", pull)).body.find("wsen:InvalidEnumerationContext"),
            std::string::npos);
  const Answer first = Winrm(WsmanEnvelope(kPull, kThreshUri, "", pull), "nobody", "nobody-secret");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.find("EndOfSequence"), std::string::npos);
  const Answer second = Winrm(WsmanEnvelope(kPull, kThreshUri, "", pull), "nobody", "nobody-secret");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("EndOfSequence"), std::string::npos);
  std::set<std::string> rows = RowsOfXml(first.body);
  // Together the two answers must give the full set, which also shows that root's refused pull
  // used up none of the rows.
  rows.merge(RowsOfXml(second.body));
  EXPECT_EQ(rows, RowsOfQuery());
  // Pulled to its end: the context is gone.
  EXPECT_NE(Winrm(WsmanEnvelope(kPull, kThreshUri, "", pull), "nobody", "nobody-secret").body.find(
                "wsen:InvalidEnumerationContext"),
            std::string::npos);
}

// One bad request with the login that sends it and the answer it must get.
struct Refused {
  const char* name;
  std::string request;
  const char* user;
  const char* password;
  int status;
  const char* subcode;  // empty for 401
};

TEST_F(WsmanRunTest, BadRequestsGetTheirFaultAndChangeNothing) {
  const std::set<std::string> before = RowsOfQuery();
  const std::string get = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
  const std::string selector =
      "<wsman:SelectorSet><wsman:Selector Name=\"Name\">/srv</wsman:Selector></wsman:SelectorSet>";
  // A failed login is answered by HTTP with 401, before there is any SOAP fault; once logged in,
  // each error is a 500 whose subcode tells the cases apart, lack of rights included. The unknown
  // account comes with root's real password, so it is the name that gets it refused. The oversized
  // body is 600 * 1024 = 614400 blanks.
  const Refused cases[] = {
      {"wrong password", WsmanEnvelope(get, kThreshUri, selector, ""), "root", "guess", 401, ""},
      {"unknown account", WsmanEnvelope(get, kThreshUri, selector, ""), "no-such-user", "root-secret", 401, ""},
      {"a non-administrator deleting",
       WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", kThreshUri, selector, ""), "nobody",
       "nobody-secret", 500, "wsman:AccessDenied"},
      {"a non-administrator subscribing",
       WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe",
                "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_DiskThresholdIndication", "", ""),
       "nobody", "nobody-secret", 500, "wsman:AccessDenied"},
      {"malformed XML", "<s:Envelope><s:Body>", "root", "root-secret", 500, "wsman:SchemaValidationError"},
      {"an entity", "<!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/shadow\">]>" + WsmanEnvelope(get, kThreshUri, selector, "&e;"),
       "root", "root-secret", 500, "wsman:SchemaValidationError"},
      {"unknown resource URI",
       WsmanEnvelope(get, "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/default/QX_Nothing", selector, ""),
       "root", "root-secret", 500, "wsa:DestinationUnreachable"},
      {"bad selector",
       WsmanEnvelope(get, kThreshUri, "<wsman:SelectorSet><wsman:Selector Name=\"Disk\">/srv</wsman:Selector></wsman:SelectorSet>",
                ""),
       "root", "root-secret", 500, "wsman:InvalidSelectors"},
      {"bad WQL",
       WsmanEnvelope(kEnumerate, kThreshUri, "",
                "<wsen:Enumerate><wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
                "DELETE FROM QXVelDiskThresh</wsman:Filter></wsen:Enumerate>"),
       "root", "root-secret", 500, "wsen:CannotProcessFilter"},
      {"oversized request", WsmanEnvelope(get, kThreshUri, selector, std::string(600 * 1024, ' ')), "root", "root-secret",
       500, "wsman:EncodingLimit"},
      {"unknown context",
       WsmanEnvelope(kPull, kThreshUri, "", "<wsen:Pull><wsen:EnumerationContext>uuid:gone</wsen:EnumerationContext></wsen:Pull>"),
       "root", "root-secret", 500, "wsen:InvalidEnumerationContext"},
  };
  for (const Refused& c : cases) {
    const Answer a = Winrm(c.request, c.user, c.password);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // An empty subcode starts with the terminating zero, so the 401 rows skip this check.
    if (*c.subcode) {
      EXPECT_NE(a.body.find("<s:Value>" + std::string(c.subcode) + "</s:Value>"), std::string::npos)
          << c.name << ": " << a.body;
    }
    EXPECT_EQ(a.body.find(root_.path()), std::string::npos) << c.name << " names an internal path";
    // The entity case asks for /etc/shadow, where the line of the root account starts with
    // "root:"; finding that in an answer would mean the entity had been expanded.
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << c.name << " shows a file's content";
  }
  // The selector in the delete request names the real row /srv, so a request let through by
  // mistake would show up here.
  EXPECT_EQ(RowsOfQuery(), before);
  // The service still answers after all of that.
  EXPECT_EQ(Winrm(WsmanEnvelope(get, kThreshUri, selector, "")).status, 200);
}

// A replay through warning, critical and recovery on C:\ (warning at 70 % used, critical at 85 %),
// its rounds 5 s apart: the test subscribes during the first round, which raises nothing (a
// slow machine gets a wide margin for a client start, TLS and the PAM login).
class WsmanEventsRunTest : public WsmanRunTest {
 protected:
  // Free percentages again, with "--" between rounds: 25 free is 75 used, past the warning at 70;
  // 10 free is 90 used, past the critical 85; 50 free is back below both. That makes three
  // indications in four rounds.
  std::string ReplayText() const override { return "C:\\ 50\n--\nC:\\ 25\n--\nC:\\ 10\n--\nC:\\ 50\n"; }
  std::vector<std::string> MoreRunArgs() const override { return {"--pace", "5"}; }
  bool WaitForTheReplay() const override { return false; }
};

constexpr char kSubscribe[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe";
// The asterisk stands in place of a class, so the query in the filter says which indications are
// wanted.
constexpr char kEventsUri[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/*";

// Asks for pull delivery: the answer then carries an enumeration context, which the test pulls
// from. The query goes into the XML as it is, so it must not contain "<" or "&".
std::string SubscribeBody(const std::string& wql, const std::string& expires = "PT5M") {
  return "<wse:Subscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\">"
         "<wse:Delivery Mode=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull\"/><wse:Expires>" + expires + "</wse:Expires>"
         "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">" + wql +
         "</wsman:Filter></wse:Subscribe>";
}

// The class of each indication in a PullResponse, in order.
std::vector<std::string> IndicationClasses(const std::string& body) {
  std::vector<std::string> out;
  // The blank after the name is part of the pattern. It matches an opening tag that has attributes
  // and not the closing tag, so each indication counts once.
  static const std::regex item("<p:(QX_Disk[A-Za-z]*Indication) ");
  for (std::sregex_iterator i(body.begin(), body.end(), item), end; i != end; ++i) out.push_back((*i)[1].str());
  return out;
}

TEST_F(WsmanEventsRunTest, APullSubscriptionGetsTheReplaysIndicationsOnceInOrder) {
  const Answer subscribed = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", SubscribeBody("SELECT * FROM __ExtrinsicEvent")));
  ASSERT_EQ(subscribed.status, 200) << subscribed.body;
  const std::string context = TextBetween(subscribed.body, "<wsen:EnumerationContext>", "</");
  ASSERT_FALSE(context.empty()) << subscribed.body;
  // The server gives the lifetime back in seconds: PT5M is 5 * 60 = 300.
  EXPECT_EQ(TextBetween(subscribed.body, "<wse:Expires>", "</"), "PT300S");
  // Refused ones start nothing: the pulls below find the three indications and no more.
  const Answer bad = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", SubscribeBody("SELECT * FROM QX_NoSuchIndication")));
  EXPECT_NE(bad.body.find("<s:Value>wsen:CannotProcessFilter</s:Value>"), std::string::npos) << bad.body;
  const Answer refused = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", SubscribeBody("SELECT * FROM __ExtrinsicEvent")),
                               "nobody", "nobody-secret");
  EXPECT_NE(refused.body.find("<s:Value>wsman:AccessDenied</s:Value>"), std::string::npos) << refused.body;
  // Waiting for the end of the replay means that all its indications have been raised before the
  // first pull.
  ASSERT_TRUE(run_->WaitForErr("replayed 4 round(s)", 60000));

  const std::string pull = "<wsen:Pull><wsen:EnumerationContext>" + context +
                           "</wsen:EnumerationContext><wsen:MaxElements>10</wsen:MaxElements></wsen:Pull>";
  std::vector<std::string> classes;
  std::string bodies;
  // The replay is over, but its last indication may still be on its way to the subscription.
  for (int tries = 0; tries < 40 && classes.size() < 3; ++tries) {
    const Answer a = Winrm(WsmanEnvelope(kPull, kEventsUri, "", pull));
    // Looked at before the status, because a pull that finds nothing in time is answered with a
    // fault, and that only means to try again. Each such answer uses up one of the 40 tries, so
    // the loop ends even if an indication never comes.
    if (a.body.find("wsman:TimedOut") != std::string::npos) continue;
    ASSERT_EQ(a.status, 200) << a.body;
    for (std::string& c : IndicationClasses(a.body)) classes.push_back(std::move(c));
    bodies += a.body;
  }
  // Order matters here, so this is a vector and not a set: warning, critical, then cleared.
  EXPECT_EQ(classes, (std::vector<std::string>{"QX_DiskThresholdIndication", "QX_DiskThresholdIndication",
                                               "QX_DiskThresholdClearedIndication"}))
      << bodies;
  EXPECT_NE(bodies.find("C:\\"), std::string::npos) << "the disk is named";
  // Each once: nothing more to pull.
  EXPECT_NE(Winrm(WsmanEnvelope(kPull, kEventsUri, "", pull)).body.find("wsman:TimedOut"), std::string::npos);
}

TEST_F(WsmanEventsRunTest, APushSubscriptionDeliversTheReplaysIndicationsOnceInOrder) {
  // Has to exist before the subscription, since its address goes into the request.
  qxtesting::HttpReceiver listener;
  // No delivery mode is given, which in WS-Eventing means push: the server sends each event to the
  // NotifyTo address.
  const Answer subscribed = Winrm(WsmanEnvelope(
      kSubscribe, kEventsUri, "",
      "<wse:Subscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"><wse:Delivery><wse:NotifyTo>"
      "<wsa:Address>" + listener.url() + "/events</wsa:Address></wse:NotifyTo></wse:Delivery>"
      "<wse:Expires>PT5M</wse:Expires><wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
      "SELECT * FROM __ExtrinsicEvent</wsman:Filter></wse:Subscribe>"));
  ASSERT_EQ(subscribed.status, 200) << subscribed.body;
  // A push subscription is known by its identifier. It comes back in each delivery and is needed
  // to end the subscription.
  const std::string id = TextBetween(subscribed.body, "<wse:Identifier>", "</");
  ASSERT_FALSE(id.empty()) << subscribed.body;
  ASSERT_TRUE(run_->WaitForErr("replayed 4 round(s)", 60000));
  // Waits for at least three requests, not exactly three, so that a duplicate doesn't hang the
  // test but shows up in the comparison below.
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return got.size() >= 3; }, std::chrono::seconds(30)));
  // Unsubscribed, its sender is done: what the listener has is all it gets.
  const Answer gone = Winrm(WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Unsubscribe", kEventsUri,
                                     "<wse:Identifier xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\">" +
                                         id + "</wse:Identifier>",
                                     "<wse:Unsubscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"/>"));
  EXPECT_EQ(gone.status, 200) << gone.body;
  std::vector<std::string> classes;
  for (const qxtesting::HttpRequest& request : listener.requests()) {
    EXPECT_EQ(request.path, "/events");
    EXPECT_NE(request.body.find("<wse:Identifier>" + id + "</wse:Identifier>"), std::string::npos) << request.body;
    for (std::string& c : IndicationClasses(request.body)) classes.push_back(std::move(c));
  }
  EXPECT_EQ(classes, (std::vector<std::string>{"QX_DiskThresholdIndication", "QX_DiskThresholdIndication",
                                               "QX_DiskThresholdClearedIndication"}));
}

constexpr char kEventing[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing";
// Goes into the header of the Subscribe message, where the other requests put their selectors.
constexpr char kDurableOption[] =
    "<wsman:OptionSet><wsman:Option Name=\"Durable\">true</wsman:Option></wsman:OptionSet>";

// Subscribes to every extrinsic event by push. The address is put into the XML unescaped, so it
// must not contain "&" or "<".
std::string PushSubscribeBody(const std::string& notifyTo, const std::string& expires) {
  return "<wse:Subscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"><wse:Delivery><wse:NotifyTo>"
         "<wsa:Address>" + notifyTo + "</wsa:Address></wse:NotifyTo></wse:Delivery>"
         "<wse:Expires>" + expires + "</wse:Expires><wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
         "SELECT * FROM __ExtrinsicEvent</wsman:Filter></wse:Subscribe>";
}

// Builds a request about an existing subscription. "GetStatus" gives the action URI ending in
// /eventing/GetStatus and an empty <wse:GetStatus/> body, while the identifier travels in the
// header.
std::string SubscriptionUse(const std::string& action, const std::string& id) {
  return WsmanEnvelope(std::string(kEventing) + "/" + action, kEventsUri,
                       "<wse:Identifier xmlns:wse=\"" + std::string(kEventing) + "\">" + id + "</wse:Identifier>",
                       "<wse:" + action + " xmlns:wse=\"" + std::string(kEventing) + "\"/>");
}

// The indication classes a listener was sent, in order, for subscription `id` only.
std::vector<std::string> PushedClasses(const std::vector<qxtesting::HttpRequest>& got, const std::string& id) {
  // Several subscriptions may share one listener, so a request counts only if it carries this
  // identifier.
  std::vector<std::string> classes;
  for (const qxtesting::HttpRequest& request : got)
    if (request.body.find("<wse:Identifier>" + id + "</wse:Identifier>") != std::string::npos)
      for (std::string& c : IndicationClasses(request.body)) classes.push_back(std::move(c));
  return classes;
}

// Durable subscriptions across a restart: the first run raises nothing (C:\ stays at 50 %
// free); the second, started after the subscriptions were made, replays warning, critical
// and recovery, which only the durable push subscription still there sees.
TEST_F(WsmanRunTest, ADurableSubscriptionIsBackAfterARestartAndDeliversAgain) {
  qxtesting::HttpReceiver listener;
  // Returns the identifier, or an empty string if there was none to find, which the assertion
  // after the four calls catches. A fatal assertion can't be used in a lambda that returns a
  // value.
  auto subscribe = [&](const std::string& expires, bool durable) {
    const Answer a = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, durable ? kDurableOption : "",
                                         PushSubscribeBody(listener.url() + "/events", expires)));
    EXPECT_EQ(a.status, 200) << a.body;
    return TextBetween(a.body, "<wse:Identifier>", "</");
  };
  // Four subscriptions that differ in what should become of them: one durable, one not durable,
  // one durable but ended before the restart, and one durable that runs out during it.
  const std::string kept = subscribe("PT1H", true), plain = subscribe("PT1H", false),
                    unsubscribed = subscribe("PT1H", true);
  const std::string shortLived = subscribe("PT2S", true);
  // Taken after the answer has arrived, so 3 seconds from here is past the 2-second lifetime, with
  // a second in hand.
  const auto shortLivedEnds = std::chrono::system_clock::now() + std::chrono::seconds(3);
  ASSERT_FALSE(kept.empty() || plain.empty() || unsubscribed.empty() || shortLived.empty());
  EXPECT_EQ(Winrm(SubscriptionUse("Unsubscribe", unsubscribed)).status, 200);
  struct stat st{};
  ASSERT_EQ(stat((root_.path() + "/wmihost-wsman-subscriptions.json").c_str(), &st), 0);
  // The mask leaves only the permission bits: the file with the subscriptions may be read and
  // written by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StopRun();
  // The short one's expiry is a moment on the wall clock: let it pass while wmihost is down.
  std::this_thread::sleep_until(shortLivedEnds);
  // The new run listens on a new port, and StartRun updates url_, so the Winrm calls below reach
  // this run. The thresholds are still in the machine root.
  StartRun("C:\\ 50\n--\nC:\\ 25\n--\nC:\\ 10\n--\nC:\\ 50\n", {});
  // The plain subscription was not kept and the unsubscribed one is gone, so of four only two are
  // left to count: one resumed and one expired.
  ASSERT_TRUE(run_->WaitForErr("resumed 1 durable subscription(s), 1 had expired", 60000));
  ASSERT_TRUE(run_->WaitForErr("replayed 4 round(s)", 60000));
  ASSERT_TRUE(listener.WaitUntil([&](const auto& got) { return PushedClasses(got, kept).size() >= 3; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(PushedClasses(listener.requests(), kept), (std::vector<std::string>{"QX_DiskThresholdIndication",
                                                                     "QX_DiskThresholdIndication",
                                                                     "QX_DiskThresholdClearedIndication"}));
  // The other three must be gone in both ways: nothing was pushed for them, and asking for their
  // status finds no such subscription.
  for (const std::string& id : {plain, unsubscribed, shortLived}) {
    EXPECT_TRUE(PushedClasses(listener.requests(), id).empty()) << id;
    EXPECT_NE(Winrm(SubscriptionUse("GetStatus", id)).body.find("wsa:DestinationUnreachable"), std::string::npos) << id;
  }
  const std::string left = TextBetween(Winrm(SubscriptionUse("GetStatus", kept)).body, "<wse:Expires>", "</");
  // The remaining time has the form "PT3540S"; from the third character on, stoi reads 3540 and
  // stops at the letter.
  ASSERT_TRUE(left.starts_with("PT")) << left;
  EXPECT_LE(std::stoi(left.substr(2)), 3600);
  // The hour counts from the first run. More than 3000 leaves the test up to ten minutes for the
  // restart and the replay.
  EXPECT_GT(std::stoi(left.substr(2)), 3000) << "the time it had left, not a new hour or none";
  // Knowing the identifier is not enough: the other account is refused even the status.
  EXPECT_NE(Winrm(SubscriptionUse("GetStatus", kept), "nobody", "nobody-secret").body.find("wsman:AccessDenied"),
            std::string::npos);
}

// Rounds 8 s apart: the subscriptions land in the first; a 16 s expiry ends them after the
// warning of the second round and before the critical of the fourth (the third repeats the
// second), with 8 s to spare on either side for a slow machine's logins. A subscription
// without expiry, to the same listener, sees the whole replay.
class WsmanExpiryRunTest : public WsmanRunTest {
 protected:
  // The rounds fall at about 0, 8, 16, 24 and 32 seconds. A subscription made at second 3 ends at
  // 19, after the warning at 8 and before the critical at 24. The repeated 25 raises nothing new,
  // which makes room for the expiry between the two.
  std::string ReplayText() const override { return "C:\\ 50\n--\nC:\\ 25\n--\nC:\\ 25\n--\nC:\\ 10\n--\nC:\\ 50\n"; }
  std::vector<std::string> MoreRunArgs() const override { return {"--pace", "8"}; }
  bool WaitForTheReplay() const override { return false; }
};

TEST_F(WsmanExpiryRunTest, AnExpiredSubscriptionDeliversNothingMore) {
  qxtesting::HttpReceiver listener;
  // All three are sent before any answer is checked, to stay within the first round. The long one
  // shares the listener and proves that the later events did happen and could be delivered.
  const Answer expiring = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", PushSubscribeBody(listener.url(), "PT16S")));
  const Answer whole = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", PushSubscribeBody(listener.url(), "PT5M")));
  const Answer pulled = Winrm(WsmanEnvelope(kSubscribe, kEventsUri, "", SubscribeBody("SELECT * FROM __ExtrinsicEvent", "PT16S")));
  ASSERT_EQ(expiring.status, 200) << expiring.body;
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  const std::string expiringId = TextBetween(expiring.body, "<wse:Identifier>", "</");
  const std::string wholeId = TextBetween(whole.body, "<wse:Identifier>", "</");
  const std::string context = TextBetween(pulled.body, "<wsen:EnumerationContext>", "</");
  ASSERT_TRUE(run_->WaitForErr("replayed 5 round(s)", 60000));
  // The whole replay reached the listener; the expiring subscription's events were queued beside it.
  ASSERT_TRUE(listener.WaitUntil([&](const auto& got) { return PushedClasses(got, wholeId).size() >= 3; },
                                 std::chrono::seconds(30)));
  // Checked first: without the full three here, the single event of the other subscription would
  // prove nothing about expiry.
  EXPECT_EQ(PushedClasses(listener.requests(), wholeId), (std::vector<std::string>{"QX_DiskThresholdIndication",
                                                                        "QX_DiskThresholdIndication",
                                                                        "QX_DiskThresholdClearedIndication"}));
  EXPECT_EQ(PushedClasses(listener.requests(), expiringId), (std::vector<std::string>{"QX_DiskThresholdIndication"}))
      << "the warning before the expiry, nothing after";
  EXPECT_NE(Winrm(SubscriptionUse("GetStatus", expiringId)).body.find("wsa:DestinationUnreachable"), std::string::npos);
  // This subscription was never pulled while it lived. The warning raised in that time can't be
  // fetched afterwards either, because the context ended with the subscription.
  const Answer late = Winrm(WsmanEnvelope(kPull, kEventsUri, "",
                                          "<wsen:Pull><wsen:EnumerationContext>" + context +
                                              "</wsen:EnumerationContext><wsen:MaxElements>10</wsen:MaxElements></wsen:Pull>"));
  EXPECT_NE(late.body.find("wsen:InvalidEnumerationContext"), std::string::npos) << late.body;
}

// Wrong combinations of options must end the program with a message that says what is the matter.
// It needs neither the fixture nor its clients, since no request is sent.
TEST(WsmanRunOptions, PlainHttpOnlyOnLoopbackAndTlsNeedsItsFiles) {
  qxtesting::ScopedMachineRoot root;
  const std::string replay = WriteTextFile(root.path(), "r.replay", "C:\\ 50\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  // Exit code 2 is for options that don't go together, 1 for a combination that is accepted and
  // then fails on its values. The replay file stands in wherever a file is needed that exists but
  // holds no certificate.
  const Case cases[] = {
      {"no certificate", {"--wsman", "127.0.0.1:0"}, 2, "--wsman-cert"},
      {"plain HTTP beyond loopback", {"--wsman", "0.0.0.0:0", "--wsman-insecure-http"}, 1, "loopback"},
      {"plain HTTP with a certificate", {"--wsman", "127.0.0.1:0", "--wsman-insecure-http", "--wsman-cert", replay},
       2, "no certificate"},
      {"a certificate that is not one",
       {"--wsman", "127.0.0.1:0", "--wsman-cert", replay, "--wsman-key", replay}, 1, "certificate"},
      {"cert without --wsman", {"--wsman-cert", replay}, 2, "need --wsman"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run", "--readings", replay, "--once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = RunWmihost(args, root.path());
    EXPECT_EQ(f.exitCode, c.exitCode) << c.name << ": " << f.err;
    // Only a telling part of the message is compared, so its wording can change as long as that
    // part stays.
    EXPECT_NE(f.err.find(c.says), std::string::npos) << c.name << ": " << f.err;
  }
}

}  // namespace
}  // namespace host::testing
