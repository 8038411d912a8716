// The whole system through the WMI service stand-in, with no fakes: the module registered with
// DllRegisterServer and loaded by the service through HKCR\CLSID, its consumer provider fed by
// a permanent subscription to a polled disk class whose PercentFreeSpace the test sets, its
// event provider activated by a temporary subscriber of QX_DiskThresholdIndication. The
// deployment's own root\QXQ classes and metadata rows are used (with the machine's classes
// made static, as no host provider serves them here).
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include <holders.h>
#include <utf.h>

#include "module/tests/support/module_file.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/providers/service_bridge.h"

namespace {

using moduletest::CLoadedModule;

std::string ReadSource(const std::string& relative) {
  const char* source = std::getenv("QX_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/" + relative);
  EXPECT_TRUE(file) << relative;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The deployment's root\QXQ with the host-served classes as plain static classes.
std::string StaticQxqMof() {
  std::string mof = ReadSource("host/deploy/30-qxq.mof");
  mof = std::regex_replace(mof, std::regex(R"(\[Association, dynamic, provider\("QXHostSystem"\)\])"), "[Association]");
  return std::regex_replace(mof, std::regex(R"(\[dynamic, provider\("QXHostSystem"\)\])"), "");
}

// Win32_PerfFormattedData_PerfDisk_LogicalDisk with one disk, C:, whose free space the test sets.
class TestDisks : public wbem::providers::InstanceProvider {
 public:
  explicit TestDisks(wbem::ClassPtr cls) : mClass(std::move(cls)) {}
  HRESULT enumerate(const wbem::CallContext&, const wbem::ClassDef&,
                    const std::function<bool(wbem::ObjectPtr)>& each) override {
    wbem::Object disk = wbem::Object::MakeInstance(mClass);
    EXPECT_TRUE(disk.put(u"Name", wbem::Value::String(u"C:")).ok());
    EXPECT_TRUE(disk.put(u"PercentFreeSpace", wbem::Value::Unsigned(FreePercent())).ok());
    each(wbem::Share(std::move(disk)));
    return WBEM_S_NO_ERROR;
  }
  void SetUsedPercent(uint32_t used) {
    std::lock_guard<std::mutex> hold(mLock);
    mFree = 100 - used;
  }

 private:
  uint32_t FreePercent() {
    std::lock_guard<std::mutex> hold(mLock);
    return mFree;
  }
  wbem::ClassPtr mClass;
  std::mutex mLock;
  uint32_t mFree = 100;
};

std::string Text(IWbemClassObject* object, const char16_t* name) {
  unique_variant value;
  if (FAILED(object->Get(name, 0, value.put(), nullptr, nullptr))) return "<missing>";
  if (value->vt == VT_NULL) return "NULL";
  if (value->vt == VT_BSTR) return platform::ToUtf8(std::u16string(value->bstrVal, SysStringLen(value->bstrVal)));
  if (value->vt == VT_I4) return std::to_string(value->lVal);
  return "<vt " + std::to_string(value->vt) + ">";
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
      CLoadedModule module;  // registered, then unloaded: the service loads it by itself
      ASSERT_EQ(module.Register(), S_OK);
    }
    auto started = wbem::ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    service = std::move(*started);
    host = wbem::providers::InstallProviderHost(service->service());
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"10-namespaces.mof", ReadSource("host/deploy/10-namespaces.mof")},
             {"30-qxq.mof", StaticQxqMof()},
             {"40-thresholds.mof", ReadSource("host/deploy/40-thresholds.mof")},
             {"end_to_end_cimv2.mof", ReadSource("module/tests/testdata/end_to_end_cimv2.mof")}}) {
      wbem::MofLoadResult loaded = wbem::CompileMofText(platform::ToUtf16(text), name, service->service().repository());
      ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    }
    auto cls = service->service().repository().get_class(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk");
    ASSERT_TRUE(cls);
    disks = std::make_shared<TestDisks>(*cls);
    host->register_instance_provider(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk", disks);
  }

  void TearDown() override {
    indications = nullptr;
    if (service) service->service().set_dispatch(nullptr);
    host.reset();
    service.reset();
    CoFreeUnusedLibraries();
    CoUninitialize();
  }

  // The temporary subscriber: activates the module's event provider.
  void Subscribe() {
    com_ptr<IWbemServices> qxq;
    ASSERT_EQ(service->service().connect(u"root\\QXQ", qxq.put()), S_OK);
    unique_bstr wql(SysAllocString(u"WQL"));
    unique_bstr query(SysAllocString(u"SELECT * FROM QX_DiskThresholdIndication"));
    ASSERT_EQ(qxq->ExecNotificationQuery(wql.get(), query.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                         nullptr, indications.put()),
              WBEM_S_NO_ERROR);
  }

  void Reading(uint32_t used) {
    disks->SetUsedPercent(used);
    host->poller().poll_now();
    host->hub().flush();
  }

  com_ptr<IWbemClassObject> NextIndication() {
    IWbemClassObject* objects[1] = {};
    ULONG returned = 0;
    const HRESULT hr = indications->Next(30000, 1, objects, &returned);
    EXPECT_TRUE(SUCCEEDED(hr) && returned == 1) << "no indication within 30 s: " << std::hex << hr;
    com_ptr<IWbemClassObject> object;
    object.attach(returned == 1 ? objects[0] : nullptr);
    return object;
  }

  qxtesting::ScopedMachineRoot root;
  std::unique_ptr<wbem::ScopedService> service;
  std::shared_ptr<wbem::providers::ProviderHost> host;
  std::shared_ptr<TestDisks> disks;
  com_ptr<IEnumWbemClassObject> indications;
};

