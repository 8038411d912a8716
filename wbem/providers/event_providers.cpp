/*
 * Connects event providers to the event hub and to the subscriptions that need them. Attaching a
 * subscription reads the registrations of its namespace, picks the providers with a query that
 * could yield its events, loads them once through LoadOnce and lets them check the subscriber
 * before they learn of the query. Events then flow from the provider through a sink per loaded
 * provider into the hub, apart from the subscription that caused the load. The sink borrows the
 * hub and the bridge, so it must be detached before either goes away. Optional named events tell
 * whether loaded providers still have events on their way.
 */
#include "wbem/providers/event_providers.h"

#include <comobject.h>

#include <algorithm>
#include <shared_mutex>

#include <holders.h>
#include <windows.h>

#include "wbem/object/names.h"
#include "wbem/wql/object_row.h"

namespace wbem::providers {
namespace {

// True when the classes are the same or one derives from the other, in either direction. A
// provider of __InstanceOperationEvent is related to a subscription for __InstanceCreationEvent
// and the reverse, while the siblings __InstanceCreationEvent and __InstanceDeletionEvent are not.
// A class that cannot be found matches by its name, or as a base named by the other.
bool Related(std::u16string_view a, std::u16string_view b, const std::function<ClassPtr(std::u16string_view)>& find) {
  if (EqualsNoCase(a, b)) return true;
  ClassPtr ca = find(a), cb = find(b);
  return (ca && ca->derives_from(b)) || (cb && cb->derives_from(a));
}

}  // namespace

// The sink an event provider indicates through: its events go to the hub. It may outlive the
// service (the provider holds it), so the service detaches it when it goes.
class EventProviders::Sink final : public ComObject<IWbemObjectSink> {
 public:
  // Bridge and hub are kept as pointers, not references, so that detach can clear them.
  Sink(const ComBridge& bridge, events::EventHub& hub, std::u16string ns) : mBridge(&bridge), mHub(&hub), mNs(std::move(ns)) {}
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
    // Shared, so several indications can run at the same time. It is held until the last publish
    // returns, which is what lets detach wait for them.
    std::shared_lock lock(mMutex);
    if (!mHub) return WBEM_E_SHUTTING_DOWN;
    try {
      for (LONG i = 0; i < count; ++i) {
        ObjectPtr obj = objects[i] ? mBridge->unwrap(objects[i]) : nullptr;
        // Objects ahead of the bad one are already published and stay so: with a null in second
        // place of three, the first reaches the hub and the third does not.
        if (!obj) return WBEM_E_INVALID_PARAMETER;  // not an object of this service
        mHub->publish(mNs, obj);
      }
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    }
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
  // Waits for the indications under way; later ones are refused.
  void detach() {
    // Taking the lock exclusively waits for the running Indicate calls to leave. It must therefore
    // not be called from a thread that is itself inside Indicate, which holds the lock shared.
    std::unique_lock lock(mMutex);
    mBridge = nullptr;
    mHub = nullptr;
  }

