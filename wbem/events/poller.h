// Intrinsic events by polling: a ClassPoller compares two enumerations of one class and says
// which instances were created, deleted or modified in between; the PollScheduler polls every
// class that WITHIN subscriptions ask for, each at the shortest period asked, and publishes the
// resulting __Instance*Event objects to the hub. poll_now() runs one round on the calling
// thread, so tests drive polling without a clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wbem/events/event_objects.h"
#include "wbem/events/hub.h"

namespace wbem::events {

class ClassPoller {
 public:
  using Enumerate = std::function<Result<std::vector<ObjectPtr>>()>;
  struct Change {
    InstanceChange kind;
    ObjectPtr target;    // the instance now (for a deletion: as last seen)
    ObjectPtr previous;  // modifications only
  };

  explicit ClassPoller(Enumerate enumerate) : mEnumerate(std::move(enumerate)) {}

  // The first successful poll takes the baseline and reports nothing. A failed enumeration
  // reports its error and keeps the last snapshot: an outage of the provider is not a deletion
  // of every instance. Changes come in enumeration order, deletions last.
  Result<std::vector<Change>> poll();

 private:
  Enumerate mEnumerate;
  bool mHaveBaseline = false;
  std::vector<std::pair<std::u16string, ObjectPtr>> mLast;  // identity, instance; enumeration order
};

// Identity of an instance across polls: its keys (or its relative path); empty if it has none.
std::u16string InstanceIdentity(const Object& instance);

class PollScheduler {
 public:
  struct Source {
    // The classes of a namespace (for the event classes); null when unknown.
    std::function<ClassPtr(std::u16string_view ns, std::u16string_view cls)> find_class;
    // The instances of a class (and its subclasses), through its provider or the repository.
    std::function<Result<std::vector<ObjectPtr>>(std::u16string_view ns, std::u16string_view cls)> enumerate;
  };
  using Clock = std::chrono::steady_clock;

  // `hooks` run first and last on the polling thread (the providers' COM apartment).
  PollScheduler(EventHub& hub, Source source, ThreadHooks hooks = {});
  ~PollScheduler();
  PollScheduler(const PollScheduler&) = delete;
  PollScheduler& operator=(const PollScheduler&) = delete;

  // Asks for `cls` of `ns` to be polled at least every `period`; returns a token for remove().
  // Requests for one class share one poller (and its baseline). Its events go to the hub's
  // subscriptions polled for `cls` (SubscriptionInfo::polled_class), spelled as the first
  // request spelled it (names compare without case).
  uint64_t add(std::u16string ns, std::u16string cls, std::chrono::milliseconds period);
  void remove(uint64_t token);

  // One round over every polled class, now, on this thread. Returns the events published.
  size_t poll_now();

  // Polls on a thread of its own at each class's period until stop() (or destruction).
  // Fails when the thread cannot be started.
  Status start();
  void stop();

  // Failures of the last round, for reports: "root\CIMv2:Disk: <message>".
  std::vector<std::string> last_errors() const;

 private:
  struct Target {
    std::u16string ns, cls;
    std::unique_ptr<ClassPoller> poller;
    std::map<uint64_t, std::chrono::milliseconds> requests;  // token -> period
    Clock::time_point due;
    std::mutex poll_mutex;  // one poll of a target at a time (timer thread vs poll_now)
  };
  std::chrono::milliseconds period_of(const Target& t) const;
  size_t poll_target(Target& t);
  void run();

  EventHub& mHub;
  Source mSource;
  ThreadHooks mHooks;
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  std::map<std::u16string, std::shared_ptr<Target>> mTargets;  // folded "ns:cls"
  std::map<uint64_t, std::u16string> mTokens;
  uint64_t mNextToken = 1;
  std::vector<std::string> mErrors;
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace wbem::events
