// The run's temporary subscription to the module's indications, and what the printer needs to
// show them.
#pragma once

#include <vector>

#include <holders.h>
#include <wbemcli.h>

#include "indication_printer.h"

namespace host {

// The module's description templates, so the printer can name the disk of each indication.
std::vector<DescriptionTemplate> ReadDescriptionTemplates();

class Subscription {
 public:
  HRESULT Start(IWbemObjectSink* printer);
  // Ends the subscription; the module's provider is released and delivers what it has queued.
  void Cancel();

  Subscription() = default;
  ~Subscription() { Cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  com_ptr<IWbemServices> ns_;
  com_ptr<IWbemObjectSink> printer_;
};

}  // namespace host
