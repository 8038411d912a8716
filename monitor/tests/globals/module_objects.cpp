// The module's process-wide monitor objects for test and benchmark programs that link the
// monitor without the module (the module defines the same list in module_globals.cpp). Linked as an object into each such program, so there is exactly one
// definition per program whatever the link order.
#include "monitor/pending_indication_queue.h"
#include "monitor/threshold_lists.h"

#include "monitor/process_objects.inc"
