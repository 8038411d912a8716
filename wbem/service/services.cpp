// IWbemServices over the repository and the provider dispatch. Every call completes before
// it returns (the asynchronous forms report to their sink on the calling thread), except
// notification queries, whose events arrive on the dispatch's threads.
#include <comobject.h>
#include <oleauto.h>

#include <optional>
#include <string>
#include <vector>

#include "holders.h"
#include "wbem/object/names.h"
#include "wbem/service/class_object.h"
#include "wbem/service/enumerator.h"
#include "wbem/service/repository_rows.h"
#include "wbem/service/service.h"
#include "wbem/wql/executor.h"
#include "wbem/wql/object_row.h"
#include "wbem/wql/parser.h"
#include "wbem/wql/planner.h"

namespace wbem {
namespace {

std::u16string Text(const BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The result of a call made with an IWbemCallResult: already complete.
class CallResult final : public ComObject<IWbemCallResult> {
 public:
  // Carries the status with whatever the call produced: an object from GetObject, a path from
  // PutInstance, a services object from OpenNamespace. The calls that only change or delete
  // something by name leave the three empty.
  CallResult(HRESULT status, ObjectPtr object, std::u16string text, com_ptr<IWbemServices> services)
      : mStatus(status), mObject(std::move(object)), mText(std::move(text)), mServices(std::move(services)) {}

  // The timeout is ignored because there is nothing left to wait for. A failed call answers with
  // its own status before the missing object is considered, so WBEM_E_NOT_FOUND from the check
  // below means a call that succeeded without an object.
  STDMETHODIMP GetResultObject(LONG, IWbemClassObject** ppResultObject) override {
    if (!ppResultObject) return WBEM_E_INVALID_PARAMETER;
    *ppResultObject = nullptr;
    if (FAILED(mStatus)) return mStatus;
    if (!mObject) return WBEM_E_NOT_FOUND;
    return MakeClassObject(mObject, ppResultObject);
  }
  STDMETHODIMP GetResultString(LONG, BSTR* pstrResultString) override {
    if (!pstrResultString) return WBEM_E_INVALID_PARAMETER;
    *pstrResultString = nullptr;
    if (FAILED(mStatus)) return mStatus;
    // Empty text stands for a call that yields no string, such as PutClass or DeleteInstance.
    if (mText.empty()) return WBEM_E_INVALID_OPERATION;
    *pstrResultString = SysAllocStringLen(mText.data(), static_cast<UINT>(mText.size()));
    return *pstrResultString ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
  }
  STDMETHODIMP GetResultServices(LONG, IWbemServices** ppServices) override {
    if (!ppServices) return WBEM_E_INVALID_PARAMETER;
    *ppServices = nullptr;
    if (FAILED(mStatus)) return mStatus;
    if (!mServices) return WBEM_E_INVALID_OPERATION;
    return mServices.copy_to(ppServices);
  }
  // The call's outcome goes into *plStatus; the return value speaks only for this getter, so it is
  // a success even when the call itself failed.
  STDMETHODIMP GetCallStatus(LONG, LONG* plStatus) override {
    if (!plStatus) return WBEM_E_INVALID_PARAMETER;
    *plStatus = mStatus;
    return WBEM_S_NO_ERROR;
  }

 private:
  HRESULT mStatus;
  ObjectPtr mObject;
  std::u16string mText;
  com_ptr<IWbemServices> mServices;
};

// The call result is optional, so a null out is simply skipped. The operation has already run by
// the time this is called, so an exception while building the result object is swallowed: the
// caller still returns the operation's real status and *out stays null.
void GiveCallResult(IWbemCallResult** out, HRESULT status, ObjectPtr object = nullptr, std::u16string text = {},
                    com_ptr<IWbemServices> services = nullptr) {
  if (!out) return;
  *out = nullptr;
  try {
    *out = MakeComObject<CallResult>(status, std::move(object), std::move(text), std::move(services)).detach();
  } catch (...) {
  }
}

// Reports an asynchronous call's objects and outcome to its sink; a refusal may come with the
// __ExtendedStatus that explains it.
HRESULT Complete(IWbemObjectSink* sink, const std::vector<ObjectPtr>& objects, HRESULT status,
                 const ObjectPtr& explanation = nullptr) {
  for (const ObjectPtr& o : objects) {
    // Tested in the loop so that a call that failed on entry delivers no objects, only its status.
    if (FAILED(status)) break;
    com_ptr<IWbemClassObject> obj;
    // An object that cannot be wrapped turns the whole call into a failure with that code; objects
    // already delivered stay delivered.
    if (HRESULT hr = MakeClassObject(o, obj.put()); FAILED(hr)) {
      status = hr;
      break;
    }
    IWbemClassObject* one = obj.get();
    // Ends the delivery but leaves status as it was, so the sink still gets its SetStatus below.
    if (FAILED(sink->Indicate(1, &one))) break;  // the client stopped listening
  }
  com_ptr<IWbemClassObject> statusObject;
  // The explanation accompanies failures only. If wrapping it fails too, the sink gets the bare
  // code, since the original failure matters more than its description.
  if (FAILED(status) && explanation && FAILED(MakeClassObject(explanation, statusObject.put()))) statusObject = nullptr;
  sink->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, statusObject.get());
  // The outcome went to the sink, so the asynchronous method itself reports success even for a
  // failed operation.
  return WBEM_S_NO_ERROR;
}

// Serves one namespace, fixed at construction. The public methods check their out pointers and
// hand the work to the private helpers, which the synchronous and asynchronous forms share; the
// two forms differ in how they report, through a return value, call result or enumerator on one
// side and through Complete on the other. A check belonging to the operation itself should
// therefore go into the helper, so that both forms keep it.
class Services final : public ComObject<IWbemServices> {
 public:
  Services(std::shared_ptr<Service> service, std::u16string ns) : mService(std::move(service)), mNamespace(std::move(ns)) {}

