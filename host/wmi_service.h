// The WMI service stand-in as one host process runs it: the repository, the services behind
// the locator, provider hosting and event delivery.
#pragma once

#include <memory>
#include <string>

#include "wbem/repository/repository.h"

namespace host {

class WmiService {
 public:
  WmiService();
  ~WmiService();
  // Opens the machine's repository and registers the locator with COM.
  bool Start(std::string& error);
  // Starts the permanent event subscriptions (filters bound to consumers).
  bool StartEvents(std::string& error);
  // Releases every provider and stops delivery.
  void Stop();
  wbem::Repository& repository();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace host
