// The real module file loaded with LoadLibraryW: its load and unload with their log entries,
// its exports, its class objects and the rule that says when it may be unloaded.
#include <thread>

#include <gtest/gtest.h>

#include "module/tests/support/module_file.h"
#include "monitor/event_consumer_provider.h"
#include "provider/indication_provider.h"
#include "testing/machine_root.h"
#include "wmi/tests/support/fake_objects.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace {

using moduletest::CLoadedModule;
using moduletest::LogEntry;

const LogEntry kLoaded = {"Information", "QXWmiDiskTEvt.DLL!CQXWmiDiskTEvtModule::CQXWmiDiskTEvtModule",
                          "DLL is loaded."};
const LogEntry kUnloaded = {"Information", "QXWmiDiskTEvt.DLL!CQXWmiDiskTEvtModule::~CQXWmiDiskTEvtModule",
                            "DLL is unloaded."};

// Members are built in order, so the machine root exists before COM starts and goes away after COM
// has ended. A module loaded in a test body is unloaded before either.
class ModuleLoadTest : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot root;
  wmitest::ScopedComInit com;
};

TEST_F(ModuleLoadTest, EachLoadAndUnloadWritesItsTwoEntriesAndReallyUnloads) {
  const std::string path = moduletest::ModuleFilePath();
  // The log is not cleared between rounds, so the expected list grows with it: one entry after the
  // first load, two after the first unload, six at the end of the third round.
  std::vector<LogEntry> expected;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    {
      // The inner block ends the module's life, so the checks after it see the state after
      // FreeLibrary, including the entry the module's destructor writes.
      CLoadedModule module;
      ASSERT_NE(module.get(), nullptr);
      EXPECT_TRUE(moduletest::IsMapped(path));
      expected.push_back(kLoaded);
      EXPECT_EQ(moduletest::ReadDiagnosticLog(), expected) << "the module object configures the log and logs first";
    }
    expected.push_back(kUnloaded);
    EXPECT_EQ(moduletest::ReadDiagnosticLog(), expected);
    EXPECT_FALSE(moduletest::IsMapped(path)) << "FreeLibrary unloads the file, so the next load starts afresh";
  }
}

TEST_F(ModuleLoadTest, ExportsItsEntryPointsAndResourcesOnly) {
  CLoadedModule module;
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllMain", "DllRegisterServer",
                           "DllUnregisterServer", "QxModuleResources"}) {
    EXPECT_NE(module.Export(name), nullptr) << name;
  }
  // These names are internal to the module. The lock counting in server_module.h relies on each
  // loaded module having its own g_pServerModule, which an exported symbol would put at risk.
  for (const char* name : {"g_Module", "g_QueueMutex", "g_hSensorEventAvail", "mCriticalThreshList", "g_Log",
                           "g_pServerModule", "FillAlertIndication"}) {
    EXPECT_EQ(module.Export(name), nullptr) << name;
  }
  WCHAR text[64] = {};
  // LoadStringW returns the number of characters without the terminator, and QXWmiDiskTEvt has 13.
  EXPECT_EQ(LoadStringW(module.get(), 100, text, 64), 13);
  EXPECT_EQ(std::u16string(text), u"QXWmiDiskTEvt");
  EXPECT_NE(FindResourceW(module.get(), MAKEINTRESOURCEW(101), TEXT("REGISTRY")), nullptr);
  EXPECT_NE(FindResourceW(module.get(), MAKEINTRESOURCEW(1), TEXT("TYPELIB")), nullptr);
}

