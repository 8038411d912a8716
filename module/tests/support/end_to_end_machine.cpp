/*
 * Builds a WMI service with a single disk inside the test process and drives it one reading at a
 * time. The constructor registers the module, starts the service, compiles the MOF files, adds the
 * disk provider, subscribes and polls once; it stops at the first failing step and leaves a text
 * in mError. Reading changes the value TestDisks reports and polls again, and NextIndication takes
 * what reached the notification enumerator. Both need a machine built without an error, since a
 * stopped constructor leaves later parts of State null.
 */
#include "module/tests/support/end_to_end_machine.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>

#include <utf.h>

#include "module/tests/support/module_file.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/providers/service_bridge.h"

namespace moduletest {

namespace {

bool ReadSource(const std::string& relative, std::string& text) {
  std::ifstream file(SourcePath(relative));
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Reading through buffer iterators does not set the stream's failure state, so false means that
  // the file could not be opened. A file that opens but is empty still counts as read.
  return static_cast<bool>(file) || !text.empty();
}

// The deployment's root\QXQ with the host-served classes as plain static classes.
std::string MakeStatic(std::string mof) {
  // The association form is handled separately because its Association qualifier must stay:
  // [Association, dynamic, provider("QXHostSystem")] becomes [Association], while the plain form
  // disappears altogether.
  mof = std::regex_replace(mof, std::regex(R"(\[Association, dynamic, provider\("QXHostSystem"\)\])"), "[Association]");
  return std::regex_replace(mof, std::regex(R"(\[dynamic, provider\("QXHostSystem"\)\])"), "");
}

// Win32_PerfFormattedData_PerfDisk_LogicalDisk with one disk, C:.
class TestDisks : public wbem::providers::InstanceProvider {
 public:
  explicit TestDisks(wbem::ClassPtr cls) : mClass(std::move(cls)) {}
  // Builds a new instance on every call, so a poll sees the value set last. With only one disk to
  // deliver, the answer of the callback is not needed.
  HRESULT enumerate(const wbem::CallContext&, const wbem::ClassDef&,
                    const std::function<bool(wbem::ObjectPtr)>& each) override {
    wbem::Object disk = wbem::Object::MakeInstance(mClass);
    if (!disk.put(u"Name", wbem::Value::String(u"C:")).ok()) return WBEM_E_FAILED;
    if (!disk.put(u"PercentFreeSpace", wbem::Value::Unsigned(FreePercent())).ok()) return WBEM_E_FAILED;
    each(wbem::Share(std::move(disk)));
    return WBEM_S_NO_ERROR;
  }
  void SetUsedPercent(unsigned used) {
    std::lock_guard<std::mutex> hold(mLock);
    // The disk class reports free space, so 85 percent used is stored as 15. The argument must lie
    // between 0 and 100, because the subtraction is unsigned.
    mFree = 100 - used;
  }

 private:
  unsigned FreePercent() {
    std::lock_guard<std::mutex> hold(mLock);
    return mFree;
  }
  wbem::ClassPtr mClass;
  std::mutex mLock;
  unsigned mFree = 100;
};

}  // namespace

// Fields are filled in the order of the constructor's steps, so those after a failed step stay
// null and the destructor must cope with that.
struct CEndToEndMachine::State {
  bool comInitialized = false;
  std::unique_ptr<wbem::ScopedService> service;
  std::shared_ptr<wbem::providers::ProviderHost> host;
  std::shared_ptr<TestDisks> disks;
  com_ptr<IEnumWbemClassObject> indications;
};

CEndToEndMachine::CEndToEndMachine() : mState(std::make_unique<State>()) {
  State& s = *mState;
  // S_FALSE, given when COM was already initialized on this thread, also counts as success and
  // likewise needs its CoUninitialize.
  s.comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    CLoadedModule module;  // registered, then unloaded: the service loads it by itself
    if (module.Register() != S_OK) {
      mError = "DllRegisterServer failed";
      return;
    }
  }
  auto started = wbem::ScopedService::Start();
  if (!started) {
    mError = "the service did not start: " + started.error().message;
    return;
  }
  s.service = std::move(*started);
  s.host = wbem::providers::InstallProviderHost(s.service->service());

