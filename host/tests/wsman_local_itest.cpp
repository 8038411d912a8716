// WS-Management on the running service's local socket, with Debian's curl as the client and a
// real second account: the caller is the account at the other end of the socket (no login),
// reads are open to it, subscribing only to an administrator, and the JSON form of the
// account's `wmihost` commands still works on the same socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/process.h"
#include "support/scoped_socket_path.h"
#include "testing/machine_root.h"
#include "testing/test_account.h"
#include "testing/wsman_messages.h"

namespace host::testing {
namespace {

using qxtesting::WsmanEnvelope;

constexpr char kCurl[] = "/usr/bin/curl";
constexpr int kBound = 60000;  // against a hung child only
constexpr char kThreshUri[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/default/QXVelDiskThresh";
constexpr char kEventsUri[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/*";

struct Answer {
  int status = 0;
  std::string body;
};

class WsmanLocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not installed";
    std::string whyNot;
    account_ = qxtesting::ScopedTestAccount::Create("wsloc", {}, whyNot);
    if (!account_) GTEST_SKIP() << whyNot;
  }

  // Posts `envelope` to /wsman on the socket `times` times over one connection, as `who`;
  // the answers one after the other, each ending in its status.
  std::string Post(const Identity& who, const std::string& envelope, int times = 1) {
    const std::string file = WriteTextFile(socket_.dir(), "request" + std::to_string(++files_) + ".xml", envelope);
    std::vector<std::string> args = {"-sS", "--unix-socket", socket_.path(), "-H", "Content-Type: application/soap+xml",
                                     "--data-binary", "@" + file, "-w", "\nSTATUS %{http_code}\n"};
    for (int i = 0; i < times; ++i) args.push_back("http://localhost/wsman");
    const Finished sent = RunProgramAs(kCurl, who, args, root_.path());
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    return sent.out;
  }
  Answer PostOnce(const Identity& who, const std::string& envelope) {
    const std::string text = Post(who, envelope);
    const size_t at = text.rfind("\nSTATUS ");
    if (at == std::string::npos) return {0, text};
    return {std::stoi(text.substr(at + 8)), text.substr(0, at)};
  }
  Identity Other() const { return {account_->uid(), account_->gid()}; }
  static Identity Owner() { return {getuid(), getgid()}; }

  qxtesting::ScopedMachineRoot root_;
  ScopedSocketPath socket_;
  std::unique_ptr<qxtesting::ScopedTestAccount> account_;
  int files_ = 0;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string SubscribeBody() {
  return "<wse:Subscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\">"
         "<wse:Delivery Mode=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull\"/><wse:Expires>PT5M</wse:Expires>"
         "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">SELECT * FROM __ExtrinsicEvent"
         "</wsman:Filter></wse:Subscribe>";
}

TEST_F(WsmanLocalSocketTest, TheCallerIsThePeerAccountAndOnlyAnAdministratorSubscribes) {
  const std::string replay = WriteTextFile(root_.path(), "one.replay", "C:\\ 50\n--\n");
  // No --wsman: the socket serves WS-Management all the same.
  Running run({"run", "--readings", replay}, root_.path());
  if (!run.WaitForErr("other accounts reach this service on " + socket_.path(), kBound)) FAIL() << run.Wait().err;
  ASSERT_TRUE(run.WaitForErr("replayed 1 round", kBound));

  const std::string enumerate =
      WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate", kThreshUri, "",
                    "<wsen:Enumerate><wsman:OptimizeEnumeration/></wsen:Enumerate>");
  const std::string subscribe =
      WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe", kEventsUri, "", SubscribeBody());
  struct Case {
    const char* what;
    bool asOwner;
    std::string envelope;
    int status;
    std::string found;
  };
  const Case cases[] = {
      {"Identify", false, qxtesting::WsmanIdentifyEnvelope(), 200,
       "<wsmid:ProductVendor>wmihost</wsmid:ProductVendor>"},
      {"Enumerate by another account", false, enumerate, 200, "<p:Name>C:\\</p:Name>"},
      {"Subscribe by another account", false, subscribe, 500, "<s:Value>wsman:AccessDenied</s:Value>"},
      {"Subscribe by the owner, an administrator", true, subscribe, 200, "SubscribeResponse"},
  };
  for (const Case& c : cases) {
    const Answer answer = PostOnce(c.asOwner ? Owner() : Other(), c.envelope);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.found), std::string::npos) << c.what << ": " << answer.body;
  }

  // Two requests on one kept-alive connection: the second is the same caller's too.
  const std::string twice = Post(Other(), enumerate, 2);
  EXPECT_EQ(Count(twice, "STATUS 200"), 2u) << twice;
  EXPECT_EQ(Count(twice, "<p:Name>C:\\</p:Name>"), 2u) << twice;

  // The account's commands still speak their own form on the same socket.
  const Finished status = RunWmihostAs(Other(), {"status"}, root_.path());
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("C:\\"), std::string::npos) << status.out;

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

}  // namespace
}  // namespace host::testing
