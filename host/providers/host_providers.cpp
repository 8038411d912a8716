/*
 * Implements in-process WMI providers and the COM plumbing that hands them out. A factory built
 * around a callback makes provider objects. An instance provider keeps the namespace given to
 * Initialize, has its source build a class's objects and pushes them into the caller's sink. An
 * event provider instead passes its namespace and sink to a shared EventChannel, from which a
 * publisher fetches them on its own thread. Initialize has to come first: without a namespace an
 * instance request ends in WBEM_E_CRITICAL_ERROR.
 */
#include "providers/host_providers.h"

#include <chrono>
#include <cstring>

#include <objbase.h>
#include <utf.h>
#include <wbemprov.h>

#include "com_support.h"
#include "providers/provider_services.h"

namespace host {

const CLSID kHostDisksClsid = {0xDC1677CF, 0x76D0, 0x4F78, {0x88, 0xD6, 0x97, 0x76, 0xA9, 0x42, 0xB3, 0x7E}};
const CLSID kHostDiskEventsClsid = {0x96D58E9D, 0x1C7F, 0x4636, {0x8D, 0xBB, 0x5A, 0x68, 0x9C, 0x15, 0x21, 0x6B}};
const CLSID kHostSystemClsid = {0x483456CB, 0x3A39, 0x4F3A, {0x97, 0x4C, 0xBA, 0x8E, 0xEB, 0x13, 0xAF, 0xEE}};

// The latest sink to attach replaces an earlier one. Both pointers change under one lock, so
// Current cannot pair one provider's namespace with another's sink; waiters are woken after the
// lock is released, so they don't wake just to block on it.
void EventChannel::Attach(IWbemServices* ns, IWbemObjectSink* sink) {
  {
    std::lock_guard lock(mutex_);
    ns_ = ns;
    sink_ = sink;
  }
  attached_.notify_all();
}

// Clears the channel only while `sink` is still the attached one: if A attaches, then B, the later
// destruction of A leaves B's sink in place.
void EventChannel::Detach(IWbemObjectSink* sink) {
  std::lock_guard lock(mutex_);
  if (sink_.get() == sink) {
    sink_ = nullptr;
    ns_ = nullptr;
  }
}

// The predicate is tested before waiting, so an earlier Attach returns at once and a spurious
// wakeup doesn't end the wait. The provider may detach again before the caller acts, so the result
// of Current still has to be checked.
bool EventChannel::WaitAttached(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return attached_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sink_.get() != nullptr; });
}

bool EventChannel::Current(com_ptr<IWbemServices>& ns, com_ptr<IWbemObjectSink>& sink) {
  std::lock_guard lock(mutex_);
  ns = ns_;
  sink = sink_;
  return sink.get() != nullptr;
}

// A zero cookie means Register was not called or failed, so there is nothing to revoke.
ClassRegistration::~ClassRegistration() {
  if (cookie_ != 0) CoRevokeClassObject(cookie_);
}

