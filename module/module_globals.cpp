// Every process-wide object of the module, defined in this one file so that they are
// constructed in this order when the module is loaded and destroyed in the reverse order
// when it is unloaded. (g_Log is the exception by design: its own lifetime counter builds it
// before, and destroys it after, all of these, so every one of them may log.)
#include "logging/common_log.h"
#include "module/class_table.h"
#include "module/qxwmidisktevt_module.h"
#include "monitor/pending_indication_queue.h"
#include "monitor/threshold_lists.h"

CClassTable g_ClassTable;
#include "monitor/process_objects.inc"
CQXWmiDiskTEvtModule g_Module;