 private:
  virtual ~Sink() = default;
  std::shared_mutex mMutex;
  const ComBridge* mBridge;
  events::EventHub* mHub;
  std::u16string mNs;
};

// One loaded provider, shared between the table of loaded providers and the subscriptions attached
// to it, so it can live on after detach_all has emptied the table.
struct EventProviders::Entry {
  std::u16string ns;
  std::u16string name;
  com_ptr<IWbemProviderInit> init;
  com_ptr<Sink> sink;
  unique_handle drained;  // the provider's drained signal, when it has one
};

EventProviders::EventProviders(std::shared_ptr<Repository> repository, ProviderRegistry& registry,
                               const ComBridge& bridge, events::EventHub& hub)
    : mRepository(std::move(repository)), mRegistry(registry), mBridge(bridge), mHub(hub) {}

EventProviders::~EventProviders() { detach_all(); }

void EventProviders::detach_all() {
  // The table is emptied first, so its lock is not held while detach waits for indications. A
  // second call, such as the destructor's after an explicit one, finds nothing left to do.
  for (auto& [key, entry] : mLoaded.take()) entry->sink->detach();
}

// The lambda runs when the key is not loaded yet; later callers get the same entry. An error at
// any step drops the half-built entry, and the next subscription tries again.
Result<std::shared_ptr<EventProviders::Entry>> EventProviders::load(std::u16string_view ns,
                                                                    const EventProviderRegistration& reg) {
  return mLoaded.get(ProviderKey(ns, reg.provider), [&]() -> Result<std::shared_ptr<Entry>> {
    auto entry = std::make_shared<Entry>();
    entry->ns = ns;
    entry->name = reg.provider;
    auto services = mRegistry.services_for(ns, "could not connect the provider to its namespace");
    if (!services.ok()) return services.error();
    auto init = LoadProvider(reg.clsid, ns, services->get(), mRegistry.init_wait());
    if (!init.ok()) return init.error();
    entry->init = *init;
    com_ptr<IWbemEventProvider> events;
    HRESULT hr = entry->init->QueryInterface(IID_IWbemEventProvider, events.put_void());
    if (FAILED(hr))
      return MakeError(WBEM_E_PROVIDER_NOT_CAPABLE, "provider " + ToUtf8(reg.provider) + " is no event provider");
    // The sink must be complete before ProvideEvents, as the provider may indicate from within
    // that call.
    entry->sink = MakeComObject<Sink>(mBridge, mHub, std::u16string(ns));
    hr = events->ProvideEvents(entry->sink.get(), 0);
    if (FAILED(hr)) {
      // The provider may have kept a reference to the sink although it refused; detaching makes
      // later indications fail instead of reaching the hub.
      entry->sink->detach();
      return MakeError(hr, "provider " + ToUtf8(reg.provider) + " refused ProvideEvents");
    }
    // The provider object exists now, and with it its drained signal.
    if (const std::u16string signal = drained_signal_of(reg.clsid); !signal.empty())
      entry->drained.reset(OpenEventW(SYNCHRONIZE, FALSE, signal.c_str()));
    // A drained event that could not be opened does not fail the load: OpenEventW gives null, and
    // the entry then counts as having no signal.
    return entry;
  });
}

// Providers are taken one by one: load, access check, new query, and then the entry in `attached`.
// One serving provider that fails to load or refuses the subscriber fails the whole subscription.
// When no provider serves the query the result is still a success, with `covered` false.
Result<EventProviders::Attached> EventProviders::attach(std::u16string_view ns, const wql::EventQuery& query,
                                                        uint64_t id, const std::vector<uint8_t>& subscriber) {
  Attached attached;
  auto fail = [&](Error error) -> Result<Attached> {
    // `attached` holds the providers that got through the steps below, so the one that failed gets
    // no CancelQuery for a query it was not told of.
    cancel(attached.providers, id);
    return error;
  };
  auto find = [&](std::u16string_view name) { return mRegistry.find_class(ns, name); };
  for (const auto& reg : ReadEventProviderRegistrations(*mRepository, ns)) {
    // The provider serves the subscription when one of its queries is for a related event class
    // (and, for instance events, a related target class).
    bool serves = false;
    {
      wql::ClassSchema schema(find);
      for (const auto& text : reg.event_queries) {
        auto q = wql::analyze_event_query(text, schema);
        // An unusable query in a registration is skipped; another one of the same registration can
        // still make the provider serve.
        if (!q.ok()) continue;
        if (!Related(q->event_class, query.event_class, find)) continue;
        // For instance events the target classes must be related too: a provider of Win32_Service
        // events does not serve a subscription whose target is Win32_Process, though both use the
        // same event class.
        if (query.is_instance_event() && !Related(q->target_class, query.target_class, find)) continue;
        serves = true;
        break;
      }
    }
    if (!serves) continue;
    auto provider = load(ns, reg);
    if (!provider.ok()) return fail(provider.error());
    com_ptr<IWbemEventProviderSecurity> security;
    // The interface is optional; a provider without it is attached with no check of its own. It is
    // asked before NewQuery, so a refused subscriber's query is not announced to it.
    if (SUCCEEDED((*provider)->init->QueryInterface(IID_IWbemEventProviderSecurity, security.put_void()))) {
      HRESULT hr = security->AccessCheck(u"WQL", query.text.c_str(), static_cast<LONG>(subscriber.size()),
                                         subscriber.empty() ? nullptr : subscriber.data());
      if (FAILED(hr)) return fail(MakeError(hr, "provider " + ToUtf8(reg.provider) + " refused the subscriber"));
    }
    com_ptr<IWbemEventProviderQuerySink> querySink;
    if (SUCCEEDED((*provider)->init->QueryInterface(IID_IWbemEventProviderQuerySink, querySink.put_void()))) {
      std::u16string text = query.text;
      // NewQuery takes a writable string, hence the copy of the text. The id is narrowed to ULONG
      // here and in cancel in the same way, so the provider sees matching numbers. The result does
      // not decide anything: the provider counts as attached either way.
      querySink->NewQuery(static_cast<ULONG>(id), const_cast<WBEM_WSTR>(u"WQL"), text.data());
    }
    attached.providers.push_back(*provider);
    attached.covered = true;
  }
  return attached;
}

// Keeps one name per CLSID; a second call replaces it. Entries already loaded keep the handle they
// opened.
void EventProviders::set_drained_signal(const CLSID& clsid, std::u16string eventName) {
  std::lock_guard lock(mSignalsMutex);
  for (auto& [known, name] : mDrainedSignals)
    if (IsEqualCLSID(known, clsid)) {
      name = std::move(eventName);
      return;
    }
  mDrainedSignals.emplace_back(clsid, std::move(eventName));
}

// Returns a copy, because the list may change once the lock is released; empty means that no
// signal was named.
std::u16string EventProviders::drained_signal_of(const CLSID& clsid) const {
  std::lock_guard lock(mSignalsMutex);
  for (const auto& [known, name] : mDrainedSignals)
    if (IsEqualCLSID(known, clsid)) return name;
  return {};
}

bool EventProviders::has_drained_signal(std::u16string_view ns) const {
  const auto loaded = mLoaded.loaded();
  return std::any_of(loaded.begin(), loaded.end(),
                     [&](const auto& entry) { return entry->drained && EqualsNoCase(entry->ns, ns); });
}

// The deadline is common to the providers, not a time for each: what the first wait uses up is
// missing from the next.
bool EventProviders::wait_drained_until(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) const {
  for (const auto& entry : mLoaded.loaded()) {
    if (!entry->drained || !EqualsNoCase(entry->ns, ns)) continue;
    // Rounded up, so 0.4 ms left waits 1 ms instead of 0. A deadline already past gives a negative
    // count that is clamped to 0, which merely tests the signal; the upper bound keeps a distant
    // deadline from turning into INFINITE.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
    if (WaitForSingleObject(entry->drained.get(), wait) != WAIT_OBJECT_0) return false;
  }
  return true;
}

// Works from the given entries alone, so it needs no lock and also serves entries no longer in the
// table. Providers without the query sink interface are skipped, as attach did not tell them of
// the query.
void EventProviders::cancel(const std::vector<std::shared_ptr<Entry>>& providers, uint64_t id) {
  for (const auto& provider : providers) {
    com_ptr<IWbemEventProviderQuerySink> querySink;
    if (SUCCEEDED(provider->init->QueryInterface(IID_IWbemEventProviderQuerySink, querySink.put_void())))
      querySink->CancelQuery(static_cast<ULONG>(id));
  }
}

}  // namespace wbem::providers
