// What the provider host's units met and could not do, one line each, kept for problems() and
// passed to the caller's reporter as it happens. A leaf: it calls nothing of the service, so any
// unit may report while holding its own lock.
#pragma once

#include <wbemcli.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wbem::providers {

class ProblemLog {
 public:
  using Reporter = std::function<void(const std::string& line)>;

  void set_reporter(Reporter reporter);
  // Kept and passed to the reporter.
  void report(std::string problem);
  // Kept only: the caller reports it its own way (a provider that failed to load).
  void record(std::string problem);
  // Passed to the reporter only: news, not a failure (a command's exit status).
  void tell(const std::string& line);
  std::vector<std::string> problems() const;

  // A consumer that refuses a batch is reported once until it takes one again; its next
  // batches are still delivered (retrying a refused batch could hold its queue for ever).
  void note_delivery(const std::string& consumer, HRESULT hr, std::atomic<bool>& failing);

 private:
  Reporter reporter() const;

  mutable std::mutex mMutex;
  std::vector<std::string> mProblems;
  Reporter mReporter;
};

}  // namespace wbem::providers