TEST_F(ModuleLoadTest, ClassObjectsOfTheTwoClassesOnly) {
  CLoadedModule module;
  // The pointer starts as a non-null dummy, so finding null afterwards proves that the failing
  // call cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(module.GetClassObject(CLSID_WbemQuery, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(module.GetClassObject(CLSID_QXDiskTIndProv, IID_IClassFactory, nullptr), E_POINTER);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(module.GetClassObject(CLSID_QXDiskTIndProv, IID_IWbemServices, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  for (const CLSID* clsid : {&CLSID_QXDiskTIndProv, &CLSID_QXDiskTEventConsProv}) {
    com_ptr<IClassFactory> first, second;
    ASSERT_EQ(module.GetClassObject(*clsid, IID_IClassFactory, first.put_void()), S_OK);
    ASSERT_EQ(module.GetClassObject(*clsid, IID_IUnknown, second.put_void()), S_OK);
    // COM gives one object the same IUnknown pointer whichever interface it was reached through,
    // so equal pointers here mean that both requests returned the same factory.
    EXPECT_EQ(first.query<IUnknown>(), second.query<IUnknown>()) << "the factory is cached";

    com_ptr<IUnknown> outer = first.query<IUnknown>();
    com_ptr<IUnknown> object;
    // An aggregated object may only be asked for IUnknown. Asking for exactly that makes the outer
    // object the sole reason for the refusal.
    EXPECT_EQ(first->CreateInstance(outer.get(), IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(object);
  }
}

// Nothing in this test registers the module, so the object can be created through its factory but
// the lookup of its type library fails.
TEST_F(ModuleLoadTest, ClassInfoNeedsTheRegisteredTypeLibrary) {
  CLoadedModule module;
  com_ptr<IClassFactory> factory;
  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTIndProv, IID_IClassFactory, factory.put_void()), S_OK);
  com_ptr<IProvideClassInfo> info;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IProvideClassInfo, info.put_void()), S_OK);
  ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(info->GetClassInfo(&typeInfo), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(typeInfo, nullptr);
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
}

TEST_F(ModuleLoadTest, ThreadsAskingAtOnceGetOneFactory) {
  // The race is for the first request, when no factory is cached yet. Each round loads the module
  // afresh to get that state back.
  for (int round = 0; round < 20; ++round) {
    CLoadedModule module;
    IClassFactory* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
      // Each thread writes only its own slot, and the slots are read after all threads are joined,
      // so they need no lock.
      threads.emplace_back([&module, &slot] {
        module.GetClassObject(CLSID_QXDiskTEventConsProv, IID_IClassFactory, reinterpret_cast<void**>(&slot));
      });
    }
    for (auto& t : threads) t.join();
    for (IClassFactory* factory : seen) {
      // Only the pointer values are compared, so it does not matter that seen[0] has already been
      // released by the second pass. Each successful request gave its own reference, and all of
      // them must go back before the module is unloaded.
      EXPECT_EQ(factory, seen[0]);
      if (factory) factory->Release();
    }
  }
}

// Each stage leaves exactly one kind of holder alive, expects S_FALSE, then drops it and expects
// S_OK. A lock leaked by one stage therefore shows up at its end and is not blamed on the next.
TEST_F(ModuleLoadTest, CanUnloadOnlyWhenNoObjectFactoryOrServerLockIsHeld) {
  CLoadedModule module;
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  com_ptr<IClassFactory> factory;
  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTIndProv, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a factory held outside";
  {
    com_ptr<IWbemProviderInit> provider;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemProviderInit, provider.put_void()), S_OK);
    // With the factory reference gone, the provider alone can be what keeps the module loaded.
    factory = nullptr;
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a provider alive";
  }
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTEventConsProv, IID_IClassFactory, factory.put_void()), S_OK);
  com_ptr<IWbemEventConsumerProvider> consumer;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemEventConsumerProvider, consumer.put_void()), S_OK);
  com_ptr<wmitest::CFakeClassObject> logicalConsumer = wmitest::CFakeClassObject::Make();
  // The class name is the only property the fake is given, and it is enough for FindConsumer to
  // hand out a sink here.
  logicalConsumer->SetString(TEXT("__CLASS"), TEXT("DiskThreshEventConsumer"));
  com_ptr<IWbemUnboundObjectSink> sink;
  ASSERT_EQ(consumer->FindConsumer(logicalConsumer.get(), sink.put()), S_OK);
  // The sink has to hold a module lock of its own: the consumer provider that made it is released
  // while the sink lives on.
  factory = nullptr;
  consumer = nullptr;
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a consumer sink alive";
  sink = nullptr;
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTEventConsProv, IID_IClassFactory, factory.put_void()), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  // The server lock is counted for the module and not for the pointer it was taken through, so it
  // outlasts this release. It can later be given back through a factory pointer obtained anew.
  factory = nullptr;
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "LockServer(TRUE) outstanding";
  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTEventConsProv, IID_IClassFactory, factory.put_void()), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory = nullptr;
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  // An interface the class does not have: the object is made and destroyed again.
  ASSERT_EQ(module.GetClassObject(CLSID_QXDiskTIndProv, IID_IClassFactory, factory.put_void()), S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWbemServices, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  factory = nullptr;
  // An object left behind by the failed CreateInstance would still hold its module lock and turn
  // this into S_FALSE.
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
