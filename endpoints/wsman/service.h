// The WS-Management operations over the WMI service's COM interfaces, as any client reaches
// them: Identify, Get by selectors, and Enumerate / Pull / Release with the WQL and selector
// filter dialects. Enumeration contexts belong to the account that opened them, expire when
// left unpulled, and are bounded per account. Administrators may also subscribe to events
// (WS-Eventing Subscribe / Renew / GetStatus / Unsubscribe with a WQL event filter, pull
// or push delivery); every other operation only reads, and any other action is refused, to an
// account that is not an administrator as access denied.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <accounts.h>
#include <holders.h>
#include <wbemcli.h>

#include "endpoints/access.h"
#include "endpoints/wsman/durable.h"
#include "endpoints/wsman/events.h"
#include "endpoints/wsman/push.h"
#include "endpoints/wsman/fault.h"
#include "endpoints/wsman/request.h"

namespace endpoints::wsman {

using Clock = std::chrono::steady_clock;

struct ServiceOptions {
  std::string productVendor = "wmihost";
  std::string productVersion;
  // An enumeration context not pulled for this long is gone.
  std::chrono::seconds contextLifetime{60};
  size_t contextsPerAccount = 16;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // An event subscription lives at most this long (also when it asks for no expiry or a
  // longer one) unless renewed; an account has at most so many; so many of its events wait
  // for a pull before the oldest are dropped.
  std::chrono::seconds subscriptionLifetimeMax{24 * 3600};
  size_t subscriptionsPerAccount = 8;
  size_t eventsPerSubscription = 1000;
  PushOptions push;
  // A Pull of a subscription with nothing waiting waits for an event up to its MaxTime, at most
  // this long, and only so many at once: each holds one of the server's threads.
  std::chrono::milliseconds pullWaitMax{5000};
  size_t waitingPullsMax = 2;
  // Told each time a Pull starts to wait (for tests).
  std::function<void()> pullWaits;
  // The wall clock, for an expiry given as a dateTime.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  // Where durable subscriptions are kept across restarts; empty: none are granted.
  std::string durableFile;
  // Whether an account is an administrator now: a kept subscription whose owner no longer is
  // one is not resumed.
  std::function<bool(uid_t)> isAdministrator = [](uid_t uid) { return platform::IsAdministratorAccount(uid); };
  // Opens a WMI namespace ("root\\CIMv2"); by default through the locator registered with COM.
  std::function<HRESULT(const std::string& ns, com_ptr<IWbemServices>& out)> connect;
};

struct Reply {
  unsigned status = 200;  // 500 with a fault
  std::string body;
};

// The envelope of a fault, relating to `messageId` when it is known.
Reply FaultReply(const Fault& fault, std::string_view messageId);

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();  // ends the subscriptions still open; the thread must be in a COM apartment
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // One request from an authenticated caller; called on several threads at once.
  Reply Handle(std::string_view body, const Caller& caller);
  size_t OpenContexts();
  size_t OpenSubscriptions();
  // Starts again the durable subscriptions kept from an earlier run that have not expired:
  // same identifier, owner and deadline, push delivery resuming (a pull subscription's
  // undelivered events are not kept). The file then keeps only those resumed. An error when
  // the file cannot be read; one problem for each subscription that could not be resumed.
  struct Restored {
    size_t resumed = 0, expired = 0;
    std::vector<std::string> problems;
  };
  wbem::Result<Restored> RestoreDurable();

 private:
  struct Context {
    uid_t owner = 0;
    Clock::time_point deadline;
    std::string uriBase;
    std::deque<std::string> items;  // instances already written, in order
  };
  struct Target;
  // A subscription: its events wait in `buffer`, for a pull (its id is both its
  // wse:Identifier and the enumeration context it is pulled with) or for `push`.
  struct Listening {  // ends the service's delivery when the subscription goes
    com_ptr<IWbemServices> services;
    com_ptr<IWbemObjectSink> sink;
    ~Listening();
  };
  struct Subscription {
    Subscription() = default;
    Subscription(Subscription&&) = default;
    Subscription& operator=(Subscription&&) = default;
    ~Subscription() {
      if (buffer) buffer->Close();  // a pull waiting on it returns
    }
    uid_t owner = 0;
    Clock::time_point deadline;
    std::shared_ptr<EventBuffer> buffer;
    std::unique_ptr<PushDelivery> push;      // null for pull delivery
    std::unique_ptr<Listening> listening;    // ends first, so that nothing more reaches `buffer`
    std::optional<DurableSubscription> durable;  // what the file keeps of a durable one
  };

  wbem::Result<std::string, Fault> Identify() const;
  wbem::Result<std::string, Fault> Get(const Request& request);
  wbem::Result<std::string, Fault> Enumerate(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Pull(const Request& request, const Caller& caller, std::string& header);
  wbem::Result<std::string, Fault> Release(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Subscribe(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Renew(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> GetStatus(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Unsubscribe(const Request& request, const Caller& caller);
  // The events of subscription `found` waiting for a pull, with mutex_ held.
  wbem::Result<std::string, Fault> PullEvents(const std::string& id, Subscription& found, const Request& request,
                                              std::string& header);
  // How long a Pull with this MaxTime may wait, before the bound.
  wbem::Result<std::chrono::milliseconds, Fault> PullWait(const std::string& maxTime) const;
  // The granted lifetime for an asked-for expiry (empty: none asked).
  wbem::Result<std::chrono::seconds, Fault> Lifetime(const std::string& expires) const;
  // The subscription `id` of `caller` that has not expired, with mutex_ held; null otherwise.
  Subscription* FindSubscription(const std::string& id, const Caller& caller);
  // The context `id` of `caller` that has not expired, with mutex_ held; a fault otherwise.
  wbem::Result<Context*, Fault> FindContext(const std::string& id, const Caller& caller);
  void DropExpired();
  void DropExpiredSubscriptions();
  // A subscription listening for the events of `query` in `ns`, not yet delivering anywhere.
  wbem::Result<Subscription, Fault> Listen(const std::string& ns, const std::string& query, const std::string& uriBase);
  // Takes `subscription` in as `id` until `deadline`, pushing to `notifyTo` unless it is empty; mutex_ held.
  void Activate(const std::string& id, Subscription subscription, Clock::time_point deadline,
                const std::string& notifyTo);
  // Rewrites the durable file with the durable subscriptions that have not expired, except
  // `without` and with `with` (new or changed); mutex_ held.
  wbem::Status KeepDurable(const std::string& without, const DurableSubscription* with);

  ServiceOptions options_;
  std::mutex mutex_;
  std::map<std::string, Context> contexts_;  // mutex_
  std::map<std::string, Subscription> subscriptions_;  // mutex_
  size_t waitingPulls_ = 0;                            // mutex_
};

}  // namespace endpoints::wsman