HRESULT ClassRegistration::Register(REFCLSID clsid, IUnknown* classObject) {
  return CoRegisterClassObject(clsid, classObject, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
}

namespace {

// Takes the length from the BSTR itself, so embedded nulls survive; a null BSTR gives an empty
// string.
std::string ToUtf8(const BSTR text) {
  return text ? platform::ToUtf8(std::u16string_view(text, SysStringLen(text))) : std::string();
}

// The class named by an object path ("Class.Key=..." or "\\server\ns:Class.Key=...").
std::string ClassOfPath(const std::string& path) {
  const size_t colon = path.find(':');
  std::string rel = colon == std::string::npos ? path : path.substr(colon + 1);
  // Stopping at '=' as well as '.' handles singleton paths: both Foo.Id=1 and Foo=@ give Foo.
  const size_t dot = rel.find_first_of(".=");
  return dot == std::string::npos ? rel : rel.substr(0, dot);
}

std::string RelativePath(const std::string& path) {
  const size_t colon = path.find(':');
  return colon == std::string::npos ? path : path.substr(colon + 1);
}

class InstanceProvider final : public RefCounted, public IWbemProviderInit, public ProviderServices {
 public:
  explicit InstanceProvider(InstanceSource source) : source_(std::move(source)) {}

  QX_HOST_IUNKNOWN(IWbemProviderInit, IWbemServices)

  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext*,
                                       IWbemProviderInitSink* initSink) override {
    if (ns == nullptr || initSink == nullptr) return WBEM_E_INVALID_PARAMETER;
    {
      std::lock_guard lock(mutex_);
      ns_ = ns;
    }
    initSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR className, LONG, IWbemContext*,
                                                    IWbemObjectSink* sink) override {
    if (className == nullptr || sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      ObjectList objects;
      const HRESULT hr = Build(ToUtf8(className), objects);
      return Deliver(sink, hr, objects);
    });
  }

  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR path, LONG, IWbemContext*, IWbemObjectSink* sink) override {
    if (path == nullptr || sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      const std::string wanted = RelativePath(ToUtf8(path));
      ObjectList all;
      HRESULT hr = Build(ClassOfPath(wanted), all);
      ObjectList found;
      for (auto& object : all) {
        // Finds the object by building the whole class and comparing paths as exact text, so a key
        // written with other case or quoting does not match.
        if (GetString(object.get(), u"__RELPATH") == wanted) found.push_back(object);
      }
      // A failure from the source is passed on as it is; only a successful build without a match
      // becomes "not found".
      if (SUCCEEDED(hr) && found.empty()) hr = WBEM_E_NOT_FOUND;
      return Deliver(sink, hr, found);
    });
  }

 private:
  HRESULT Build(const std::string& className, ObjectList& out) {
    com_ptr<IWbemServices> ns;
    {
      // Takes its own reference under the lock and calls the source after releasing it, so a slow
      // build doesn't hold up other requests.
      std::lock_guard lock(mutex_);
      ns = ns_;
    }
    if (!ns) return WBEM_E_CRITICAL_ERROR;
    return source_(ns.get(), className, out);
  }

  // The outcome of the build travels through SetStatus, also on failure, while the method itself
  // returns success. `raw` only borrows the pointers; `objects` keeps them alive during Indicate.
  static HRESULT Deliver(IWbemObjectSink* sink, HRESULT hr, ObjectList& objects) {
    if (SUCCEEDED(hr) && !objects.empty()) {
      std::vector<IWbemClassObject*> raw;
      for (auto& object : objects) raw.push_back(object.get());
      sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

  InstanceSource source_;
  std::mutex mutex_;
  com_ptr<IWbemServices> ns_;
};

class EventProvider final : public RefCounted, public IWbemProviderInit, public IWbemEventProvider {
 public:
  explicit EventProvider(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~EventProvider() override {
    if (sink_) channel_->Detach(sink_.get());
  }

  QX_HOST_IUNKNOWN(IWbemProviderInit, IWbemEventProvider)

  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext*,
                                       IWbemProviderInitSink* initSink) override {
    if (ns == nullptr || initSink == nullptr) return WBEM_E_INVALID_PARAMETER;
    ns_ = ns;
    initSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ProvideEvents(IWbemObjectSink* sink, LONG) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    // Kept so that the destructor can tell the channel which sink to detach.
    sink_ = sink;
    channel_->Attach(ns_.get(), sink);
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<EventChannel> channel_;
  com_ptr<IWbemServices> ns_;
  com_ptr<IWbemObjectSink> sink_;
};

template <class Make>
class ProviderFactory final : public RefCounted, public IClassFactory {
 public:
  explicit ProviderFactory(Make make) : make_(std::move(make)) {}

  QX_HOST_IUNKNOWN(IClassFactory)

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return platform::ComBarrier([&] {
      IUnknown* object = make_();
      const HRESULT hr = object->QueryInterface(riid, ppv);
      // Drops the reference the object was created with. After a successful QueryInterface the
      // caller holds the remaining one; after a failed one this destroys the object.
      object->Release();
      return hr;
    });
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Make make_;
};

template <class Make>
com_ptr<IClassFactory> MakeFactory(Make make) {
  com_ptr<IClassFactory> factory;
  // attach takes over the reference a new object starts with; adding another would leak the
  // factory.
  factory.attach(new ProviderFactory<Make>(std::move(make)));
  return factory;
}

}  // namespace

com_ptr<IClassFactory> MakeInstanceProviderFactory(InstanceSource source) {
  return MakeFactory([source = std::move(source)]() -> IUnknown* {
    // The provider derives from two COM interfaces, so a direct conversion to IUnknown would be
    // ambiguous; the cast picks one path.
    return static_cast<IWbemProviderInit*>(new InstanceProvider(source));
  });
}

com_ptr<IClassFactory> MakeEventProviderFactory(std::shared_ptr<EventChannel> channel) {
  return MakeFactory([channel = std::move(channel)]() -> IUnknown* {
    return static_cast<IWbemProviderInit*>(new EventProvider(channel));
  });
}

}  // namespace host
