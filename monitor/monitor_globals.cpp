// The monitor's process-wide objects, in the order the module constructs them (destroyed in
// the reverse order). The module defines exactly this set in its own definitions file, so
// a module link never takes this one; the monitor's tests do.
#include "monitor/pending_indication_queue.h"
#include "monitor/threshold_lists.h"

CThreshFlagList mCriticalThreshList;
CThreshFlagList mWarningThreshList;
std::mutex g_ThreshListLock;
CMutex g_QueueMutex;
PendingIndicationQueue::CRecordList PendingIndicationQueue::mRecords;
LONG PendingIndicationQueue::mInDelivery = 0;
HANDLE PendingIndicationQueue::mDrainedEvent = nullptr;
std::condition_variable_any PendingIndicationQueue::mRoom;
LONG PendingIndicationQueue::mWaitingProducers = 0;
HANDLE g_hSensorEventAvail = nullptr;
