/*
 * Connects COM event providers to the host through a shared EventChannel. A registration publishes
 * a class factory whose providers all hold the same channel; ProvideEvents attaches the sink, and
 * Indicate then delivers batches to it. The mutex guards the sink, since attaching and delivering
 * may happen on different threads.
 */
#include "disk_event_provider.h"

#include <chrono>

#include <inprocserver.h>
#include <objbase.h>
#include <wbemprov.h>


namespace host {

const CLSID kHostDiskEventsClsid = {0x96D58E9D, 0x1C7F, 0x4636, {0x8D, 0xBB, 0x5A, 0x68, 0x9C, 0x15, 0x21, 0x6B}};
const CLSID kHostDiskStateEventsClsid = {0x4DC395D2, 0x091D, 0x4BFA, {0x95, 0x58, 0x90, 0x73, 0x5B, 0xBF, 0x46, 0x60}};

void EventChannel::Attach(IWbemObjectSink* sink) {
  {
    std::lock_guard lock(mutex_);
    sink_ = sink;
  }
  attached_.notify_all();
}

// The comparison keeps a provider that is destroyed late from removing the sink that a newer one
// has attached since.
void EventChannel::Detach(IWbemObjectSink* sink) {
  std::lock_guard lock(mutex_);
  if (sink_.get() == sink) sink_ = nullptr;
}

bool EventChannel::WaitAttached(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return attached_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sink_.get() != nullptr; });
}

// Copies the pointer under the lock but calls the sink without it, so a sink that leads back into
// Attach or Detach does not deadlock.
HRESULT EventChannel::Indicate(LONG count, IWbemClassObject** events) {
  com_ptr<IWbemObjectSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink) return WBEM_E_PROVIDER_NOT_FOUND;
  return sink->Indicate(count, events);
}

namespace {

class DiskEventProvider final : public ComObject<IWbemProviderInit, IWbemEventProvider> {
 public:
  explicit DiskEventProvider(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~DiskEventProvider() override {
    // sink_ is set only by ProvideEvents, so a provider that was never asked for events has
    // nothing to detach.
    if (sink_) channel_->Detach(sink_.get());
  }

  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext*,
                                       IWbemProviderInitSink* initSink) override {
    if (ns == nullptr || initSink == nullptr) return WBEM_E_INVALID_PARAMETER;
    initSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ProvideEvents(IWbemObjectSink* sink, LONG) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    sink_ = sink;
    channel_->Attach(sink);
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<EventChannel> channel_;
  com_ptr<IWbemObjectSink> sink_;
};

}  // namespace

DiskEventProviderRegistration::DiskEventProviderRegistration(const CLSID& clsid, std::shared_ptr<EventChannel> channel) {
  const com_ptr<IClassFactory> factory = MakeClassFactory([channel = std::move(channel)](REFIID riid, void** ppv) {
    return CreateComInstance<DiskEventProvider>(nullptr, riid, ppv, channel);
  });
  status_ = CoRegisterClassObject(clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie_);
}

DiskEventProviderRegistration::~DiskEventProviderRegistration() {
  // The cookie is valid only if the registration succeeded.
  if (SUCCEEDED(status_)) CoRevokeClassObject(cookie_);
}

}  // namespace host
