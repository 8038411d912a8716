// NTEventLogEventConsumer on this machine: the event goes to the system log, the systemd
// journal when one runs (its fields kept apart), syslog(3) otherwise.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/object/result.h"

namespace wbem::consumers {

struct SystemLogEntry {
  int priority = 6;        // syslog level: 3 error, 4 warning, 6 information
  std::string identifier;  // SYSLOG_IDENTIFIER, from SourceName
  std::string message;     // the expanded insertion strings, separated by blanks
  // The journal's own fields beside MESSAGE, PRIORITY and SYSLOG_IDENTIFIER: EVENT_ID,
  // EVENT_CATEGORY and INSERTION_STRING_1..n.
  std::vector<std::pair<std::string, std::string>> fields;
};

// The syslog level of an EventType: 1 error, 2 warning, 4 information (and anything else).
int PriorityOfEventType(uint64_t eventType);

// Where entries go; the real one tries the journal first.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual Status write(const SystemLogEntry& entry) = 0;
};
SystemLog& MachineSystemLog();

// The consumer of an NTEventLogEventConsumer instance writing to `log` (tests pass their own).
Result<std::unique_ptr<StandardConsumer>> MakeEventLogConsumerFor(const Object& instance, SystemLog& log);

}  // namespace wbem::consumers
