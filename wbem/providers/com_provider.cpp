// A provider may report its initialisation after Initialize has returned; loading waits for
// that status a bounded time, and only WBEM_S_INITIALIZED makes the provider usable.
#include "wbem/providers/com_provider.h"

#include <comobject.h>
#include <objbase.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "wbem/object/names.h"
#include "wbem/path/object_path.h"

namespace wbem::providers {
namespace {

// Receives the provider's initialisation status, possibly after Initialize has returned.
class InitSink final : public ComObject<IWbemProviderInitSink> {
 public:
  // May run inside Initialize on the loading thread, or later on another one. LoadProvider does
  // not hold this lock while it calls Initialize, so both work.
  HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG) override {
    std::lock_guard lock(mMutex);
    if (!mStatus) {  // the first report counts
      mStatus = status;
      mReported.notify_all();
    }
    return WBEM_S_NO_ERROR;
  }
  std::optional<LONG> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mMutex);
    // The result of wait_for is not needed: mStatus itself is still empty after a timeout. A
    // status that arrived before the wait began is returned without blocking.
    mReported.wait_for(lock, limit, [&] { return mStatus.has_value(); });
    return mStatus;
  }

 private:
  virtual ~InitSink() = default;
  std::mutex mMutex;
  std::condition_variable mReported;
  std::optional<LONG> mStatus;
};

// A missing property, a null and a value of another type all come back as an empty string; callers
// cannot tell them apart.
std::u16string StringProperty(const Object& o, std::u16string_view name) {
  const Value* v = o.find_value(name);
  return v && v->as_string() ? *v->as_string() : std::u16string();
}

// Elements that are not strings are skipped, so the result can be shorter than the stored array:
// two strings and a number give two entries. A missing or non-array property gives an empty list.
std::vector<std::u16string> StringArray(const Object& o, std::u16string_view name) {
  std::vector<std::u16string> out;
  const Value* v = o.find_value(name);
  if (!v || !v->as_array()) return out;
  for (const Value& item : *v->as_array())
    if (item.as_string()) out.push_back(*item.as_string());
  return out;
}

}  // namespace

// Parses the reference, looks the instance up in the repository and turns its CLSID text into a
// binary CLSID. The lookup is made in `ns` whatever namespace the reference itself names, and the
// three ways to fail have different error codes.
Result<std::pair<std::u16string, CLSID>> ResolveProvider(Repository& repo, std::u16string_view ns,
                                                         std::u16string_view providerRef) {
  auto path = ObjectPath::parse(providerRef);
  if (!path.ok()) return MakeError(WBEM_E_INVALID_OBJECT_PATH, "bad Provider reference '" + ToUtf8(providerRef) + "'");
  // Server and namespace are cleared on a copy, leaving the class and key part, since get_instance
  // receives the namespace separately.
  ObjectPath local = *path;
  local.set_server({});
  local.set_namespace({});
  auto provider = repo.get_instance(ns, local);
  if (!provider.ok()) return MakeError(WBEM_E_NOT_FOUND, "no provider " + ToUtf8(providerRef));
  std::u16string name = StringProperty(**provider, u"Name");
  std::u16string clsidText = StringProperty(**provider, u"CLSID");
  CLSID clsid{};
  if (FAILED(CLSIDFromString(clsidText.c_str(), &clsid)))
    return MakeError(WBEM_E_INVALID_PARAMETER, "provider " + ToUtf8(name) + " has no valid CLSID ('" + ToUtf8(clsidText) + "')");
  return std::make_pair(std::move(name), clsid);
}

// Gives what could be read instead of failing as a whole. When the registrations themselves cannot
// be read, the list is empty and the reason goes to `problems`, so a caller that passes no
// `problems` sees the same as for a namespace without registrations.
std::vector<EventProviderRegistration> ReadEventProviderRegistrations(Repository& repo, std::u16string_view ns,
                                                                      std::vector<std::string>* problems) {
  std::vector<EventProviderRegistration> out;
  auto note = [&](std::string text) {
    // `problems` is optional; without it the text is dropped.
    if (problems) problems->push_back(std::move(text));
  };
  auto regs = repo.instances(ns, u"__EventProviderRegistration", true);
  if (!regs.ok()) {
    note(regs.error().message);
    return out;
  }
  for (const ObjectPtr& reg : *regs) {
    auto provider = ResolveProvider(repo, ns, StringProperty(*reg, u"Provider"));
    if (!provider.ok()) {
      note("event provider registration: " + provider.error().message);
      // One bad registration costs just itself; the ones after it are still read.
      continue;
    }
    out.push_back({provider->first, provider->second, StringArray(*reg, u"EventQueryList")});
  }
  return out;
}

// Works like ReadEventProviderRegistrations, with the names of the consumer classes in place of
// the event queries: unresolvable entries are noted and left out, and an empty list may also mean
// that the read failed.
std::vector<ConsumerProviderRegistration> ReadConsumerProviderRegistrations(Repository& repo, std::u16string_view ns,
                                                                            std::vector<std::string>* problems) {
  std::vector<ConsumerProviderRegistration> out;
  auto regs = repo.instances(ns, u"__EventConsumerProviderRegistration", true);
  if (!regs.ok()) {
    if (problems) problems->push_back(regs.error().message);
    return out;
  }
  for (const ObjectPtr& reg : *regs) {
    auto provider = ResolveProvider(repo, ns, StringProperty(*reg, u"Provider"));
    if (!provider.ok()) {
      if (problems) problems->push_back("consumer provider registration: " + provider.error().message);
      continue;
    }
    out.push_back({provider->first, provider->second, StringArray(*reg, u"ConsumerClassNames")});
  }
  return out;
}

// Creates the object, calls Initialize and then waits for the reported status, in that order; the
// first step that fails decides the error. Dropping `init` on an error path releases the reference
// taken here.
Result<com_ptr<IWbemProviderInit>> LoadProvider(const CLSID& clsid, std::u16string_view ns, IWbemServices* services,
                                                std::chrono::milliseconds initWait) {
  com_ptr<IWbemProviderInit> init;
  // In-process means that the provider's code runs on this thread during Initialize. `initWait`
  // does not cover that time; it limits the wait for the status afterwards.
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit, init.put_void());
  if (FAILED(hr)) return MakeError(hr, "the provider's class could not be created");
  // Reference-counted, so a provider that kept the sink can still report after the wait has ended
  // and this function has returned.
  com_ptr<InitSink> sink;
  sink = MakeComObject<InitSink>();
  // Initialize takes a writable, null-terminated string and `ns` is a read-only view that need not
  // be terminated, hence the copy.
  std::u16string nsText(ns);
  hr = init->Initialize(nullptr, 0, reinterpret_cast<LPWSTR>(nsText.data()), nullptr, services, nullptr, sink.get());
  // A failed Initialize is final: the status is not waited for, even if the provider also reported
  // one to the sink.
  if (FAILED(hr)) return MakeError(hr, "the provider's Initialize failed");
  auto status = sink->wait(initWait);
  // An empty status means that the time ran out, as opposed to a failure that the provider
  // reported itself, which keeps its own code below.
  if (!status) return MakeError(WBEM_E_PROVIDER_LOAD_FAILURE, "the provider reported no initialisation status");
  if (FAILED(*status)) return MakeError(*status, "the provider reported a failed initialisation");
  return init;
}

}  // namespace wbem::providers
