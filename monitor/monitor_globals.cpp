// The monitor's process-wide objects, defined in one place so they are constructed in this
// order when the module loads and destroyed in the reverse order when it unloads.
#include "monitor/threshold_lists.h"

CThreshFlagList mCriticalThreshList;
CThreshFlagList mWarningThreshList;
std::mutex g_ThreshListLock;