TEST_F(EndToEndTest, TheReadingSequenceGivesExactlyItsIndicationsInOrder) {
  Subscribe();
  host->start_permanent_subscriptions();
  ASSERT_TRUE(host->problems().empty()) << host->problems().front();

  host->poller().poll_now();  // the baseline: 0 % used
  for (uint32_t used : {50u, 85u, 86u, 91u, 93u, 89u, 87u, 80u, 79u, 77u, 81u}) Reading(used);
  Reading(95);  // a last critical crossing marks the end of the sequence's indications

  struct Expected {
    const char *eventId, *threshold, *observed, *severity, *description;
  };
  const char* warning = "The used space on disk C: has risen above its warning threshold.";
  const char* critical = "The used space on disk C: has risen above its critical threshold.";
  const Expected expected[] = {
      {"2", "80", "85", "3", warning}, {"1", "90", "91", "6", critical}, {"2", "80", "89", "3", warning},
      {"2", "80", "81", "3", warning}, {"1", "90", "95", "6", critical},
  };
  std::set<std::string> identifiers;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.observed);
    com_ptr<IWbemClassObject> indication = NextIndication();
    ASSERT_TRUE(indication);
    EXPECT_EQ(Text(indication.get(), u"__CLASS"), "QX_DiskThresholdIndication");
    EXPECT_EQ(Text(indication.get(), u"EventID"), e.eventId);
    EXPECT_EQ(Text(indication.get(), u"ThresholdValue"), e.threshold);
    EXPECT_EQ(Text(indication.get(), u"ObservedValue"), e.observed);
    EXPECT_EQ(Text(indication.get(), u"Description"), e.description);
    EXPECT_EQ(Text(indication.get(), u"PerceivedSeverity"), e.severity);
    EXPECT_EQ(Text(indication.get(), u"ProviderName"), "QX Disk Threshold");
    EXPECT_EQ(Text(indication.get(), u"AlertType"), "5");
    EXPECT_EQ(Text(indication.get(), u"ProbableCause"), "50");
    EXPECT_EQ(Text(indication.get(), u"SystemCreationClassName"), "QX_WinComputerSystem");
    EXPECT_EQ(Text(indication.get(), u"IndicationTime").size(), 25u);
    const std::string identifier = Text(indication.get(), u"IndicationIdentifier");
    EXPECT_EQ(identifier.size(), 38u);
    EXPECT_TRUE(identifiers.insert(identifier).second) << "each indication has its own identifier";
    EXPECT_EQ(Text(indication.get(), u"Trending"), "NULL");
  }
}

}  // namespace
