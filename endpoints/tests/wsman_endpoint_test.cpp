// The WS-Management endpoint over HTTP on loopback: the login decides before any body is
// read, only POST /wsman is served, a too large body gets its fault, plain HTTP only on a
// loopback address, and several clients at once; and its form for the local socket's connections.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "endpoints/wsman/endpoint.h"
#include "testing/http_receiver.h"
#include "testing/wsman_messages.h"

namespace endpoints::wsman {
namespace {

const std::string kIdentify =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"><s:Header/>"
    "<s:Body><wsmid:Identify/></s:Body></s:Envelope>";

// Each test starts its own endpoint on a loopback port, with a login that knows one account and
// counts how often it is asked.
class WsmanEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndpointOptions options;
    options.where = *ParseListenAddress("127.0.0.1:0");
    options.service.productVersion = "1.2";
    options.login = [this](const Credentials& c) -> wbem::Result<Caller> {
      // Counted before the decision, so refused logins count as well and a count of 0 means that
      // the login was not asked at all.
      ++logins_;
      if (c.user == "alice" && c.password == "a:secret") return Caller{1001, "account 'alice'", false};
      return wbem::MakeError(WBEM_E_ACCESS_DENIED, "no");
    };
    auto started = Endpoint::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message;
    endpoint_ = std::move(started).value();
  }
  // `credentials` is empty or "user:password@" in URL form, so a colon inside the password has to
  // be written as %3A.
  std::string Url(const std::string& credentials, const std::string& path = "/wsman") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(endpoint_->port()) + path;
  }

  std::atomic<int> logins_{0};
  // Declared after the counter and so destroyed before it: the login callback uses the counter for
  // as long as the endpoint lives.
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(WsmanEndpointTest, OnlyALoginTheMachineAcceptsGetsAnAnswer) {
  // Without credentials the answer is 401 and the login is not asked; a wrong password gets the
  // same status.
  const qxtesting::HttpAnswer anonymous = qxtesting::HttpPost(Url(""), kIdentify);
  EXPECT_EQ(anonymous.status, 401) << anonymous.error;
  EXPECT_EQ(logins_, 0);
  EXPECT_EQ(qxtesting::HttpPost(Url("alice:wrong@"), kIdentify).status, 401);
  // A colon in the password is the password's.
  const qxtesting::HttpAnswer identified = qxtesting::HttpPost(Url("alice:a%3Asecret@"), kIdentify);
  EXPECT_EQ(identified.status, 200) << identified.error;
  EXPECT_NE(identified.body.find("<wsmid:ProductVersion>1.2</wsmid:ProductVersion>"), std::string::npos);
}

TEST_F(WsmanEndpointTest, ServesOnlyPostToWsmanAndBoundsTheBody) {
  // The credentials are right in both requests, so the path and the method alone cause the
  // refusals.
  EXPECT_EQ(qxtesting::HttpPost(Url("alice:a%3Asecret@", "/other"), kIdentify).status, 404);
  EXPECT_EQ(qxtesting::HttpGet(Url("alice:a%3Asecret@")).status, 405);
  EXPECT_EQ(logins_, 0) << "refused from the request line, before a login";
  // The limit's worth of spaces on top of a complete envelope puts the body over it by exactly the
  // envelope's length. The answer is a SOAP fault with status 500, so the client learns the
  // reason.
  const qxtesting::HttpAnswer large =
      qxtesting::HttpPost(Url("alice:a%3Asecret@"), kIdentify + std::string(kMaxEnvelopeBytes, ' '));
  EXPECT_EQ(large.status, 500) << large.error;
  EXPECT_NE(large.body.find("wsman:EncodingLimit"), std::string::npos) << large.body;
  // Well under the limit but cut off inside a tag, so this one fails as XML and gets a different
  // fault.
  const qxtesting::HttpAnswer broken = qxtesting::HttpPost(Url("alice:a%3Asecret@"), "<s:Envelope");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("wsman:SchemaValidationError"), std::string::npos) << broken.body;
}

// Eight threads with five requests each make 40. Other answers are not counted, so a single
// failure shows in the total.
TEST_F(WsmanEndpointTest, AnswersSeveralClientsAtOnce) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (qxtesting::HttpPost(Url("alice:a%3Asecret@"), kIdentify).status == 200) ++answered;
    });
  }
  // Joining comes before the count is read and before the endpoint is destroyed, so no client is
  // left using either.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 40);
}

