// The consumer provider: creation through the class factory's routine, its interfaces and
// reference counts, the module lock held by it and by its sinks, Initialize re-arming the
// flag tables from the disks WMI lists, and FindConsumer.
#include "monitor/event_consumer_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor/tests/support/fake_events.h"
#include "monitor/threshold_lists.h"
#include "utf.h"

namespace {

using ::testing::_;
using monitortest::DiskInstance;

// The fixture creates the provider through CreateInstance and drives it through two of its
// interfaces, against a fake WMI, a mock init sink and a module object that counts locks. Object
// lifetimes are read from that count: one lock for the provider and one for each living sink made
// by FindConsumer. Initialize is judged by the two global flag tables, which SetUp empties and
// Flags reads under their lock. This query text must match what the provider sends, upper case
// included, for the fake to answer it.
constexpr const WCHAR* DISK_QUERY_SENT = TEXT("SELECT * FROM WIN32_PERFFORMATTEDDATA_PERFDISK_LOGICALDISK");

// A module object that counts locks and records which class's type information was asked for.
class CTestServerModule : public CServerModule {
 public:
  // Installs itself as the global module that providers and sinks lock, and the destructor removes
  // it again. It therefore has to outlive all of them.
  CTestServerModule() { g_pServerModule = this; }
  ~CTestServerModule() override { g_pServerModule = nullptr; }
  // Fails with a distinctive code, so a test can tell that the provider passes the module's result
  // on unchanged.
  HRESULT GetClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept override {
    mAskedFor = clsid;
    *ppTI = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  CLSID mAskedFor = {};
};

class MockInitSink : public wmitest::CountedFake<IWbemProviderInitSink> {
 public:
  MockInitSink() {}
  MOCK_METHOD(HRESULT, SetStatus, (LONG, LONG), (override));
};

// A logical consumer instance of class `className`.
com_ptr<IWbemClassObject> Consumer(const CWideString& className) {
  auto consumer = wmitest::CFakeClassObject::Make();
  consumer->SetString(TEXT("__CLASS"), className).SetString(TEXT("Name"), TEXT("DiskThresholds"));
  return com_ptr<IWbemClassObject>(consumer.get());
}

class EventConsumerProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    ResetThreshLists({});
    // CreateInstance and the QueryInterface below give two references to one object, so both
    // pointers must be released before it goes away.
    ASSERT_EQ(CQXDiskTEventConsProv::CreateInstance(nullptr, IID_IWbemEventConsumerProvider, mProvider.put_void()),
              S_OK);
    ASSERT_EQ(mProvider->QueryInterface(IID_IWbemProviderInit, mInit.put_void()), S_OK);
  }

  HRESULT Initialize(IWbemServices* pNamespace = nullptr) {
    return mInit->Initialize(nullptr, 0, const_cast<LPWSTR>(TEXT("root\\QXQ")), nullptr, pNamespace, nullptr,
                             &mInitSink);
  }

  // The flag tables, which must always name the same disks.
  CThreshFlagList Flags() {
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    // The tables are compared with their flags, not just their names, so a test that fills them
    // itself has to give both the same values.
    EXPECT_EQ(mCriticalThreshList, mWarningThreshList);
    return mCriticalThreshList;
  }

  // Declared first and so destroyed last, after mProvider and mInit have let go of the object that
  // holds a module lock.
  CTestServerModule mModule;
  wmitest::ScopedComInit mCom;
  monitortest::FakeThresholdWmi mWmi;
  ::testing::NiceMock<MockInitSink> mInitSink;
  com_ptr<IWbemEventConsumerProvider> mProvider;
  com_ptr<IWbemProviderInit> mInit;
};

