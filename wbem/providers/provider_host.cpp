/*
 * Ties the four units together behind one dispatch interface. Instance calls go straight to the
 * registry, a caller's query becomes a subscription whose batches are wrapped as COM objects for
 * its sink, and a repository change goes first to the permanent bindings and then, if it is
 * wanted, to the hub as an instance event. Construction ends, and destruction begins, with the
 * repository observer, so changes arrive only while all the units exist.
 */
#include "wbem/providers/provider_host.h"

#include <objbase.h>

#include "wbem/events/event_objects.h"
#include "wbem/object/names.h"
#include "wbem/repository/creator_sid.h"

namespace wbem::providers {
namespace {

// Hub and poller threads call COM sinks and providers, so both get these hooks to join the
// multithreaded apartment and leave it again.
events::ThreadHooks ComThread() {
  return {[] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }, [] { CoUninitialize(); }};
}

}  // namespace

ProviderHost::ProviderHost(std::shared_ptr<Repository> repository, ComBridge bridge, events::DeliveryLimits limits)
    : mRepository(std::move(repository)),
      mBridge(std::move(bridge)),
      mHub(limits, ComThread()),
      mPoller(mHub,
              {[this](std::u16string_view ns, std::u16string_view cls) { return mRegistry.find_class(ns, cls); },
               [this](std::u16string_view ns, std::u16string_view cls) { return mRegistry.instances_of(ns, cls); }},
              ComThread()) {
  mObserver = mRepository->add_observer([this](const Repository::Change& c) { on_repository_change(c); });
}

// Takes the units down from the top: with the observer gone no change can start a binding, the
// bindings end while the subscriptions they run on still exist, and the providers go last because
// everything above uses them.
ProviderHost::~ProviderHost() {
  mRepository->remove_observer(mObserver);
  mBindings.stop_all();
  mPoller.stop();
  mSubscriptions.close_all();
  mHub.clear();
  mEventProviders.detach_all();
  mRegistry.release_all();
}

bool ProviderHost::serves_instances(const CallContext& call, const ClassDef& cls) {
  return mRegistry.serves_instances(call, cls);
}

HRESULT ProviderHost::enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                                const std::function<bool(ObjectPtr)>& each) {
  return mRegistry.enumerate(call, cls, deep, each);
}

HRESULT ProviderHost::get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path,
                                   ObjectPtr& out) {
  return mRegistry.get_instance(call, cls, path, out);
}

HRESULT ProviderHost::put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) {
  return mRegistry.put_instance(call, cls, instance);
}

HRESULT ProviderHost::delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) {
  return mRegistry.delete_instance(call, cls, path);
}

void ProviderHost::on_repository_change(const Repository::Change& change) {
  using events::InstanceChange;
  // Comes before the switch because the default branch returns early for kinds that make no
  // instance event.
  mBindings.on_change(change);
  InstanceChange kind;
  switch (change.kind) {
    case Repository::Change::InstanceCreated: kind = InstanceChange::Creation; break;
    case Repository::Change::InstanceModified: kind = InstanceChange::Modification; break;
    case Repository::Change::InstanceDeleted: kind = InstanceChange::Deletion; break;
    default: return;
  }
  ClassPtr eventClass = mRegistry.find_class(change.ns, events::EventClassName(kind));
  if (!eventClass || !mHub.wanted(change.ns, *eventClass)) return;
  // A deletion has only the old state to show, so that is its target; a modification carries both,
  // the new state as target and the old one as previous.
  ObjectPtr target = kind == InstanceChange::Deletion ? change.previous : change.current;
  ObjectPtr previous = kind == InstanceChange::Modification ? change.previous : nullptr;
  auto event = events::MakeInstanceEvent(std::move(eventClass), kind, std::move(target), std::move(previous),
                                         events::FileTimeOf(std::chrono::system_clock::now()));
  if (event.ok()) mHub.publish(change.ns, event.value());
}

HRESULT ProviderHost::subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink,
                                uint64_t& id) {
  id = 0;
  if (!sink) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemObjectSink> keep(sink);
  std::string name = "the subscriber to " + ToUtf8(query);
  // Shared, so that copies of the callback use one flag and a refusing sink is reported once, not
  // once per copy.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // The caller's account is judged; without one given, the caller is this process.
  const std::vector<uint8_t> subscriber = call.caller_sid.empty() ? ProcessAccountSid() : call.caller_sid;
  auto opened = mSubscriptions.open(
      call.ns, query, name, subscriber,
      [this, keep, name, failing](std::vector<ObjectPtr>& batch) {
        // `objects` holds the references and `raw` only borrows them, so both must live until
        // Indicate returns. If one object of three cannot be wrapped, the sink gets two; if none
        // can, it is not called.
        std::vector<com_ptr<IWbemClassObject>> objects;
        std::vector<IWbemClassObject*> raw;
        WrapBatch(mBridge, batch, objects, raw);
        if (!raw.empty())
          mProblems.note_delivery(name, keep->Indicate(static_cast<LONG>(raw.size()), raw.data()), *failing);
      },
      sink);
  if (!opened.ok()) return opened.code();
  id = *opened;
  return WBEM_S_NO_ERROR;
}

}  // namespace wbem::providers
