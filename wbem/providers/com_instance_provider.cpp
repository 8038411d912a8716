// Every asynchronous call waits a bounded time for the provider's SetStatus: a provider that
// never completes a call gives WBEM_E_PROVIDER_FAILURE instead of holding the caller.
#include "wbem/providers/com_instance_provider.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <comobject.h>

#include "wbem/object/names.h"
#include "wbem/path/object_path.h"
#include "wbem/providers/com_provider.h"

namespace wbem::providers {
namespace {

// Collects the objects of one asynchronous call and its final status.
class CollectSink final : public ComObject<IWbemObjectSink> {
 public:
  // The sink keeps its own copy of the unwrap function, because a provider may still hold the sink
  // and indicate through it after the call that made it has given up waiting.
  explicit CollectSink(std::function<ObjectPtr(IWbemClassObject*)> unwrap) : mUnwrap(std::move(unwrap)) {}
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
    try {
      std::vector<ObjectPtr> got;
      // Null entries and objects that unwrap to nothing are dropped without an error: of three
      // objects with a null in the middle, two are kept. The unwrapping runs before mMutex is
      // taken, so the lock covers just the status check and the append.
      for (LONG i = 0; i < count; ++i)
        if (ObjectPtr o = objects[i] ? mUnwrap(objects[i]) : nullptr) got.push_back(std::move(o));
      std::lock_guard lock(mMutex);
      if (mStatus) return WBEM_E_INVALID_OPERATION;  // after completion
      mObjects.insert(mObjects.end(), got.begin(), got.end());
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    }
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT hr, BSTR, IWbemClassObject*) override {
    if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;  // progress reports
    std::lock_guard lock(mMutex);
    // The first completion counts. A later one changes nothing, so the status read by wait stays
    // the one that ended the call.
    if (!mStatus) {
      mStatus = hr;
      mDone.notify_all();
    }
    return WBEM_S_NO_ERROR;
  }
  // The call's status, or WBEM_E_PROVIDER_FAILURE when it did not complete in time.
  HRESULT wait(std::chrono::milliseconds limit, std::vector<ObjectPtr>& objects) {
    std::unique_lock lock(mMutex);
    // The predicate covers a provider that completes inside its own method, before the wait
    // begins, as well as spurious wakeups. On a timeout `objects` is left as it was and what has
    // been collected so far is not handed over.
    if (!mDone.wait_for(lock, limit, [&] { return mStatus.has_value(); })) return WBEM_E_PROVIDER_FAILURE;
    // Nothing can be appended after this move: Indicate refuses objects once mStatus is set, and
    // both run under mMutex. The objects are moved for a failed status too, so callers check the
    // status before using them.
    objects = std::move(mObjects);
    return *mStatus;
  }