TEST_F(EventConsumerProviderTest, CreationRefusesAggregationAndUnknownInterfaces) {
  EXPECT_EQ(mModule.GetLockCount(), 1);
  // Starts as a non-null value, so finding null afterwards proves that the failed call cleared the
  // output.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(CQXDiskTEventConsProv::CreateInstance(mProvider.get(), IID_IUnknown, &pv), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(pv, nullptr);
  pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(CQXDiskTEventConsProv::CreateInstance(nullptr, IID_IWbemServices, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(CQXDiskTEventConsProv::CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  // Nothing created above is still alive.
  EXPECT_EQ(mModule.GetLockCount(), 1);
}

TEST_F(EventConsumerProviderTest, AnswersItsInterfacesWithOneIdentity) {
  com_ptr<IUnknown> unknown;
  ASSERT_EQ(mProvider->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
  // COM identity rests on the IUnknown pointer, which must be the same whichever interface it is
  // asked from. The loop below goes out to each interface and back to check this.
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(mProvider.get())) << "IUnknown is the first";
  for (const IID* iid : {&IID_IWbemEventConsumerProvider, &IID_IWbemProviderInit, &IID_IProvideClassInfo}) {
    com_ptr<IUnknown> face;
    ASSERT_EQ(unknown->QueryInterface(*iid, face.put_void()), S_OK);
    com_ptr<IUnknown> back;
    ASSERT_EQ(face->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
    EXPECT_EQ(back.get(), unknown.get());
  }
  com_ptr<IUnknown> none;
  EXPECT_EQ(mProvider->QueryInterface(IID_IWbemUnboundObjectSink, none.put_void()), E_NOINTERFACE);
  // The pointers of the loop were released at the end of each pass, so three references remain and
  // AddRef makes it 4.
  EXPECT_EQ(mProvider->AddRef(), 4u);  // mProvider, mInit, unknown and this one
  EXPECT_EQ(mProvider->Release(), 3u);
}

TEST_F(EventConsumerProviderTest, ProviderAndEverySinkHoldTheModuleUntilReleased) {
  com_ptr<IWbemUnboundObjectSink> first, second;
  ASSERT_EQ(mProvider->FindConsumer(Consumer(TEXT("DiskThreshEventConsumer")).get(), first.put()), S_OK);
  ASSERT_EQ(mProvider->FindConsumer(Consumer(TEXT("DiskThreshEventConsumer")).get(), second.put()), S_OK);
  EXPECT_NE(first.get(), second.get()) << "every call makes a new sink";
  // One lock for the provider and two for the sinks. Dropping mInit and mProvider below destroys
  // the provider and leaves 2.
  EXPECT_EQ(mModule.GetLockCount(), 3);
  mInit = nullptr;
  mProvider = nullptr;
  EXPECT_EQ(mModule.GetLockCount(), 2) << "the sinks outlive the provider";
  first = nullptr;
  second = nullptr;
  EXPECT_EQ(mModule.GetLockCount(), 0);
}

TEST_F(EventConsumerProviderTest, FindConsumerServesTheConsumerClassInAnyCase) {
  struct {
    CWideString className;
    HRESULT expected;
  } cases[] = {
      {TEXT("DiskThreshEventConsumer"), S_OK},
      {TEXT("DISKTHRESHEVENTCONSUMER"), S_OK},
      {TEXT("diskthresheventconsumer"), S_OK},
      {TEXT("LogFileEventConsumer"), WBEM_E_NOT_FOUND},
      {TEXT("DiskThreshEventConsumer2"), WBEM_E_NOT_FOUND},
      {TEXT(""), WBEM_E_NOT_FOUND},
      {CWideString(TEXT("DiskThreshEventConsumer\0x"), 25), WBEM_E_NOT_FOUND},
  };
  // The last name is 25 characters long: the 23 of the real class name, a null and an x. A
  // comparison that stopped at the null would wrongly accept it.
  for (const auto& c : cases) {
    IWbemUnboundObjectSink* sink = reinterpret_cast<IWbemUnboundObjectSink*>(1);
    EXPECT_EQ(mProvider->FindConsumer(Consumer(c.className).get(), &sink), c.expected)
        << platform::ToUtf8(c.className);
    EXPECT_EQ(sink != nullptr, c.expected == S_OK);
    // On success the caller owns the returned reference; without this release the sink would keep
    // its module lock.
    if (sink) sink->Release();
  }
}

TEST_F(EventConsumerProviderTest, FindConsumerReturnsTheFailureOfTheClassRead) {
  wmitest::MockWbemClassObject consumer;
  // Exactly two reads are allowed. The first fails and its code is returned as it is; the second
  // succeeds without a string and becomes WBEM_E_FAILED. The calls with null arguments must return
  // before reading, or a third Get would break the expectation.
  EXPECT_CALL(consumer, Get(wmitest::WideStrEq(TEXT("__CLASS")), 0, _, _, _))
      .WillOnce(::testing::Return(WBEM_E_NOT_FOUND))
      .WillOnce(wmitest::ReturnVariant(VARIANT{}));  // VT_EMPTY: not a class name
  IWbemUnboundObjectSink* sink = reinterpret_cast<IWbemUnboundObjectSink*>(1);
  EXPECT_EQ(mProvider->FindConsumer(&consumer, &sink), WBEM_E_NOT_FOUND);
  EXPECT_EQ(sink, nullptr);
  sink = reinterpret_cast<IWbemUnboundObjectSink*>(1);
  EXPECT_EQ(mProvider->FindConsumer(&consumer, &sink), WBEM_E_FAILED);
  EXPECT_EQ(sink, nullptr);
  EXPECT_EQ(mProvider->FindConsumer(nullptr, &sink), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(mProvider->FindConsumer(&consumer, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(consumer.ExtraRefs(), 0);
  EXPECT_EQ(mModule.GetLockCount(), 1) << "no sink was made";
}

TEST_F(EventConsumerProviderTest, InitializeReportsFirstThenEntersEveryDiskArmed) {
  {
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    // C: has its flags set and Z: is not among the disks listed below, so Initialize has to clear
    // the one and drop the other.
    mCriticalThreshList = {{TEXT("C:"), 1}, {TEXT("Z:"), 1}};
    mWarningThreshList = {{TEXT("C:"), 1}, {TEXT("Z:"), 1}};
  }
  auto nameless = wmitest::CFakeClassObject::Make();
  // A disk without a readable name gets no entry, which is why the four rows give three disks.
  nameless->SetString(TEXT("__CLASS"), monitortest::LOGICAL_DISK).SetNull(TEXT("Name"));
  mWmi.Answer(DISK_QUERY_SENT, {com_ptr<IWbemClassObject>(DiskInstance(TEXT("C:"), 50).get()),
                                com_ptr<IWbemClassObject>(nameless.get()),
                                com_ptr<IWbemClassObject>(DiskInstance(TEXT("D:"), 50).get()),
                                com_ptr<IWbemClassObject>(DiskInstance(TEXT("_Total"), 50).get())});
  // The callback still sees the two entries put in above, so the status goes out before the tables
  // are replaced. It also locks g_ThreshListLock through Flags, so the provider must not hold that
  // mutex while reporting.
  EXPECT_CALL(mInitSink, SetStatus(WBEM_S_INITIALIZED, 0)).WillOnce([this](LONG, LONG) -> HRESULT {
    EXPECT_EQ(Flags().size(), 2u) << "reported before the tables are loaded";
    return WBEM_S_NO_ERROR;
  });
  EXPECT_EQ(Initialize(), WBEM_S_NO_ERROR);
  EXPECT_EQ(Flags(), (CThreshFlagList{{TEXT("C:"), 0}, {TEXT("D:"), 0}, {TEXT("_Total"), 0}}));
  // The disks are looked up in this namespace, not in the root\QXQ passed to Initialize.
  EXPECT_EQ(mWmi.Namespaces(), (std::vector<CWideString>{TEXT("root\\CIMv2")}));
}

TEST_F(EventConsumerProviderTest, InitializeSucceedsWhenTheDiskQueryFindsNothing) {
  {
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    mCriticalThreshList = {{TEXT("C:"), 1}};
    mWarningThreshList = {{TEXT("C:"), 1}};
  }
  // With no connection no disk is listed: Initialize still reports success, and the old C: entry
  // is removed rather than kept.
  mWmi.FailConnections(WBEM_E_TRANSPORT_FAILURE);
  EXPECT_CALL(mInitSink, SetStatus(WBEM_S_INITIALIZED, 0)).Times(2);
  EXPECT_EQ(Initialize(), WBEM_S_NO_ERROR);
  EXPECT_TRUE(Flags().empty());
  mWmi.FailConnections(S_OK);
  // A time-out without rows ends the same way, with success and empty tables.
  mWmi.Answer(DISK_QUERY_SENT, {}, WBEM_S_TIMEDOUT);
  EXPECT_EQ(Initialize(), WBEM_S_NO_ERROR);
  EXPECT_TRUE(Flags().empty());
}

TEST_F(EventConsumerProviderTest, KeepsOneReferenceToTheLatestNamespace) {
  wmitest::MockWbemServices first, second;
  Initialize(&first);
  EXPECT_EQ(first.ExtraRefs(), 1);
  // Passing the same namespace again replaces the held reference instead of adding one, so the
  // count stays at 1.
  Initialize(&first);
  EXPECT_EQ(first.ExtraRefs(), 1);
  Initialize(&second);
  EXPECT_EQ(first.ExtraRefs(), 0);
  EXPECT_EQ(second.ExtraRefs(), 1);
  // The mocks live on this function's stack but the fixture's members outlive it, so the provider
  // must be let go here, before `second` is destroyed.
  mInit = nullptr;
  mProvider = nullptr;
  EXPECT_EQ(second.ExtraRefs(), 0) << "released with the object";
}

TEST_F(EventConsumerProviderTest, ClassInfoComesFromTheModule) {
  com_ptr<IProvideClassInfo> info;
  ASSERT_EQ(mProvider->QueryInterface(IID_IProvideClassInfo, info.put_void()), S_OK);
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
  ITypeInfo* typeInfo = nullptr;
  EXPECT_EQ(info->GetClassInfo(&typeInfo), TYPE_E_ELEMENTNOTFOUND);
  // The class asked for is the provider's own CLSID, and the module's error code above reached the
  // caller unchanged.
  EXPECT_TRUE(IsEqualGUID(mModule.mAskedFor, CLSID_QXDiskTEventConsProv));
}

}  // namespace