  // The files are compiled in this order, beginning with the namespaces. The flag marks the one
  // whose text goes through MakeStatic first.
  const std::pair<const char*, bool> files[] = {{"host/deploy/10-namespaces.mof", false},
                                                {"host/deploy/30-qxq.mof", true},
                                                {"host/deploy/40-thresholds.mof", false},
                                                {"module/tests/testdata/end_to_end_cimv2.mof", false}};
  for (const auto& [file, makeStatic] : files) {
    std::string text;
    if (!ReadSource(file, text)) {
      mError = std::string("cannot read ") + file;
      return;
    }
    wbem::MofLoadResult loaded = wbem::CompileMofText(platform::ToUtf16(makeStatic ? MakeStatic(text) : text), file,
                                                      s.service->service().repository());
    if (!loaded.ok()) {
      mError = loaded.errors.front().text();
      return;
    }
  }
  // The class comes from the compiled MOF, so the disk provider can be made only after the loop
  // above.
  auto cls = s.service->service().repository().get_class(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk");
  if (!cls) {
    mError = "no disk class";
    return;
  }
  s.disks = std::make_shared<TestDisks>(*cls);
  s.host->register_instance_provider(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk", s.disks);

  // The subscriber first: the event provider must exist before readings are evaluated.
  com_ptr<IWbemServices> qxq;
  if (s.service->service().connect(u"root\\QXQ", qxq.put()) != S_OK) {
    mError = "cannot connect to root\\QXQ";
    return;
  }
  unique_bstr wql(SysAllocString(u"WQL"));
  unique_bstr query(SysAllocString(u"SELECT * FROM QX_DiskThresholdIndication"));
  // The call returns an enumerator at once, and indications are later collected from it with Next.
  const HRESULT hr = qxq->ExecNotificationQuery(
      wql.get(), query.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, s.indications.put());
  if (hr != WBEM_S_NO_ERROR) {
    mError = "the notification query failed";
    return;
  }
  if (auto started = s.host->start_permanent_subscriptions(); !started.ok()) {
    mError = started.error().message;
    return;
  }
  if (!s.host->problems().empty()) {
    mError = s.host->problems().front();
    return;
  }
  s.host->poller().poll_now();  // the baseline: 0 % used
}

CEndToEndMachine::~CEndToEndMachine() {
  State& s = *mState;
  // The enumerator is released while the service still exists. The service is then detached from
  // its dispatcher before the host goes, and the host goes before the service it was installed on.
  s.indications = nullptr;
  if (s.service) s.service->service().set_dispatch(nullptr);
  s.host.reset();
  s.service.reset();
  // Unloads the libraries that now report they can go. It has to run after the host and the
  // service have let go of their objects, and before COM is closed.
  CoFreeUnusedLibraries();
  if (s.comInitialized) CoUninitialize();
}

void CEndToEndMachine::Reading(unsigned used) {
  // The value must be set before the poll, which fetches it through enumerate.
  mState->disks->SetUsedPercent(used);
  mState->host->poller().poll_now();
  mState->host->hub().flush();
}

com_ptr<IWbemClassObject> CEndToEndMachine::NextIndication() {
  IWbemClassObject* objects[1] = {};
  ULONG returned = 0;
  const HRESULT hr = mState->indications->Next(30000, 1, objects, &returned);
  com_ptr<IWbemClassObject> object;
  // Next reports a timeout after 30 seconds with a success code, so the returned count has to be
  // checked as well. The reference it hands over is attached without adding another.
  if (SUCCEEDED(hr) && returned == 1) object.attach(objects[0]);
  return object;
}

// Turns a property into text so that tests can compare strings, whether a number arrives as a
// 32-bit integer or, as WMI does for 64-bit ones, as a string. A missing property, a null and an
// unexpected type each give a distinct text.
std::string PropertyText(IWbemClassObject* object, const char16_t* name) {
  unique_variant value;
  if (FAILED(object->Get(name, 0, value.put(), nullptr, nullptr))) return "<missing>";
  if (value->vt == VT_NULL) return "NULL";
  if (value->vt == VT_BSTR) return platform::ToUtf8(std::u16string(value->bstrVal, SysStringLen(value->bstrVal)));
  if (value->vt == VT_I4) return std::to_string(value->lVal);
  return "<vt " + std::to_string(value->vt) + ">";
}

}  // namespace moduletest
