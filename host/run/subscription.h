// The run's temporary subscriptions for its printer: the module's indications and the host's
// cleared indications.
#pragma once

#include <holders.h>
#include <wbemcli.h>

namespace host {

// Where the module's indications and the host's cleared indications are raised and subscribed.
inline constexpr char16_t kIndicationNamespace[] = u"root\\QXQ";

class Subscription {
 public:
  HRESULT Start(IWbemObjectSink* printer);
  // Ends the subscriptions; the module's provider is released and delivers what it has queued.
  void Cancel();

  Subscription() = default;
  ~Subscription() { Cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  com_ptr<IWbemServices> ns_;
  com_ptr<IWbemObjectSink> printer_;
  int started_ = 0;
};

}  // namespace host
