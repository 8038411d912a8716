// The local socket's server and client in one process, with a handler that stands for the
// service: answers, refusals, limits and the socket file's life.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "endpoints/local_socket_client.h"
#include "endpoints/local_socket_server.h"
#include "endpoints/socket_io.h"

namespace endpoints {
namespace {

constexpr int kBound = 30000;  // against a hung server only

// Each test gets its own folder and socket path. Servers are locals of the test bodies, so they
// are gone before this object is, and the handler's captured `this` stays valid.
class LocalSocketTest : public ::testing::Test {
 protected:
  LocalSocketTest() {
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // the result is then the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "qxsock-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/service.sock";
  }
  ~LocalSocketTest() override {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A server whose handler echoes the request; `administrator` stands for every caller.
  std::unique_ptr<LocalSocketServer> StartServer(bool administrator = true, int workers = 4, int ioTimeoutMs = 5000,
                                                 std::function<void(unique_fd, Caller)> serveHttp = nullptr) {
    LocalSocketOptions options;
    options.serveHttp = std::move(serveHttp);
    options.path = path_;
    options.workers = workers;
    options.ioTimeoutMs = ioTimeoutMs;
    // The uid is ignored: one flag decides for every caller, so the outcome does not depend on the
    // account that runs the tests.
    options.isAdministrator = [administrator](uid_t) { return administrator; };
    options.administratorsGroup = [] { return std::string("wheel"); };
    // The answer is the operation's name, a space, then disk and query run together, and a
    // newline. A request with neither gives "status \n".
    auto server = LocalSocketServer::Start(std::move(options), [this](const Request& request) {
      ++handled_;
      return Response{0, std::string(OperationName(request.operation)) + " " + request.disk + request.wql + "\n", ""};
    });
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed start
    // gives null, which the tests catch with ASSERT_TRUE(server).
    EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().message);
    return server.ok() ? std::move(server).value() : nullptr;
  }

  // The server runs in this same process, so the uid the client is told to accept is the test's
  // own.
  CallOutcome Call(const Request& request) { return CallLocalSocket(path_, request, geteuid(), kBound); }

  // A raw connection, for clients that do not follow the protocol.
  int Connect() {
    // The caller owns the returned descriptor and closes it.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }

  // Everything the server sends until it closes.
  static std::string ReadToEnd(int fd) {
    std::string text;
    char chunk[4096];
    // Ends at the end of the stream (0) and also on an error (-1); either way what had arrived by
    // then is returned.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
  }

  std::string dir_, path_;
  // Atomic because the handler runs on the server's side while the test reads the count.
  std::atomic<int> handled_{0};
};

Request Set(std::string disk) {
  Request r;
  r.operation = Operation::ThresholdsSet;
  r.disk = std::move(disk);
  r.warning = 70;
  r.critical = 85;
  return r;
}

TEST_F(LocalSocketTest, AnAllowedRequestGetsTheHandlersAnswer) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "access is decided by peer credentials, not by the file's mode";
  Request query;
  query.operation = Operation::Query;
  query.wql = "SELECT * FROM X";
  const CallOutcome outcome = Call(query);
  ASSERT_EQ(outcome.kind, CallOutcome::Kind::Answered) << outcome.error;
  EXPECT_EQ(outcome.response, (Response{0, "query SELECT * FROM X\n", ""}));
}

// The refusal is an ordinary answer with exit code 1, not a failed call, so the outcome's kind is
// Answered here too.
TEST_F(LocalSocketTest, AChangeByANonAdministratorIsRefusedWithoutReachingTheHandler) {
  auto server = StartServer(/*administrator=*/false);
  ASSERT_TRUE(server);
  const CallOutcome refused = Call(Set("C:\\"));
  ASSERT_EQ(refused.kind, CallOutcome::Kind::Answered) << refused.error;
  EXPECT_EQ(refused.response.exitCode, 1);
  // rfind from position 0 can match only at the start, so this checks a prefix: the text must
  // begin with the command that was refused.
  EXPECT_EQ(refused.response.err.rfind("wmihost thresholds set: access denied: ", 0), 0u) << refused.response.err;
  EXPECT_NE(refused.response.err.find("group 'wheel'"), std::string::npos) << refused.response.err;
  EXPECT_EQ(handled_.load(), 0);
  // The same caller may still read: the list reaches the handler and moves the count from 0 to 1.
  Request list;
  list.operation = Operation::ThresholdsList;
  EXPECT_EQ(Call(list).response.exitCode, 0);
  EXPECT_EQ(handled_.load(), 1);
}

TEST_F(LocalSocketTest, BadAndOversizedRequestsAreAnsweredWithTheReason) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  const int bad = Connect();
  // 18 is the length of the line with its newline, which is what ends the message for the server.
  ASSERT_EQ(write(bad, "{\"command\":\"reg\"}\n", 18), 18);
  const std::string badAnswer = ReadToEnd(bad);
  close(bad);
  EXPECT_NE(badAnswer.find("bad request: unknown command 'reg'"), std::string::npos) << badAnswer;

