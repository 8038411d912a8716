// The host's own providers, registered with COM in the process (CoRegisterClassObject) under
// the CLSIDs that the deployment MOF names, so the WMI service loads them as it loads any
// provider:
//  - instance providers, which answer CreateInstanceEnumAsync and GetObjectAsync from a
//    function that builds the instances of a class;
//  - the disk event provider, through which the host delivers each round of disk readings as
//    one batch of __InstanceModificationEvent objects.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <guiddef.h>
#include <holders.h>
#include <wbemcli.h>

#include "wmi_client.h"

namespace host {

// CLSIDs of the host's providers (the deployment MOF's __Win32Provider instances).
extern const CLSID kHostDisksClsid;       // {DC1677CF-76D0-4F78-88D6-9776A942B37E}
extern const CLSID kHostDiskEventsClsid;  // {96D58E9D-1C7F-4636-8DBB-5A689C15216B}
extern const CLSID kHostSystemClsid;      // {483456CB-3A39-4F3A-974C-BA8EEB13AFEE}

// Builds every instance of `className` (spawned from class objects of `ns`).
using InstanceSource = std::function<HRESULT(IWbemServices* ns, const std::string& className, ObjectList& out)>;

// Where the disk event provider hands over its sink, and where the host publishes batches.
class EventChannel {
 public:
  // Called by the provider's ProvideEvents.
  void Attach(IWbemServices* ns, IWbemObjectSink* sink);
  // Called when the provider object goes away.
  void Detach(IWbemObjectSink* sink);

  // Waits until a provider is attached; false after timeoutMs without one.
  bool WaitAttached(int timeoutMs);
  // The namespace and sink of the attached provider (null when none).
  bool Current(com_ptr<IWbemServices>& ns, com_ptr<IWbemObjectSink>& sink);

 private:
  std::mutex mutex_;
  std::condition_variable attached_;
  com_ptr<IWbemServices> ns_;
  com_ptr<IWbemObjectSink> sink_;
};

// Registers a class object for `clsid` with COM for the lifetime of this object.
class ClassRegistration {
 public:
  ClassRegistration() = default;
  ClassRegistration(const ClassRegistration&) = delete;
  ClassRegistration& operator=(const ClassRegistration&) = delete;
  ~ClassRegistration();
  HRESULT Register(REFCLSID clsid, IUnknown* classObject);

 private:
  DWORD cookie_ = 0;
};

// Class factories for the two kinds of provider.
com_ptr<IClassFactory> MakeInstanceProviderFactory(InstanceSource source);
com_ptr<IClassFactory> MakeEventProviderFactory(std::shared_ptr<EventChannel> channel);

}  // namespace host