 private:
  virtual ~CollectSink() = default;
  std::function<ObjectPtr(IWbemClassObject*)> mUnwrap;
  std::mutex mMutex;
  std::condition_variable mDone;
  std::vector<ObjectPtr> mObjects;
  std::optional<HRESULT> mStatus;
};

// Starts one asynchronous call through `call` and turns it into a blocking one. The sink is
// reference-counted on the heap rather than a local, so a provider that reports after the timeout
// still reaches a live object.
template <class Call>
HRESULT RunAsync(const ComBridge& bridge, std::chrono::milliseconds wait, std::vector<ObjectPtr>& objects, Call call) {
  com_ptr<CollectSink> sink;
  sink = MakeComObject<CollectSink>(bridge.unwrap);
  HRESULT hr = call(sink.get());
  // A call that could not be started returns its own error at once; no SetStatus is expected for
  // it.
  if (FAILED(hr)) return hr;
  // The limit starts counting here, after the provider's method has returned; time spent inside
  // the method is not part of it.
  return sink->wait(wait, objects);
}

// Allocates by length, since a string_view need not be null-terminated. The result is null when
// the allocation fails, which the callers turn into WBEM_E_OUT_OF_MEMORY.
unique_bstr Bstr(std::u16string_view text) {
  return unique_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

}  // namespace

ComInstanceProvider::ComInstanceProvider(com_ptr<IWbemServices> provider, ComBridge bridge,
                                         std::chrono::milliseconds completionWait)
    : mProvider(std::move(provider)), mBridge(std::move(bridge)), mWait(completionWait) {}

// Gathers the complete result before handing out the first object, so `each` sees nothing of an
// enumeration that fails or times out halfway. The deep flag asks for instances of derived classes
// as well.
HRESULT ComInstanceProvider::enumerate(const CallContext& call, const ClassDef& cls,
                                       const std::function<bool(ObjectPtr)>& each) {
  unique_bstr name = Bstr(cls.name());
  if (!name) return WBEM_E_OUT_OF_MEMORY;
  std::vector<ObjectPtr> objects;
  HRESULT hr = RunAsync(mBridge, mWait, objects, [&](IWbemObjectSink* sink) {
    return mProvider->CreateInstanceEnumAsync(name.get(), WBEM_FLAG_DEEP, call.context, sink);
  });
  if (FAILED(hr)) return hr;
  // A false from `each` ends the handing over early and still counts as success, because the
  // provider has already finished its part.
  for (auto& o : objects)
    if (!each(std::move(o))) break;
  return WBEM_S_NO_ERROR;
}

HRESULT ComInstanceProvider::get_instance(const CallContext& call, const ClassDef&, const ObjectPath& path,
                                          ObjectPtr& out) {
  // Cleared first, so the caller finds no stale object in `out` on the error returns.
  out = nullptr;
  unique_bstr text = Bstr(path.relpath());
  if (!text) return WBEM_E_OUT_OF_MEMORY;
  std::vector<ObjectPtr> objects;
  HRESULT hr = RunAsync(mBridge, mWait, objects, [&](IWbemObjectSink* sink) {
    return mProvider->GetObjectAsync(text.get(), 0, call.context, sink);
  });
  if (FAILED(hr)) return hr;
  // A provider may complete with success and yet indicate nothing; that is reported as not found.
  // If it indicated several objects, the first is taken.
  if (objects.empty()) return WBEM_E_NOT_FOUND;
  out = std::move(objects.front());
  return WBEM_S_NO_ERROR;
}

HRESULT ComInstanceProvider::put_instance(const CallContext& call, const ClassDef&, const Object& instance) {
  com_ptr<IWbemClassObject> object;
  // The instance is copied into a shared object, because `instance` is merely borrowed for this
  // call while the wrapper may be held for longer.
  HRESULT hr = mBridge.wrap(std::make_shared<const Object>(instance), object.put());
  if (FAILED(hr)) return hr;
  // RunAsync needs a place for indicated objects, but a write is judged by its status alone.
  std::vector<ObjectPtr> ignored;
  return RunAsync(mBridge, mWait, ignored, [&](IWbemObjectSink* sink) {
    return mProvider->PutInstanceAsync(object.get(), call.flags, call.context, sink);
  });
}

HRESULT ComInstanceProvider::delete_instance(const CallContext& call, const ClassDef&, const ObjectPath& path) {
  unique_bstr text = Bstr(path.relpath());
  if (!text) return WBEM_E_OUT_OF_MEMORY;
  std::vector<ObjectPtr> ignored;
  return RunAsync(mBridge, mWait, ignored, [&](IWbemObjectSink* sink) {
    return mProvider->DeleteInstanceAsync(text.get(), 0, call.context, sink);
  });
}

// Walks the registrations and follows the reference of each to its provider until a name matches
// without regard to case; the first match wins. A registration whose provider cannot be resolved
// is passed over, so one broken entry does not hide a good one behind it.
Result<CLSID> FindInstanceProviderClsid(Repository& repo, std::u16string_view ns, std::u16string_view name) {
  auto regs = repo.instances(ns, u"__InstanceProviderRegistration", true);
  if (!regs.ok()) return MakeError(WBEM_E_PROVIDER_LOAD_FAILURE, regs.error().message);
  for (const ObjectPtr& reg : *regs) {
    const Value* ref = reg->find_value(u"Provider");
    if (!ref || !ref->as_string()) continue;
    auto provider = ResolveProvider(repo, ns, *ref->as_string());
    if (provider.ok() && EqualsNoCase(provider->first, name)) return provider->second;
  }
  return MakeError(WBEM_E_PROVIDER_LOAD_FAILURE, "no instance provider " + ToUtf8(name) + " is registered in " + ToUtf8(ns));
}

}  // namespace wbem::providers
