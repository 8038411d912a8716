// The module's process-wide monitor objects for test and benchmark programs that link the
// monitor without the module, which defines these itself (module/module_globals.cpp) in its
// construction order. Linked as an object into each such program, so there is exactly one
// definition per program whatever the link order.
#include "monitor/pending_indication_queue.h"
#include "monitor/threshold_lists.h"

CThreshFlagList mCriticalThreshList;
CThreshFlagList mWarningThreshList;
std::mutex g_ThreshListLock;
CMutex g_QueueMutex;
PendingIndicationQueue::CRecordList PendingIndicationQueue::mRecords;
LONG PendingIndicationQueue::mInDelivery = 0;
HANDLE PendingIndicationQueue::mDrainedEvent = nullptr;
HANDLE g_hSensorEventAvail = nullptr;
