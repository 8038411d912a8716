// A small HTTP listener on 127.0.0.1 for tests: it records every request (a webhook receiver,
// a stand-in Alertmanager) and answers with the status the test sets. Plus a plain client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace qxtesting {

struct HttpRequest {
  std::string method, path, body;
};

class HttpReceiver {
 public:
  HttpReceiver();  // on a free port of 127.0.0.1
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The status of the answers from now on (200 until set).
  void AnswerWith(unsigned status);
  std::vector<HttpRequest> requests() const;
  // Waits until `done` holds for the requests so far; false after `timeout` (a bound against a
  // hang, not a wait for an event).
  bool WaitUntil(const std::function<bool(const std::vector<HttpRequest>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // libmicrohttpd's callback; public for it only.
  void Record(HttpRequest request, unsigned& status);

 private:
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  unsigned status_ = 200;
};

// A port of 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreeLoopbackPort();

struct HttpAnswer {
  long status = 0;  // 0: no answer (the error says why)
  std::string body, error;
};
HttpAnswer HttpGet(const std::string& url);
HttpAnswer HttpPost(const std::string& url, const std::string& body);

}  // namespace qxtesting
