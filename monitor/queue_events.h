// The named events of the pending indication queue. Named kernel objects are machine-wide, so
// these names are the queue's public face: the service watching the module opens them too.
#pragma once

#include <windows.h>

// Manual-reset; signalled when records are waiting for the event provider's worker.
constexpr const WCHAR* SENSOR_EVENT_NAME = TEXT("Global\\QXDiskTHardwareIndicationQueueGotEvent");

// Manual-reset; signalled while no record is queued and every record taken from the queue has
// been handed to WMI (or dropped by its failed indication). Reset in the same hold of the
// queue's lock that appends a batch, so a waiter that sees it signalled after handing the
// module its events knows their indications have all gone to WMI's sink. Exists while an event
// provider object does.
constexpr const WCHAR* QUEUE_DRAINED_EVENT_NAME = TEXT("Global\\QXDiskTHardwareIndicationQueueDrainedEvent");
