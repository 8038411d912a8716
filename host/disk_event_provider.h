// The host's event providers. The disks' modification events: the service starts that one for
// the permanent filter of the deployment (it is registered in root\CIMv2 for
// __InstanceModificationEvent of the disk class), and the host hands each round of readings
// to its sink as one batch, so the consumer sees every reading, changed or not, exactly once.
// The disks' cleared indications: started once anyone subscribes to them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <guiddef.h>
#include <holders.h>
#include <wbemcli.h>

namespace host {

// {96D58E9D-1C7F-4636-8DBB-5A689C15216B}, the deployment's QXHostDiskEvents provider.
extern const CLSID kHostDiskEventsClsid;
// {4DC395D2-091D-4BFA-9558-90735BBF4660}, the deployment's QXHostDiskStateEvents provider.
extern const CLSID kHostDiskStateEventsClsid;

// Where the provider hands over its sink, and where the host delivers batches.
class EventChannel {
 public:
  void Attach(IWbemObjectSink* sink);
  void Detach(IWbemObjectSink* sink);
  // Waits until the service has started the provider; false after timeoutMs without one.
  bool WaitAttached(int timeoutMs);
  // Indicates `count` events at once; WBEM_E_PROVIDER_NOT_FOUND while no provider is started.
  HRESULT Indicate(LONG count, IWbemClassObject** events);

 private:
  std::mutex mutex_;
  std::condition_variable attached_;
  com_ptr<IWbemObjectSink> sink_;
};

// Registers a provider's class object under `clsid` with COM for this object's lifetime; the
// provider hands its sink to `channel`.
class DiskEventProviderRegistration {
 public:
  DiskEventProviderRegistration(const CLSID& clsid, std::shared_ptr<EventChannel> channel);
  ~DiskEventProviderRegistration();
  DiskEventProviderRegistration(const DiskEventProviderRegistration&) = delete;
  DiskEventProviderRegistration& operator=(const DiskEventProviderRegistration&) = delete;
  HRESULT status() const { return status_; }

 private:
  DWORD cookie_ = 0;
  HRESULT status_ = E_FAIL;
};

}  // namespace host