TEST(WsmanEndpointStart, PlainHttpOnlyOnLoopbackAndTlsOnlyWithAPair) {
  EndpointOptions open;
  // All interfaces and no certificate: the refusal must name loopback as the condition.
  open.where = *ParseListenAddress("0.0.0.0:0");
  auto refused = Endpoint::Start(std::move(open));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("loopback"), std::string::npos) << refused.error().message;

  // A loopback address, so only the unreadable pair can be the reason for this refusal.
  EndpointOptions notPem;
  notPem.where = *ParseListenAddress("127.0.0.1:0");
  notPem.certificatePem = "not a certificate";
  notPem.keyPem = "not a key";
  auto bad = Endpoint::Start(std::move(notPem));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("certificate"), std::string::npos) << bad.error().message;

  // A certificate without its key. The message asks for both, so the missing half is reported and
  // not the unreadable content.
  EndpointOptions half;
  half.where = *ParseListenAddress("127.0.0.1:0");
  half.certificatePem = "x";
  auto onlyOne = Endpoint::Start(std::move(half));
  ASSERT_FALSE(onlyOne.ok());
  EXPECT_NE(onlyOne.error().message.find("both"), std::string::npos) << onlyOne.error().message;
}


// One HTTP/1.1 exchange on a connection kept open: the status and the body.
std::pair<int, std::string> Exchange(int fd, const std::string& envelope) {
  // The connection stays open, so the exact Content-Length is what tells the server where the
  // envelope ends.
  const std::string request = "POST /wsman HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/soap+xml\r\n"
                              "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {0, "write failed"};
  std::string text;
  char chunk[4096];
  // An answer may come in pieces, so each pass looks again at everything received so far and reads
  // more only while it is incomplete.
  for (;;) {
    const size_t head = text.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t length = text.find("Content-Length: ");
      // The header must lie before the blank line; the same words inside a body do not count.
      if (length != std::string::npos && length < head) {
        // 16 is the length of "Content-Length: ", so the number starts right after it.
        const size_t bodySize = std::stoul(text.substr(length + 16));
        // The status is the three digits after "HTTP/1.1 ", which is 9 characters long; the body
        // starts 4 bytes after `head`, behind the blank line.
        if (text.size() >= head + 4 + bodySize) return {std::stoi(text.substr(9, 3)), text.substr(head + 4, bodySize)};
      }
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // End of stream, an error or the receive time-out: status 0 with what had arrived, for the
    // test's message.
    if (n <= 0) return {0, text};
    text.append(chunk, static_cast<size_t>(n));
  }
}

// A connection handed over by the local socket: plain HTTP, the caller the one it came with
// for each of its requests, no login asked.
TEST(WsmanLocalEndpoint, EachRequestOfAHandedOverConnectionIsItsCallers) {
  auto started = LocalEndpoint::Start(std::make_shared<Service>(ServiceOptions{}));
  ASSERT_TRUE(started.ok()) << started.error().message;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const unique_fd client(pair[0]);
  const timeval bound{30, 0};  // against a hung server only
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // Serve takes over the other end of the pair together with its caller. That caller is no
  // administrator, which decides the last request below.
  ASSERT_TRUE((*started)->Serve(unique_fd(pair[1]), Caller{1001, "account 'alice'", false}));

  const std::string subscribe =
      qxtesting::WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe",
                               "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/*", "",
                               "<wse:Subscribe xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"/>");
  // Twice on the same descriptor: the second answer shows that the connection was kept after the
  // first.
  for (int i = 0; i < 2; ++i) {
    const auto [status, body] = Exchange(client.get(), kIdentify);
    EXPECT_EQ(status, 200) << "request " << i << ": " << body;
    EXPECT_NE(body.find("IdentifyResponse"), std::string::npos) << body;
  }
  // The third request on this connection. Identify was answered for the same caller, so the
  // refusal concerns the operation, and the caller still holds after earlier requests.
  const auto [status, body] = Exchange(client.get(), subscribe);
  EXPECT_EQ(status, 500) << body;
  EXPECT_NE(body.find("<s:Value>wsman:AccessDenied</s:Value>"), std::string::npos)
      << "alice is no administrator: " << body;
}

}  // namespace
}  // namespace endpoints::wsman