  STDMETHODIMP OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext*, IWbemServices** ppWorkingNamespace,
                             IWbemCallResult** ppResult) override {
    // Either way of receiving the namespace will do, but with neither the call would have no
    // effect.
    if (!strNamespace || (!ppWorkingNamespace && !ppResult) || (lFlags & ~WBEM_FLAG_RETURN_IMMEDIATELY))
      return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      if (ppWorkingNamespace) *ppWorkingNamespace = nullptr;
      // The name is taken relative to this namespace: "cimv2" opened from root becomes root\cimv2,
      // which connect then looks up like a client's own text.
      const std::u16string child = mNamespace + u"\\" + Text(strNamespace);
      com_ptr<IWbemServices> services;
      const HRESULT hr = mService->connect(child, services.put());
      // Comes before the failure check so that the call result records a failed open too. It is
      // given a copy of the pointer, since the line that fills ppWorkingNamespace detaches
      // services.
      GiveCallResult(ppResult, hr, nullptr, {}, services);
      if (FAILED(hr)) return hr;
      if (ppWorkingNamespace) *ppWorkingNamespace = services.detach();
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP CancelAsyncCall(IWbemObjectSink* pSink) override {
    if (!pSink) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      uint64_t id = 0;
      // The entry is taken out under the Service's lock before the dispatch is told, so two
      // concurrent cancels cannot both obtain the same id. Only ExecNotificationQueryAsync records
      // sinks; subscriptions behind an enumerator end through its on_close instead.
      if (!mService->forget_subscription(pSink, &id)) return WBEM_E_NOT_FOUND;
      // Without a dispatch there is nothing to stop, and forgetting the entry is enough.
      if (auto dispatch = mService->dispatch()) dispatch->unsubscribe(id);
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP QueryObjectSink(LONG, IWbemObjectSink** ppResponseHandler) override {
    if (ppResponseHandler) *ppResponseHandler = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }

  STDMETHODIMP GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx, IWbemClassObject** ppObject,
                         IWbemCallResult** ppCallResult) override {
    return platform::ComBarrier([&]() -> HRESULT {
      if (ppObject) *ppObject = nullptr;
      ObjectPtr object;
      const HRESULT hr = get_object(Text(strObjectPath), lFlags, pCtx, object);
      // Given before the failure check, so a client that asked for a call result can read the
      // error from it as well.
      GiveCallResult(ppCallResult, hr, object);
      if (FAILED(hr)) return hr;
      // A client may pass no ppObject and take the object from the call result.
      return ppObject ? MakeClassObject(object, ppObject) : WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      ObjectPtr object;
      const HRESULT hr = get_object(Text(strObjectPath), lFlags, pCtx, object);
      // get_object sets the object only when it succeeds, so a failure reaches the sink with an
      // empty list and the code.
      return Complete(pResponseHandler, object ? std::vector<ObjectPtr>{object} : std::vector<ObjectPtr>{}, hr);
    });
  }

  STDMETHODIMP PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext*, IWbemCallResult** ppCallResult) override {
    return platform::ComBarrier([&]() -> HRESULT {
      const HRESULT hr = put_class(pObject, lFlags);
      GiveCallResult(ppCallResult, hr);
      return hr;
    });
  }

