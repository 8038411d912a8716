/*
 * Keeps problem lines in a list and passes them on to a reporter. The reporter is copied under the
 * lock and called after it is released, so it may itself call problems() or set_reporter().
 */
#include "wbem/providers/problem_log.h"

#include <hresult_text.h>

namespace wbem::providers {

void ProblemLog::set_reporter(Reporter reporter) {
  std::lock_guard lock(mMutex);
  mReporter = std::move(reporter);
}

ProblemLog::Reporter ProblemLog::reporter() const {
  std::lock_guard lock(mMutex);
  return mReporter;
}

void ProblemLog::report(std::string problem) {
  record(problem);
  if (Reporter r = reporter()) r(problem);
}

void ProblemLog::record(std::string problem) {
  std::lock_guard lock(mMutex);
  mProblems.push_back(std::move(problem));
}

void ProblemLog::tell(const std::string& line) {
  if (Reporter r = reporter()) r(line);
}

std::vector<std::string> ProblemLog::problems() const {
  std::lock_guard lock(mMutex);
  return mProblems;
}

void ProblemLog::note_delivery(const std::string& consumer, HRESULT hr, std::atomic<bool>& failing) {
  if (SUCCEEDED(hr)) {
    failing = false;
  } else if (!failing.exchange(true)) {
    report(consumer + " refused a batch of events (" + platform::HResultHex(hr) +
           "); its later events are still delivered");
  }
}

}  // namespace wbem::providers
