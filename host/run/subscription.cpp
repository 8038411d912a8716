/*
 * Subscribes one sink to both disk indication classes by asynchronous WQL queries and counts those
 * that started, so Cancel undoes a partial start too.
 */
#include "run/subscription.h"

#include <string>

#include <utf.h>

#include "wmi_client.h"

namespace host {

HRESULT Subscription::Start(IWbemObjectSink* printer) {
  HRESULT hr = ConnectNamespace(platform::ToUtf8(kIndicationNamespace), ns_);
  if (FAILED(hr)) return hr;
  printer_ = printer;
  for (const char* cls : {"QX_DiskThresholdIndication", "QX_DiskThresholdClearedIndication"}) {
    unique_bstr language = MakeBstr("WQL");
    unique_bstr query = MakeBstr(std::string("SELECT * FROM ") + cls);
    hr = ns_->ExecNotificationQueryAsync(language.get(), query.get(), 0, nullptr, printer);
    if (FAILED(hr)) return hr;
    ++started_;
  }
  return hr;
}

// With nothing started the loop is skipped and ns_ is not touched, so a repeated call is harmless.
void Subscription::Cancel() {
  // Each cancel by the sink ends one of its subscriptions.
  for (; started_ > 0; --started_) ns_->CancelAsyncCall(printer_.get());
  printer_ = nullptr;
}

}  // namespace host