  STDMETHODIMP PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext*, IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    // A sink gets no objects for a class update, only the final status.
    return platform::ComBarrier([&]() -> HRESULT { return Complete(pResponseHandler, {}, put_class(pObject, lFlags)); });
  }

  STDMETHODIMP DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext*, IWbemCallResult** ppCallResult) override {
    return platform::ComBarrier([&]() -> HRESULT {
      const HRESULT hr = delete_class(Text(strClass), lFlags);
      GiveCallResult(ppCallResult, hr);
      return hr;
    });
  }

  STDMETHODIMP DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext*, IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT { return Complete(pResponseHandler, {}, delete_class(Text(strClass), lFlags)); });
  }

  STDMETHODIMP CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext*, IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    return platform::ComBarrier([&]() -> HRESULT {
      std::vector<ObjectPtr> objects;
      // ppEnum stays null on failure: the enumerator is made only once the complete list is at
      // hand.
      if (HRESULT hr = class_enum(Text(strSuperclass), lFlags, objects); FAILED(hr)) return hr;
      return Enumerate(std::move(objects), lFlags, ppEnum);
    });
  }

  STDMETHODIMP CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext*,
                                    IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::vector<ObjectPtr> objects;
      const HRESULT hr = class_enum(Text(strSuperclass), lFlags, objects);
      return Complete(pResponseHandler, objects, hr);
    });
  }

  STDMETHODIMP PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx, IWbemCallResult** ppCallResult) override {
    return platform::ComBarrier([&]() -> HRESULT {
      std::u16string path;
      const HRESULT hr = put_instance(pInst, lFlags, pCtx, path);
      // The new instance's relative path becomes the result string. After a failure it is empty,
      // and GetResultString returns the status instead.
      GiveCallResult(ppCallResult, hr, nullptr, path);
      return hr;
    });
  }

  STDMETHODIMP PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::u16string path;
      // The path is needed by put_instance's signature but goes nowhere here; the sink receives
      // the status alone.
      return Complete(pResponseHandler, {}, put_instance(pInst, lFlags, pCtx, path));
    });
  }

  STDMETHODIMP DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemCallResult** ppCallResult) override {
    return platform::ComBarrier([&]() -> HRESULT {
      const HRESULT hr = delete_instance(Text(strObjectPath), lFlags, pCtx);
      GiveCallResult(ppCallResult, hr);
      return hr;
    });
  }

  STDMETHODIMP DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier(
        [&]() -> HRESULT { return Complete(pResponseHandler, {}, delete_instance(Text(strObjectPath), lFlags, pCtx)); });
  }

  STDMETHODIMP CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    return platform::ComBarrier([&]() -> HRESULT {
      std::vector<ObjectPtr> objects;
      // Despite its name, strFilter is used as the name of the class whose instances are wanted.
      if (HRESULT hr = instance_enum(Text(strFilter), lFlags, pCtx, objects); FAILED(hr)) return hr;
      return Enumerate(std::move(objects), lFlags, ppEnum);
    });
  }

  STDMETHODIMP CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                       IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::vector<ObjectPtr> objects;
      const HRESULT hr = instance_enum(Text(strFilter), lFlags, pCtx, objects);
      return Complete(pResponseHandler, objects, hr);
    });
  }

  STDMETHODIMP ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                         IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    return platform::ComBarrier([&]() -> HRESULT {
      auto objects = exec_query(Text(strQueryLanguage), Text(strQuery), lFlags, pCtx);
      // The synchronous form can return only the code; the message and token in the error are
      // passed on by ExecQueryAsync alone.
      if (!objects.ok()) return objects.code();
      return Enumerate(std::move(objects).value(), lFlags, ppEnum);
    });
  }

  STDMETHODIMP ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                              IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      auto objects = exec_query(Text(strQueryLanguage), Text(strQuery), lFlags, pCtx);
      if (!objects.ok()) return Complete(pResponseHandler, {}, objects.code(), query_status(objects.error()));
      return Complete(pResponseHandler, *objects, WBEM_S_NO_ERROR);
    });
  }

  STDMETHODIMP ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                                     IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum || !strQuery) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    // An exact match, not a mask: both flags are required and no other is accepted.
    // RETURN_IMMEDIATELY is 0x10 and FORWARD_ONLY is 0x20, so only 0x30 passes. An event stream
    // has no end to wait for and cannot be rewound.
    if (lFlags != (WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY)) return WBEM_E_INVALID_PARAMETER;
    // A null language becomes an empty string in Text and is refused here too.
    if (!EqualsNoCase(Text(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return platform::ComBarrier([&]() -> HRESULT {
      auto dispatch = mService->dispatch();
      if (!dispatch) return WBEM_E_NOT_SUPPORTED;
      // Shared by the sink, which the dispatch's threads fill, and the enumerator, which the
      // client reads. It exists before the subscription starts, so events that arrive before the
      // enumerator is made have somewhere to go.
      auto queue = std::make_shared<ObjectQueue>();
      com_ptr<IWbemObjectSink> sink;
      if (HRESULT hr = MakeQueueSink(queue, sink.put()); FAILED(hr)) return hr;
      uint64_t id = 0;
      if (HRESULT hr = dispatch->subscribe(call(lFlags, pCtx), Text(strQuery), sink.get(), id); FAILED(hr)) return hr;
      EnumeratorOptions options;
      options.forward_only = true;
      // The callback holds the dispatch weakly, so an enumerator the client leaves open does not
      // keep the dispatch alive. If the dispatch is gone by then, there is no subscription left to
      // end.
      std::weak_ptr<ProviderDispatch> weak = dispatch;
      options.on_close = [weak, id] {
        if (auto d = weak.lock()) d->unsubscribe(id);
      };
      if (HRESULT hr = MakeEnumerator(queue, std::move(options), ppEnum); FAILED(hr)) {
        // The client has no enumerator to close, so the subscription just made is ended here.
        dispatch->unsubscribe(id);
        return hr;
      }
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                          IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override {
    if (!pResponseHandler || !strQuery) return WBEM_E_INVALID_PARAMETER;
    // Unlike the enumerator form, this one accepts a call without flags; SEND_STATUS is optional
    // and travels to the dispatch in the call context.
    if (lFlags & ~WBEM_FLAG_SEND_STATUS) return WBEM_E_INVALID_PARAMETER;
    if (!EqualsNoCase(Text(strQueryLanguage), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return platform::ComBarrier([&]() -> HRESULT {
      auto dispatch = mService->dispatch();
      if (!dispatch) return WBEM_E_NOT_SUPPORTED;
      uint64_t id = 0;
      if (HRESULT hr = dispatch->subscribe(call(lFlags, pCtx), Text(strQuery), pResponseHandler, id); FAILED(hr))
        return hr;
      // The id exists only once subscribe has succeeded, so a refused query leaves nothing in the
      // table. The sink pointer recorded is the one the client must pass to CancelAsyncCall.
      mService->remember_subscription(pResponseHandler, id);
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject** ppOutParams,
                          IWbemCallResult** ppCallResult) override {
    // The out pointers are cleared even though the call is refused, so the client never finds
    // stale values in them.
    if (ppOutParams) *ppOutParams = nullptr;
    if (ppCallResult) *ppCallResult = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }

  STDMETHODIMP ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

 private:
  // For calls that work in this object's own namespace. Helpers that take an object path build
  // their context with the namespace the path names, which may be another one.
  CallContext call(LONG flags, IWbemContext* ctx) const { return CallContext{mNamespace, flags, ctx}; }

  // Wraps a complete list. The queue is filled and finished before the enumerator exists, so a
  // client reading it comes to an end instead of waiting for more, in contrast to the open queue
  // of ExecNotificationQuery.
  static HRESULT Enumerate(std::vector<ObjectPtr> objects, LONG flags, IEnumWbemClassObject** out) {
    auto queue = std::make_shared<ObjectQueue>();
    (void)queue->push_all(std::move(objects));
    queue->finish();
    EnumeratorOptions options;
    // Taken from the client's flags; without FORWARD_ONLY the enumerator is made as one that is
    // not limited to a single pass.
    options.forward_only = (flags & WBEM_FLAG_FORWARD_ONLY) != 0;
    return MakeEnumerator(std::move(queue), std::move(options), out);
  }

  Repository& repo() { return mService->repository(); }

  // The namespace a path names (its own, or this one).
  Result<std::u16string> namespace_of(const ObjectPath& path) {
    // A relative path such as Foo.Name="a" stays in this namespace, while \\.\root\default:Foo
    // goes on to the server check and the repository lookup.
    if (path.namespace_name().empty()) return mNamespace;
    if (!path.server().empty() && path.server() != u"." && !EqualsNoCase(path.server(), LocalServerName()))
      return MakeError(WBEM_E_TRANSPORT_FAILURE, "only the local computer can be reached");
    return repo().namespace_name(path.namespace_name());
  }

  // Takes the object by value, so the location is written to this copy and not to an object that
  // others may share.
  ObjectPtr located(Object o, const std::u16string& ns) {
    o.set_location(LocalServerName(), ns);
    return Share(std::move(o));
  }

  // Resolves a path to a class or an instance. Instances are sought in a fixed order: a provider
  // that serves the class, then refusal if the class is dynamic, then the repository. The out
  // parameter is set only on success, which GetObjectAsync relies on.
  HRESULT get_object(const std::u16string& text, LONG flags, IWbemContext* ctx, ObjectPtr& out) {
    if (flags & ~(WBEM_FLAG_RETURN_WBEM_COMPLETE | WBEM_FLAG_USE_AMENDED_QUALIFIERS | WBEM_FLAG_DIRECT_READ |
                  WBEM_FLAG_RETURN_IMMEDIATELY))
      return WBEM_E_INVALID_PARAMETER;
    // A null path arrives here as well, because Text makes it empty.
    if (text.empty()) {
      // An empty class to define a new one with.
      auto cls = ClassDef::Resolve(ClassDecl{}, nullptr, mNamespace);
      if (!cls) return cls.code();
      out = located(Object::ClassObject(*cls), mNamespace);
      return WBEM_S_NO_ERROR;
    }
    auto path = ObjectPath::parse(text);
    if (!path) return path.code();
    auto ns = namespace_of(*path);
    if (!ns) return ns.code();
    if (path->is_class()) {
      auto cls = repo().get_class(*ns, path->class_name());
      if (!cls) return cls.code() == WBEM_E_NOT_FOUND ? WBEM_E_NOT_FOUND : cls.code();
      out = located(Object::ClassObject(*cls), *ns);
      return WBEM_S_NO_ERROR;
    }
    auto cls = repo().get_class(*ns, path->class_name());
    // For an instance path, a missing class is reported as WBEM_E_INVALID_CLASS, so that
    // WBEM_E_NOT_FOUND is left to mean that the class exists but the instance does not.
    if (!cls) return cls.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : cls.code();
    auto dispatch = mService->dispatch();
    CallContext c{*ns, flags, ctx};
    if (dispatch && dispatch->serves_instances(c, **cls)) {
      // The path is matched to the class definition before the provider sees it, so a path that
      // does not fit is refused here and never reaches the provider.
      auto bound = path->bound_to(**cls);
      if (!bound) return bound.code();
      ObjectPtr found;
      if (HRESULT hr = dispatch->get_instance(c, **cls, *bound, found); FAILED(hr)) return hr;
      // A provider may succeed and still leave the object null; that counts as not found.
      if (!found) return WBEM_E_NOT_FOUND;
      // Copies the provider's object, because located writes this server and namespace into it.
      out = located(Object(*found), *ns);
      return WBEM_S_NO_ERROR;
    }
    if ((*cls)->is_dynamic()) return WBEM_E_PROVIDER_LOAD_FAILURE;  // its provider is not available
    auto found = repo().get_instance(*ns, *path);
    if (!found) return found.code();
    out = *found;
    return WBEM_S_NO_ERROR;
  }

  HRESULT put_class(IWbemClassObject* pObject, LONG flags) {
    if (!pObject) return WBEM_E_INVALID_PARAMETER;
    constexpr LONG kAllowed = WBEM_MASK_CREATE_UPDATE | WBEM_MASK_UPDATE_MODE | WBEM_FLAG_USE_AMENDED_QUALIFIERS |
                              WBEM_FLAG_RETURN_IMMEDIATELY;
    if (flags & ~kAllowed) return WBEM_E_INVALID_PARAMETER;
    // A null result means the pointer yields no object of ours to store, and it is refused like a
    // null argument.
    ObjectPtr obj = ObjectOf(pObject);
    if (!obj) return WBEM_E_INVALID_PARAMETER;
    if (!obj->is_class()) return WBEM_E_INVALID_OPERATION;
    // GetObject with an empty path hands out a class without a name; the client has to name it
    // before it can be stored.
    if (obj->class_name().empty()) return WBEM_E_INVALID_OPERATION;
    // Stores the class's own declaration and passes on just the flags the repository gets to see.
    // With CREATE_ONLY (0x2) and RETURN_IMMEDIATELY (0x10), 0x12 is reduced to 0x2. The other
    // permitted flags, safe update mode among them, are accepted but dropped here.
    return repo().put_class(mNamespace, obj->cls().decl(), flags & (WBEM_MASK_CREATE_UPDATE | WBEM_FLAG_UPDATE_FORCE_MODE)).code();
  }

  HRESULT delete_class(const std::u16string& name, LONG flags) {
    if (name.empty() || (flags & ~WBEM_FLAG_RETURN_IMMEDIATELY)) return WBEM_E_INVALID_PARAMETER;
    // Refused by name before the repository is asked, so the answer is the same whether or not
    // such a class exists.
    if (IsSystemName(name)) return WBEM_E_ACCESS_DENIED;
    return repo().delete_class(mNamespace, name).code();
  }

  HRESULT class_enum(const std::u16string& superclass, LONG flags, std::vector<ObjectPtr>& out) {
    const bool shallow = (flags & WBEM_FLAG_SHALLOW) != 0;
    // The deep listing is the default, as WBEM_FLAG_DEEP is zero: without SHALLOW the repository
    // is asked for indirect subclasses as well. An empty superclass is passed on unchanged.
    auto classes = repo().subclasses(mNamespace, superclass, !shallow);
    if (!classes) return classes.code();
    for (const ClassPtr& c : *classes) out.push_back(located(Object::ClassObject(c), mNamespace));
    return WBEM_S_NO_ERROR;
  }

  HRESULT put_instance(IWbemClassObject* pInst, LONG flags, IWbemContext* ctx, std::u16string& path) {
    if (!pInst) return WBEM_E_INVALID_PARAMETER;
    if (flags & ~(LONG{WBEM_MASK_CREATE_UPDATE} | WBEM_FLAG_USE_AMENDED_QUALIFIERS | WBEM_FLAG_RETURN_IMMEDIATELY))
      return WBEM_E_INVALID_PARAMETER;
    ObjectPtr obj = ObjectOf(pInst);
    if (!obj) return WBEM_E_INVALID_PARAMETER;
    if (!obj->is_instance()) return WBEM_E_INVALID_PARAMETER;
    // The class is looked up by name in this namespace, not taken from the instance, so an
    // instance read elsewhere can be stored here only if a class of that name exists here.
    auto cls = repo().get_class(mNamespace, obj->class_name());
    if (!cls) return cls.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : cls.code();
    auto dispatch = mService->dispatch();
    CallContext c{mNamespace, flags, ctx};
    // A provider that serves the class takes precedence over the repository, as in get_object and
    // delete_instance; these three must agree, or an instance could be written to one place and
    // looked for in another.
    if (dispatch && dispatch->serves_instances(c, **cls)) {
      if (HRESULT hr = dispatch->put_instance(c, **cls, *obj); FAILED(hr)) return hr;
      path = obj->relpath();
      return WBEM_S_NO_ERROR;
    }
    // Without its provider a dynamic class is refused rather than stored in the repository.
    if ((*cls)->is_dynamic()) return WBEM_E_PROVIDER_LOAD_FAILURE;
    // Only the create and update bits go to the repository; the remaining flags mean nothing to it
    // here.
    auto put = repo().put_instance(mNamespace, *obj, flags & WBEM_MASK_CREATE_UPDATE);
    if (!put) return put.code();
    // Set after the write, so a failed put leaves the caller's path empty.
    path = obj->relpath();
    return WBEM_S_NO_ERROR;
  }

  HRESULT delete_instance(const std::u16string& text, LONG flags, IWbemContext* ctx) {
    if (text.empty() || (flags & ~WBEM_FLAG_RETURN_IMMEDIATELY)) return WBEM_E_INVALID_PARAMETER;
    auto path = ObjectPath::parse(text);
    if (!path) return path.code();
    // A path without keys names a class, which has to go through DeleteClass. This keeps
    // DeleteInstance on "Foo" from touching the class itself.
    if (path->is_class()) return WBEM_E_INVALID_OBJECT_PATH;
    auto ns = namespace_of(*path);
    if (!ns) return ns.code();
    auto cls = repo().get_class(*ns, path->class_name());
    if (!cls) return cls.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : cls.code();
    auto dispatch = mService->dispatch();
    CallContext c{*ns, flags, ctx};
    if (dispatch && dispatch->serves_instances(c, **cls)) {
      auto bound = path->bound_to(**cls);
      if (!bound) return bound.code();
      // The provider's code is returned unchanged, including its answer for an instance that does
      // not exist.
      return dispatch->delete_instance(c, **cls, *bound);
    }
    if ((*cls)->is_dynamic()) return WBEM_E_PROVIDER_LOAD_FAILURE;
    return repo().delete_instance(*ns, *path).code();
  }

  HRESULT instance_enum(const std::u16string& cls, LONG flags, IWbemContext* ctx, std::vector<ObjectPtr>& out) {
    if (cls.empty()) return WBEM_E_INVALID_PARAMETER;
    if (flags & ~(LONG{WBEM_FLAG_SHALLOW} | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_DIRECT_READ |
                  WBEM_FLAG_USE_AMENDED_QUALIFIERS))
      return WBEM_E_INVALID_PARAMETER;
    RepositoryRows rows(mService, mNamespace, call(flags, ctx));
    // Instances of subclasses are included unless SHALLOW is set. The choice between provider and
    // repository is left to RepositoryRows, which is why this helper has no dispatch check of its
    // own.
    return rows.collect(cls, (flags & WBEM_FLAG_SHALLOW) == 0, out);
  }

  // What a refused query tells an asynchronous caller beside its code, as WMI does: an
  // __ExtendedStatus with what went wrong and where (Description, with the position of the
  // offending token), the call (Operation) and, when a name was not found, that name
  // (ParameterInfo: "Class" for an unknown class, "Class.Property" for a property the class
  // lacks; empty otherwise). Null when the namespace has no such class: the code alone.
  ObjectPtr query_status(const wql::QueryError& error) {
    auto cls = repo().get_class(mNamespace, u"__ExtendedStatus");
    if (!cls.ok()) return nullptr;
    Object status = Object::MakeInstance(*cls);
    // For errors in the query text, describe is used in place of the bare message; a failure such
    // as unreadable instances has no offending token to point at.
    const std::string description = error.input_invalid() ? error.describe() : error.message;
    // A property Foo that was looked up in Win32_Service gives "Win32_Service.Foo"; an unknown
    // class NoSuch gives just "NoSuch". The property case is tested first because looked_up_in is
    // filled only when a name was sought inside a class.
    const std::u16string parameter = !error.looked_up_in.empty()        ? error.looked_up_in + u"." + error.token
                                     : error.code == WBEM_E_INVALID_CLASS ? error.token
                                                                          : std::u16string();
    // The first put that fails stops the chain and the whole object is dropped, so a client never
    // sees a half filled status. The cast keeps the bits of the negative HRESULT:
    // WBEM_E_INVALID_CLASS, 0x80041010, is stored as 2147749904.
    const bool filled = status.put(u"StatusCode", Value::Unsigned(static_cast<uint32_t>(error.code))).ok() &&
                        status.put(u"Description", Value::String(FromUtf8(description))).ok() &&
                        status.put(u"Operation", Value::String(u"ExecQuery")).ok() &&
                        status.put(u"ParameterInfo", Value::String(parameter)).ok() &&
                        status.put(u"ProviderName", Value::String(u"WinMgmt")).ok();
    return filled ? Share(std::move(status)) : nullptr;
  }

  // The query's plan: the one made before while the namespace's classes are unchanged, or a
  // new one (kept when the classes did not change while it was made).
  wql::QueryResult<QueryPlans::PlanPtr> plan_of(const std::u16string& text, LONG flags, RepositoryRows& rows) {
    QueryPlans& plans = mService->query_plans();
    // Read before any planning, so that it can be compared with the version afterwards. If it
    // cannot be read, the query is still planned and run, but no kept plan is looked up or stored.
    auto version = repo().classes_version(mNamespace);
    if (version)
      if (auto plan = plans.find(mNamespace, text, flags, *version)) return plan;
    auto parsed = wql::parse(text);
    if (!parsed.ok()) return parsed.error();
    auto planned = wql::plan_query(*parsed, rows.schema());
    if (!planned.ok()) return planned.error();
    // With a version, rows.keep bundles the plan with what the rows hold for it, for later calls
    // to reuse; without one, the plan is wrapped alone because it serves this call only.
    auto plan = std::make_shared<const KeptPlan>(version ? rows.keep(std::move(*planned))
                                                         : KeptPlan{std::move(*planned), {}});
    if (version) {
      auto after = repo().classes_version(mNamespace);
      // If the version was 7 before planning and is 8 now, the plan may rest on a mixture of old
      // and new classes. It is still returned for this call but not stored, since under version 7
      // it could mislead later queries.
      if (after && *after == *version) plans.keep(mNamespace, text, flags, *version, plan);
    }
    return plan;
  }

  wql::QueryResult<std::vector<ObjectPtr>> exec_query(const std::u16string& language, const std::u16string& text,
                                                      LONG flags, IWbemContext* ctx) {
    using wql::QueryError;
    if (!EqualsNoCase(language, u"WQL"))
      return QueryError{WBEM_E_INVALID_QUERY_TYPE, 0, language, "the query language is not WQL"};
    if (text.empty()) return QueryError{WBEM_E_INVALID_PARAMETER, 0, {}, "the query is empty"};
    RepositoryRows rows(mService, mNamespace, call(flags, ctx));
    auto found = plan_of(text, flags, rows);
    if (!found.ok()) return found.error();
    // Both references point into the plan that found owns. That shared pointer keeps them valid
    // until the function returns, even if the plan store lets go of the plan meanwhile.
    const KeptPlan& kept = **found;
    const wql::Plan& plan = kept.plan;
    // The plan may have been made with the rows of an earlier call, so this call's rows must be
    // given what was kept with it before execute reads from them.
    rows.use(kept);
    std::vector<ObjectPtr> out;
    // The row callback can answer only true or false, so a projection error is carried out of it
    // in this variable.
    Error failure{WBEM_S_NO_ERROR, {}};
    const HRESULT hr = wql::execute(plan, rows, [&](const wql::ValueSource& row) {
      // The cast is unchecked and relies on RepositoryRows supplying ObjectRow values; a different
      // kind of row source here would break it.
      const ObjectPtr& o = static_cast<const wql::ObjectRow&>(row).object();
      // Without a list of selected properties the shared object goes out as it is, with no copy.
      // Class objects are not projected either, as Project works on the property values of an
      // instance.
      if (plan.selected.empty() || o->is_class()) {
        out.push_back(o);
        return true;
      }
      auto projected = Project(*o, plan.selected);
      if (!projected) {
        failure = projected.error();
        // Returning false stops the execution, so no further rows are read after the first error.
        return false;
      }
      out.push_back(std::move(*projected));
      return true;
    });
    if (FAILED(hr)) return QueryError{hr, 0, {}, "the query's instances could not be read"};
    // Checked separately from hr, because a run that the callback stopped is not itself a failed
    // read. Rows collected before the error are discarded.
    if (FAILED(failure.code)) return QueryError{failure.code, 0, {}, failure.message};
    return out;
  }

  // An instance with only the selected properties and its keys (so it keeps its path); the
  // others are NULL, as WMI leaves what a query did not ask for.
  static Result<ObjectPtr> Project(const Object& o, const std::vector<std::u16string>& selected) {
    // Works on a copy, since the source object may be shared with the repository or other results.
    Object copy = o;
    const ClassDef& cls = o.cls();
    for (size_t i = 0; i < cls.properties().size(); ++i) {
      const PropertyDef& p = cls.properties()[i];
      // Keys stay even when not selected. For a class with key Name and properties State and
      // StartMode, selecting State keeps Name and State and sets StartMode to NULL.
      if (p.key) continue;
      bool wanted = false;
      // Names compare without regard to case, as WQL does. A selected name that matches no
      // property of this object has no effect here.
      for (const std::u16string& s : selected) wanted = wanted || EqualsNoCase(s, p.name);
      // The index is the property's position in the class definition, which the copy shares with
      // the original.
      if (!wanted) WBEM_RETURN_IF_ERROR(copy.put(i, Value::Null()));
    }
    return Share(std::move(copy));
  }

  std::shared_ptr<Service> mService;
  std::u16string mNamespace;
};

}  // namespace

// Takes the namespace name as given and does not look it up. Service::connect is the place that
// checks it, so a caller coming here directly must pass a name that exists.
HRESULT MakeServices(std::shared_ptr<Service> service, std::u16string ns, IWbemServices** out) {
  if (!out || !service) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<Services>(std::move(service), std::move(ns)).detach();
    return WBEM_S_NO_ERROR;
  });
}

}  // namespace wbem
