// Event delivery: the report of a consumer given up on.
#include "wbem/events/delivery.h"

#include <cstdio>

namespace wbem::events {

void ReportStalledConsumer(const std::string& name, std::chrono::milliseconds limit) {
  std::fprintf(stderr, "wbem: consumer %s has taken no events for %lld ms; its events are dropped until it catches up\n",
               name.c_str(), static_cast<long long>(limit.count()));
}

}  // namespace wbem::events
