#include "monitor/event_consumer_sink.h"

#include <new>
#include <utility>

#include "logging/common_log.h"
#include "monitor/pending_indication_queue.h"

namespace {

constexpr const WCHAR* SINK_FUNCTION_NAME = TEXT("CEventConsumerSink::IndicateToConsumer");

// One entry under the log's entry mutex. Never called while g_QueueMutex is held.
template <class... Args>
void LogSinkVerbose(LPCWSTR pszFormat, Args... args) {
  CCommonLogEntry entry(g_Log);
  g_Log.SetFunctionName(SINK_FUNCTION_NAME);
  g_Log.LogVerbose(pszFormat, args...);
}

void LogSinkWarning(LPCWSTR pszFormat) {
  CCommonLogEntry entry(g_Log);
  g_Log.SetFunctionName(SINK_FUNCTION_NAME);
  g_Log.LogWarning(pszFormat);
}

// The steps of one batch.
void HandleBatch(LONG lNumObjects, IWbemClassObject** apObjects) {
  LogSinkVerbose(TEXT("Entering IndicateToConsumer with %d objects"), static_cast<int>(lNumObjects));
  if (!PendingIndicationQueue::IsSensorEventSet()) {
    // Nobody would take the records: nothing is evaluated and no flag changes.
    LogSinkVerbose(TEXT("IndicateToConsumer g_hSensorEventAvail == NULL"));
  } else {
    std::vector<DiskThresholdEvent> batch = CEventConsumerSink::EvaluateBatch(lNumObjects, apObjects);
    if (batch.empty()) {
      LogSinkWarning(TEXT("IndicateToConsumer Event NOT found "));
    } else {
      // Dropped without a trace when the event provider went away meanwhile; the flags set
      // by the evaluation stay set.
      PendingIndicationQueue::AppendBatch(std::move(batch));
    }
  }
  LogSinkVerbose(TEXT("IndicateToConsumer exiting"));
}

}  // namespace

CEventConsumerSink* CEventConsumerSink::Create() noexcept { return new (std::nothrow) CEventConsumerSink(); }

STDMETHODIMP CEventConsumerSink::IndicateToConsumer(IWbemClassObject* /*pLogicalConsumer*/, LONG lNumObjects,
                                                    IWbemClassObject** apObjects) {
  try {
    HandleBatch(lNumObjects, apObjects);
  } catch (...) {
    // Nothing crosses into WMI: the batch got as far as it got.
  }
  return WBEM_S_NO_ERROR;
}
