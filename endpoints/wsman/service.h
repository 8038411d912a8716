// The WS-Management operations over the WMI service's COM interfaces, as any client reaches
// them: Identify, Get by selectors, and Enumerate / Pull / Release with the WQL and selector
// filter dialects. Enumeration contexts belong to the account that opened them, expire when
// left unpulled, and are bounded per account. Every operation here only reads; any other
// action is refused, to an account that is not an administrator as access denied.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <holders.h>
#include <wbemcli.h>

#include "endpoints/access.h"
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
  // One request from an authenticated caller; called on several threads at once.
  Reply Handle(std::string_view body, const Caller& caller);
  size_t OpenContexts();

 private:
  struct Context {
    uid_t owner = 0;
    Clock::time_point deadline;
    std::string uriBase;
    std::deque<std::string> items;  // instances already written, in order
  };
  struct Target;

  wbem::Result<std::string, Fault> Identify() const;
  wbem::Result<std::string, Fault> Get(const Request& request);
  wbem::Result<std::string, Fault> Enumerate(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Pull(const Request& request, const Caller& caller);
  wbem::Result<std::string, Fault> Release(const Request& request, const Caller& caller);
  // The context `id` of `caller` that has not expired, with mutex_ held; a fault otherwise.
  wbem::Result<Context*, Fault> FindContext(const std::string& id, const Caller& caller);
  void DropExpired();

  ServiceOptions options_;
  std::mutex mutex_;
  std::map<std::string, Context> contexts_;  // mutex_
};

}  // namespace endpoints::wsman
