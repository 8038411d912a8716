// What a standard consumer last did, kept in the registry (HKLM\Software\Quexal\WBEM\Consumers,
// one key per consumer) so that `wmihost status` in another process can show it.
#pragma once

#include <string>
#include <vector>

#include "wbem/consumers/consumer_set.h"

namespace wbem::consumers {

struct ConsumerRecord {
  std::string consumer;      // "root\subscription:LogFileEventConsumer.Name=\"x\""
  std::string lastDelivery;  // "2026-12-26 04:01:55 UTC", empty when none yet
  std::string lastFailure;   // the time and what went wrong, empty when none
  std::string counts;        // "12 delivered, 1 failed, 0 dropped"
};

// Best effort: a registry that cannot be written costs the record, never the delivery.
void WriteConsumerRecord(const ConsumerState& state);
std::vector<ConsumerRecord> ReadConsumerRecords();

}  // namespace wbem::consumers