  const int large = Connect();
  // 65536 + 4096 = 69632 spaces without a newline, so the size limit ends the read, not the end of
  // a message.
  const std::string flood(kMaxRequestBytes + 4096, ' ');
  ASSERT_EQ(write(large, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  const std::string largeAnswer = ReadToEnd(large);
  close(large);
  EXPECT_NE(largeAnswer.find("larger than 65536 bytes"), std::string::npos) << largeAnswer;
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(LocalSocketTest, ASilentClientIsCutOffAndTheNextIsServed) {
  // With a single worker the second call can be answered only if the time-out really frees that
  // worker; 100 ms keeps the test short.
  auto server = StartServer(true, /*workers=*/1, /*ioTimeoutMs=*/100);
  ASSERT_TRUE(server);
  const int silent = Connect();
  // The only worker holds the silent client until its time-out, then closes without answering.
  EXPECT_EQ(ReadToEnd(silent), "");
  close(silent);
  Request status;
  // A default Request is a status request, which needs no further members.
  EXPECT_EQ(Call(status).kind, CallOutcome::Kind::Answered);
}

// An HTTP request line goes, untouched, to the HTTP service with the peer's credentials; the
// JSON form on the same socket is answered as before.
TEST_F(LocalSocketTest, AnHttpRequestIsHandedOverWithItsCallerAndJsonStillAnswered) {
  std::atomic<int> handedOver{0};
  auto server = StartServer(/*administrator=*/false, 4, 5000, [&](unique_fd connection, Caller caller) {
    ++handedOver;
    std::string head(64, '\0');
    // One read is enough: the request line is 22 bytes and the buffer takes 64. The string is then
    // cut to what was read, or to nothing on an error.
    const ssize_t n = read(connection.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const std::string reply = "uid " + std::to_string(caller.uid) + (caller.administrator ? " admin " : " user ") +
                              caller.name + "|" + head;
    // The callback owns the connection. When it returns, the descriptor closes, and that ends the
    // client's ReadToEnd.
    ASSERT_EQ(WriteAll(connection.get(), reply, Deadline(kBound)), IoStatus::Done);
  });
  ASSERT_TRUE(server);
  const std::string request = "POST /wsman HTTP/1.1\r\n";
  const int http = Connect();
  ASSERT_EQ(write(http, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Ends only the sending direction; the answer can still be read from the same socket.
  shutdown(http, SHUT_WR);
  const std::string answer = ReadToEnd(http);
  close(http);
  EXPECT_EQ(answer, "uid " + std::to_string(geteuid()) + " user " + AccountName(geteuid()) + "|" + request)
      << "the request's first bytes are left for the HTTP service to read";

  Request status;
  const CallOutcome json = Call(status);
  ASSERT_EQ(json.kind, CallOutcome::Kind::Answered) << json.error;
  EXPECT_EQ(json.response.out, "status \n");
  const int bad = Connect();
  // The first byte is a small letter, so this line goes to the JSON decoder and is refused there.
  ASSERT_EQ(write(bad, "not json\n", 9), 9);
  EXPECT_NE(ReadToEnd(bad).find("bad request"), std::string::npos) << "only a method in capitals is HTTP";
  close(bad);
  // One connection was handed over and one request handled: the bad line reached neither the HTTP
  // callback nor the handler.
  EXPECT_EQ(handedOver.load(), 1);
  EXPECT_EQ(handled_.load(), 1);
}

TEST_F(LocalSocketTest, WithoutAServerTheClientSaysNothingRuns) {
  // No server has run yet, so there is no file at the path. The last call of the test repeats this
  // after a server has come and gone.
  EXPECT_EQ(Call(Request{}).kind, CallOutcome::Kind::NotRunning);
  {
    // The inner scope ends the server's life before the path is looked at again.
    auto server = StartServer();
    ASSERT_TRUE(server);
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the stopped server removes its socket";
  EXPECT_EQ(Call(Request{}).kind, CallOutcome::Kind::NotRunning);
}

TEST_F(LocalSocketTest, AStaleSocketIsReplacedButALiveOneOrAFileIsNot) {
  {
    // A socket left behind by a process that died: bound, never unlinked.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    // bind creates the socket file, and closing the descriptor does not remove it, so the path
    // exists with nobody behind it.
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
  }
  auto server = StartServer();
  ASSERT_TRUE(server);
  // Passed as an lvalue to both later starts, so the path is still set for the second one. Neither
  // start gets as far as serving a request.
  LocalSocketOptions second;
  second.path = path_;
  auto again = LocalSocketServer::Start(second, [](const Request&) { return Response{}; });
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("another service already listens on " + path_), std::string::npos);
  EXPECT_EQ(Call(Request{}).kind, CallOutcome::Kind::Answered) << "the first server keeps its socket";
  // Stopping the first server removes its socket and frees the path for the regular file written
  // next.
  server.reset();

  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the server looks.
  std::ofstream(path_) << "not a socket";
  auto onFile = LocalSocketServer::Start(second, [](const Request&) { return Response{}; });
  ASSERT_FALSE(onFile.ok());
  EXPECT_NE(onFile.error().message.find("is not a socket"), std::string::npos) << onFile.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

// The second argument is the owner's uid, empty when there is none to compare. Uid 0 is accepted
// even then; any other uid must equal the owner, so 1000 passes against 1000 and fails against an
// empty one.
TEST(LocalSocketClient, TrustsOnlyRootOrTheMachineRootsOwner) {
  EXPECT_TRUE(TrustedServer(0, std::nullopt));
  EXPECT_TRUE(TrustedServer(1000, 1000u));
  EXPECT_FALSE(TrustedServer(1001, 1000u));
  EXPECT_FALSE(TrustedServer(1000, std::nullopt));
}

}  // namespace
}  // namespace endpoints
