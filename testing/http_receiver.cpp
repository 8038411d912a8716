/*
 * Runs a loopback HTTP server that records what tests send to it, and a small libcurl client. The
 * server's own thread calls Handle several times per request; the body gathers in a Pending until
 * Record stores the request, picks the status to answer with and wakes WaitUntil. mutex_ guards
 * the recorded requests and the status, which that thread shares with the tests.
 */
#include "testing/http_receiver.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace qxtesting {
namespace {

struct Pending {
  HttpRequest request;
};

MHD_Result Handle(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* data, size_t* size, void** state) {
  // The first call for a request comes before its body. Returning MHD_YES without queueing a
  // response asks for the next call, which finds the Pending in *state.
  if (*state == nullptr) {
    auto* pending = new Pending{{method, url, {}}};
    *state = pending;
    return MHD_YES;
  }
  auto* pending = static_cast<Pending*>(*state);
  // The body may come in several pieces. Setting *size to 0 reports the piece as consumed; a call
  // with size 0 means the body is complete.
  if (*size != 0) {
    pending->request.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  unsigned status = 200;
  static_cast<HttpReceiver*>(self)->Record(std::move(pending->request), status);
  static const char kBody[] = "{}";
  // The buffer is static, so it is neither copied nor freed; 2 is its length without the
  // terminator.
  MHD_Response* response = MHD_create_response_from_buffer(2, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  const MHD_Result rc = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; the queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return rc;
}

// Called when a request ends, also when it breaks off early, so a Pending that never reached
// Record is freed too.
void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

// Returning anything but the size received would make libcurl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A null body makes a GET, any other a POST. When the transfer fails, error holds the reason and
// the response code is not read.
HttpAnswer Transfer(const std::string& url, const std::string* body) {
  HttpAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (body) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  // libcurl doesn't copy the list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    answer.error = *error ? error : curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

HttpReceiver::HttpReceiver() {
  // The port stays 0, so the system picks a free one, and port_ is read back from the daemon once
  // it runs.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &Handle, this,
                             MHD_OPTION_SOCK_ADDR, &where, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
                             MHD_OPTION_END);
  if (!daemon_) throw std::runtime_error("cannot start the test's HTTP listener");
  port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
}

// Stopping the daemon ends its thread while the members still exist, so no Handle call can reach a
// destroyed receiver.
HttpReceiver::~HttpReceiver() { MHD_stop_daemon(daemon_); }

void HttpReceiver::AnswerWith(unsigned status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void HttpReceiver::Record(HttpRequest request, unsigned& status) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    status = status_;
  }
  arrived_.notify_all();
}

std::vector<HttpRequest> HttpReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The predicate runs with mutex_ held, so it must use the vector it is given and not call
// requests(), which would lock again. The result is the predicate's last answer, so false means
// that the time ran out.
bool HttpReceiver::WaitUntil(const std::function<bool(const std::vector<HttpRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return done(requests_); });
}

// Binding to port 0 makes the system choose, and getsockname tells which. The socket is closed
// before the return, so it no longer holds the port.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), n);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

HttpAnswer HttpGet(const std::string& url) { return Transfer(url, nullptr); }
HttpAnswer HttpPost(const std::string& url, const std::string& body) { return Transfer(url, &body); }

}  // namespace qxtesting
