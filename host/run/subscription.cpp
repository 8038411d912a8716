#include "run/subscription.h"

#include "wmi_client.h"

namespace host {

std::vector<DescriptionTemplate> ReadDescriptionTemplates() {
  std::vector<DescriptionTemplate> templates;
  com_ptr<IWbemServices> ns;
  if (FAILED(ConnectNamespace("root\\QXQ", ns))) return templates;
  ObjectList rows;
  QueryObjects(ns.get(), "SELECT * FROM QX_ErrorMetadataForAlertIndication WHERE ErrorID1 = 'QX Disk Threshold'", rows);
  for (auto& row : rows) {
    if (auto text = GetString(row.get(), u"Description")) templates.push_back({*text});
  }
  return templates;
}

HRESULT Subscription::Start(IWbemObjectSink* printer) {
  HRESULT hr = ConnectNamespace("root\\QXQ", ns_);
  if (FAILED(hr)) return hr;
  unique_bstr language = MakeBstr("WQL");
  unique_bstr query = MakeBstr("SELECT * FROM QX_DiskThresholdIndication");
  hr = ns_->ExecNotificationQueryAsync(language.get(), query.get(), 0, nullptr, printer);
  if (SUCCEEDED(hr)) printer_ = printer;
  return hr;
}

void Subscription::Cancel() {
  if (printer_) ns_->CancelAsyncCall(printer_.get());
  printer_ = nullptr;
}

}  // namespace host
