// Who made a subscription: the filters, logical consumers and bindings the repository stores
// carry the SID of the account that stored them in CreatorSID (uint8 array), set by the
// service, never taken from the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/value.h"

namespace wbem {

// The SID of the account this process runs as; empty when the platform cannot say.
std::vector<uint8_t> ProcessAccountSid();

// Whether instances of `cls` record their creator: __EventFilter, __EventConsumer's
// subclasses and __FilterToConsumerBinding, with their CreatorSID property.
bool RecordsCreator(const ClassDef& cls);

// A SID as the uint8 array value of CreatorSID, and back (empty for anything else).
Value CreatorSidValue(const std::vector<uint8_t>& sid);
std::vector<uint8_t> CreatorSidBytes(const Value* value);

}  // namespace wbem
