// The WMI service of this process: the machine's repository, the provider dispatch, and
// the COM classes a client creates (CLSID_WbemLocator, CLSID_WbemAdministrativeLocator,
// CLSID_WbemContext, CLSID_WbemQuery). ScopedService registers them with the COM runtime
// for its lifetime, so CoCreateInstance finds the locator; services objects keep the
// Service they came from alive.
#pragma once

#include <wbemcli.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "wbem/object/result.h"
#include "wbem/repository/repository.h"
#include "wbem/service/dispatch.h"
#include "wbem/service/query_plans.h"

namespace wbem {

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(std::shared_ptr<Repository> repository);

  Repository& repository() { return *mRepository; }
  const std::shared_ptr<Repository>& repository_ptr() const { return mRepository; }

  void set_dispatch(std::shared_ptr<ProviderDispatch> dispatch);
  std::shared_ptr<ProviderDispatch> dispatch() const;

  // The services of a namespace (as ConnectServer takes it: root\cimv2, \\.\root\cimv2,
  // //./root/cimv2). WBEM_E_INVALID_NAMESPACE when it does not exist.
  HRESULT connect(std::u16string_view ns, IWbemServices** out);

  // Asynchronous notification subscriptions, found again by their sink for CancelAsyncCall.
  void remember_subscription(IWbemObjectSink* sink, uint64_t id);
  bool forget_subscription(IWbemObjectSink* sink, uint64_t* id);

  // Data queries planned by any connection of this service.
  QueryPlans& query_plans() { return mQueryPlans; }

 private:
  std::shared_ptr<Repository> mRepository;
  QueryPlans mQueryPlans;
  mutable std::mutex mMutex;
  std::shared_ptr<ProviderDispatch> mDispatch;
  std::multimap<IWbemObjectSink*, uint64_t> mSubscriptions;
};

// The running service of this process, or null.
std::shared_ptr<Service> CurrentService();

class ScopedService {
 public:
  // Opens the repository of the current machine root (or uses `repository`), makes it this
  // process's service and registers the service's COM classes. The calling thread must be in
  // a COM apartment, which keeps the registrations; one ScopedService at a time.
  static Result<std::unique_ptr<ScopedService>> Start(std::shared_ptr<Repository> repository = nullptr);
  ~ScopedService();
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  Service& service() { return *mService; }
  const std::shared_ptr<Service>& service_ptr() const { return mService; }

 private:
  explicit ScopedService(std::shared_ptr<Service> service) : mService(std::move(service)) {}
  std::shared_ptr<Service> mService;
  std::vector<DWORD> mCookies;
};

// COM objects of the service, for the class factories and for callers that want them
// without CoCreateInstance.
HRESULT MakeServices(std::shared_ptr<Service> service, std::u16string ns, IWbemServices** out);
HRESULT MakeLocator(IWbemLocator** out);
HRESULT MakeContext(IWbemContext** out);
HRESULT MakeQueryObject(IWbemQuery** out);

}  // namespace wbem
