/*
 * Runs a WMI service inside one host process, forwarding calls to the two objects held in State:
 * the scoped service and the provider host. Start fills both, installing the provider host on the
 * service reached through the scoped one. ServeClass, StartEvents, Problems, SetProblemReporter
 * and repository dereference them unchecked, so they need a successful Start first. Enumerating a
 * served class comes back through SourceProvider, which runs the registered source and passes its
 * objects on. Stop releases the two in reverse order, and the destructor calls it again.
 */
#include "wmi_service.h"

#include <utf.h>

#include "module/module_ids.h"
#include "monitor/queue_events.h"
#include "wbem/providers/provider_host.h"
#include "wbem/providers/service_bridge.h"
#include "wbem/service/class_object.h"
#include "wbem/service/service.h"

namespace host {

namespace {

// Serves a class through one of the host's COM-level instance sources: the instances are
// built against the service's own IWbemServices, as any provider builds them.
class SourceProvider final : public wbem::providers::InstanceProvider {
 public:
  SourceProvider(std::shared_ptr<wbem::Service> service, InstanceSource source)
      : service_(std::move(service)), source_(std::move(source)) {}

  // The source fills the whole list before the first object is handed on, so a source that fails
  // delivers nothing. A false from `each` ends the loop early and still counts as success, while
  // an object without a plain form fails the call after earlier ones were already delivered.
  HRESULT enumerate(const wbem::CallContext& call, const wbem::ClassDef& cls,
                    const std::function<bool(wbem::ObjectPtr)>& each) override {
    com_ptr<IWbemServices> ns;
    HRESULT hr = service_->connect(call.ns, ns.put());
    if (FAILED(hr)) return hr;
    ObjectList objects;
    hr = source_(ns.get(), platform::ToUtf8(cls.name()), objects);
    if (FAILED(hr)) return hr;
    for (auto& object : objects) {
      wbem::ObjectPtr plain = wbem::ObjectOf(object.get());
      if (!plain) return WBEM_E_FAILED;
      if (!each(std::move(plain))) break;
    }
    return S_OK;
  }

 private:
  std::shared_ptr<wbem::Service> service_;
  InstanceSource source_;
};

}  // namespace

// Both members are null before Start and after Stop.
struct WmiService::State {
  std::unique_ptr<wbem::ScopedService> scoped;
  std::shared_ptr<wbem::providers::ProviderHost> providers;
};

WmiService::WmiService() : state_(std::make_unique<State>()) {}
WmiService::~WmiService() { Stop(); }

wbem::Status WmiService::Start() {
  auto repository = wbem::Repository::ForMachine();
  if (!repository.ok()) {
    return wbem::MakeError(repository.code(), "cannot open the repository: " + repository.error().message);
  }
  auto scoped = wbem::ScopedService::Start(repository.value());
  if (!scoped.ok()) return wbem::MakeError(scoped.code(), "cannot start the WMI service: " + scoped.error().message);
  // Stored first, because the provider host is installed on the service this object holds.
  state_->scoped = std::move(scoped).value();
  state_->providers = wbem::providers::InstallProviderHost(state_->scoped->service());
  // The module's indication provider says through its queue-drained event when it has handed
  // everything on; the service opens it when it loads the provider.
  CLSID indicationProvider{};
  // An id that does not parse only leaves the signal unset; Start still succeeds.
  if (SUCCEEDED(CLSIDFromString(u"" QX_INDPROV_CLSID_TEXT, &indicationProvider)))
    state_->providers->set_drained_signal(indicationProvider, QUEUE_DRAINED_EVENT_NAME);
  return wbem::Ok();
}

void WmiService::ServeClass(const std::string& ns, const std::string& className, InstanceSource source) {
  // The provider shares ownership of the service, so it can still connect for as long as it is
  // registered.
  state_->providers->register_instance_provider(
      platform::ToUtf16(ns), platform::ToUtf16(className),
      std::make_shared<SourceProvider>(state_->scoped->service_ptr(), std::move(source)));
}

wbem::Status WmiService::StartEvents() {
  wbem::Status started = state_->providers->start_permanent_subscriptions();
  // Polling starts only once the subscriptions have, so the error reported belongs to the first
  // step that failed.
  if (started.ok()) started = state_->providers->start_polling();
  if (started.ok()) return started;
  return wbem::MakeError(started.code(), "cannot start event delivery: " + started.error().message);
}

std::vector<std::string> WmiService::Problems() const { return state_->providers->problems(); }

void WmiService::SetProblemReporter(std::function<void(const std::string& problem)> reporter) {
  state_->providers->set_problem_reporter(std::move(reporter));
}

void WmiService::Flush() {
  if (!state_->providers) return;
  // The hub goes first, so anything its flush passes to the consumers is still covered by the
  // second call.
  state_->providers->hub().flush();
  state_->providers->flush_consumers();
}

bool WmiService::FlushNamespaceUntil(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) {
  // With no provider host there is nothing to wait for, which counts as flushed; CanWaitDelivered
  // answers false in the same state.
  return !state_->providers || state_->providers->hub().flush_namespace_until(ns, deadline);
}

bool WmiService::CanWaitDelivered(std::u16string_view ns) const {
  return state_->providers && state_->providers->has_drained_signal(ns);
}

bool WmiService::WaitDeliveredUntil(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) {
  return !state_->providers || state_->providers->wait_delivered_until(ns, deadline);
}

// May run before Start, after a failed Start or twice, since the service is checked and resetting
// a null pointer does nothing. The dispatch is cleared while the service still exists, and the
// provider host is let go before the service.
void WmiService::Stop() {
  if (state_->scoped) state_->scoped->service().set_dispatch(nullptr);
  state_->providers.reset();
  state_->scoped.reset();
}

wbem::Repository& WmiService::repository() { return state_->scoped->service().repository(); }

}  // namespace host
