// The COM runtime: apartments per thread, activation through registered class objects and
// the resolver hook, GUID text, and the global interface table.
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <comobject.h>
#include <comruntime.h>
#include <gtest/gtest.h>
#include <holders.h>
#include <objbase.h>
#include <windows.h>

#include "support/counting_object.h"
#include "testing/owned_com_object.h"
#include "utf.h"

namespace {

// Exercises the COM runtime with a small two-interface object and a class factory that creates it.
// Tests built on ComTest run with their thread initialised as multithreaded, while the Apartment
// tests start without COM and manage it themselves. Activation goes from CoCreateInstance to a
// registered factory or to a resolver hook, and from there to the factory's CreateInstance.
// Lifetimes are followed through a count of live objects and the factory's reference count, so a
// leaked reference shows up as a wrong number.
struct IGreeter : public IUnknown {
  STDMETHOD_(int, Greet)() PURE;
};
QX_DEFINE_INTERFACE_IID(IGreeter, "6C3B1A52-0F4D-4E2B-9C1A-2B7E5D4F8A01");

struct INamed : public IUnknown {
  STDMETHOD_(int, Name)() PURE;
};
QX_DEFINE_INTERFACE_IID(INamed, "6C3B1A52-0F4D-4E2B-9C1A-2B7E5D4F8A02");

DEFINE_GUID(CLSID_TestGreeter, 0x6C3B1A52, 0x0F4D, 0x4E2B, 0x9C, 0x1A, 0x2B, 0x7E, 0x5D, 0x4F, 0x8A, 0x10);
DEFINE_GUID(CLSID_Unregistered, 0x6C3B1A52, 0x0F4D, 0x4E2B, 0x9C, 0x1A, 0x2B, 0x7E, 0x5D, 0x4F, 0x8A, 0x11);

// Goes up in Greeter's constructor and down in its destructor. ComTest expects zero after each of
// its tests, so a Greeter that outlives its test fails there.
std::atomic<int> g_liveGreeters{0};

// A small object with two interfaces that deletes itself at the last Release.
class Greeter final : public ComObject<IGreeter, INamed> {
 public:
  Greeter() { ++g_liveGreeters; }
  ~Greeter() override { --g_liveGreeters; }

  STDMETHODIMP_(int) Greet() override { return 1; }
  STDMETHODIMP_(int) Name() override { return 2; }
};

// Owned by its test, which checks the references others hold.
class GreeterFactory final : public qxtesting::OwnedComObject<IClassFactory> {
 public:
  // The output is cleared before aggregation is refused, so that failure leaves the caller a null
  // pointer. The temporary from MakeComObject keeps the new object alive during QueryInterface.
  // When it goes, the object lives on only through the caller's reference, or is destroyed if the
  // interface was not supported.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return MakeComObject<Greeter>()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  ULONG refs() const { return static_cast<ULONG>(ExtraRefs()); }
};

// Initialises COM on the current thread for the fixture's lifetime.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  // Clears both hooks so that a resolver set by one test cannot answer in the next. The live count
  // is read last, so objects released while COM ends are already gone.
  void TearDown() override {
    platform::com::SetInprocServerResolver(nullptr);
    platform::com::SetProgIdResolver(nullptr);
    CoUninitialize();
    EXPECT_EQ(g_liveGreeters.load(), 0);
  }
};

TEST(Apartment, InitialisationCountsPerThreadAndModel) {
  // Holds only if no other thread keeps a multithreaded apartment alive; otherwise this thread
  // would report ImplicitMultiThreaded.
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::None);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // S_FALSE is still a success and needs its own CoUninitialize. The extra flag does not change
  // the threading model.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // not counted
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::SingleThreaded);

  // Another thread has its own state.
  std::thread([] {
    // The outer thread's apartment is single-threaded, so it gives this thread no implicit
    // membership.
    EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::MultiThreaded);
    CoUninitialize();
  }).join();

  // Two calls succeeded above, one with S_OK and one with S_FALSE, so two calls end COM here. Had
  // the refused call been counted, the apartment would outlive the second one.
  CoUninitialize();
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::SingleThreaded) << "one success left";
  CoUninitialize();
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::None);
  CoUninitialize();  // unbalanced: no effect
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "the model can change once COM has ended";
  CoUninitialize();
  // The reserved argument must be null. This call fails, so no CoUninitialize follows it.
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
}

TEST(Apartment, ThreadsWithoutComMayUseTheMtaOnlyWhileItIsAlive) {
  LPVOID out = nullptr;
  // The class is not registered either, so this error shows that the apartment is checked before
  // the class is looked up.
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            CO_E_NOTINITIALIZED);

  // Two promises fix the order: mtaUp reports that the keeper has initialised COM, and release
  // holds the keeper there until the checks in between are done.
  std::promise<void> mtaUp, release;
  std::thread keeper([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    mtaUp.set_value();
    release.get_future().wait();
    CoUninitialize();
  });
  mtaUp.get_future().wait();
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::ImplicitMultiThreaded);
  // The changed error is the evidence: the call now passes the apartment check and fails only on
  // the unknown class.
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            REGDB_E_CLASSNOTREG);
  release.set_value();
  // set_value only lets the keeper go on. Without the join, the next call could run before the
  // keeper's CoUninitialize and still find the apartment alive.
  keeper.join();
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
}

TEST(Apartment, AThreadThatEndsWithoutUninitialisingLeavesTheMta) {
  // The join makes sure the thread's exit cleanup has run. If its initialisation were still
  // counted, this thread would read ImplicitMultiThreaded.
  std::thread([] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }).join();
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::None);
}

TEST_F(ComTest, QueryInterfaceKeepsIdentityAndCountsReferences) {
  com_ptr<IGreeter> greeter = MakeComObject<Greeter>();
  com_ptr<INamed> named = greeter.query<INamed>();
  ASSERT_TRUE(named);
  // Greeter derives from two interfaces, each with its own base subobject, so the two pointers
  // differ although they belong to one object.
  EXPECT_NE(static_cast<void*>(greeter.get()), static_cast<void*>(named.get()));
  // Every interface gives the same IUnknown.
  EXPECT_EQ(greeter.query<IUnknown>().get(), named.query<IUnknown>().get());
  // Symmetric and transitive: back to IGreeter from INamed lands on the same pointer.
  EXPECT_EQ(named.query<IGreeter>().get(), greeter.get());

  IGreeter* raw = nullptr;
  EXPECT_EQ(greeter->QueryInterface(IID_PPV_ARGS(&raw)), S_OK);
  // Release returns the count that remains: three references before it, two after.
  EXPECT_EQ(raw->Release(), 2u) << "greeter and named hold one each";
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(greeter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(greeter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  greeter.reset();
  named.reset();
  EXPECT_EQ(g_liveGreeters.load(), 0);
}

TEST_F(ComTest, CreateInstanceThroughARegisteredClassObject) {
  // The factory lives on the stack, so its registration has to be revoked before the test returns.
  GreeterFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestGreeter, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  {
    com_ptr<INamed> named;
    ASSERT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_ALL, IID_PPV_ARGS(named.put())), S_OK);
    EXPECT_EQ(named->Name(), 2);
    // The one reference left belongs to the registration.
    EXPECT_EQ(factory.refs(), 1u) << "the factory was released after use";

    LPVOID out = reinterpret_cast<void*>(1);
    // The outer object is passed through to the factory, whose refusal comes back as the result.
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, named.get(), CLSCTX_ALL, IID_IUnknown, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // Here the factory does create a Greeter, but the interface is not supported, so the new
    // object is destroyed again and only the error is returned.
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_ALL, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG)
        << "registered for in-process use only";
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  }
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs(), 0u);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  LPVOID out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, UnregisteredClassesGoToTheResolver) {
  // The resolver lambda captures nothing; it can reach these two because they are static.
  static std::atomic<int> calls{0};
  static GreeterFactory resolvedFactory;
  platform::com::SetInprocServerResolver([](REFCLSID clsid, DWORD, REFIID riid, void** ppv) -> HRESULT {
    ++calls;
    if (!IsEqualCLSID(clsid, CLSID_TestGreeter)) return REGDB_E_CLASSNOTREG;
    // The hook hands back the class object, not a Greeter. The runtime then calls CreateInstance
    // on it.
    return resolvedFactory.QueryInterface(riid, ppv);
  });
  com_ptr<IGreeter> greeter;
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(greeter.put())), S_OK);
  EXPECT_EQ(greeter->Greet(), 1);
  LPVOID out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            REGDB_E_CLASSNOTREG);
  // One call for each activation, including the one that failed.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(resolvedFactory.refs(), 0u);
}

TEST_F(ComTest, ASingleThreadedApartmentsRegistrationsEndWithIt) {
  GreeterFactory factory;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    DWORD cookie;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestGreeter, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // The cookie is never revoked; ending the thread's only apartment is what must drop the
    // registration and its reference to the factory.
    CoUninitialize();
  }).join();
  EXPECT_EQ(factory.refs(), 0u);
  LPVOID out = nullptr;
  // The fixture's own apartment is still alive, so the error concerns the class and not
  // initialisation.
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
}

TEST(Guid, TextRoundTrip) {
  const GUID guid = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
  WCHAR text[39];
  // 32 hex digits, 4 hyphens and 2 braces make 38 units, and the terminating null makes 39. The
  // returned length includes that null.
  ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{4590F811-1D3A-11D0-891F-00AA004B2E24}");
  // One unit too few gives 0. The later comparisons with text also show that the refused call left
  // the buffer as it was.
  EXPECT_EQ(StringFromGUID2(guid, text, 38), 0);
  CLSID parsed;
  ASSERT_EQ(CLSIDFromString(u"{4590f811-1d3a-11d0-891f-00aa004b2e24}", &parsed), S_OK);
  EXPECT_TRUE(IsEqualGUID(parsed, guid));
  IID iid;
  ASSERT_EQ(IIDFromString(text, &iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, guid));
  // Data1, 0x4590F811, is stored as 11 F8 90 45, while the eight bytes of Data4 keep their written
  // order.
  EXPECT_EQ(std::memcmp(&parsed, "\x11\xF8\x90\x45\x3A\x1D\xD0\x11\x89\x1F\x00\xAA\x00\x4B\x2E\x24", 16), 0)
      << "Data1..Data3 are little-endian in memory";

  unique_cotaskmem_string allocated;
  ASSERT_EQ(StringFromCLSID(guid, allocated.put()), S_OK);
  EXPECT_EQ(std::u16string(allocated.get()), std::u16string(text));
  EXPECT_EQ(std::u16string(text), u"{4590F811-1D3A-11D0-891F-00AA004B2E24}");
  EXPECT_EQ(IID_IUnknown, (GUID{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
}

TEST(Guid, MalformedTextIsRejected) {
  const WCHAR* bad[] = {
      u"4590F811-1D3A-11D0-891F-00AA004B2E24",      // no braces
      u"{4590F811-1D3A-11D0-891F-00AA004B2E2}",     // short
      u"{4590F811-1D3A-11D0-891F-00AA004B2E245}",   // long
      u"{4590F811-1D3A-11D0-891F-00AA004B2E24}x",   // trailing text
      u"{4590F811_1D3A-11D0-891F-00AA004B2E24}",    // wrong separator
      u"{4590G811-1D3A-11D0-891F-00AA004B2E24}",    // not hex
      u"{4590F811-1D3A-11D0-891F00-AA004B2E24}",    // separator moved
      u"{",
      u"",
  };
  for (const WCHAR* text : bad) {
    // Starting from a non-zero GUID makes the CLSID_NULL check prove that the failed parse cleared
    // the output.
    CLSID clsid = IID_IUnknown;
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << platform::ToUtf8(text);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_NULL));
    IID iid;
    // The same text gives a different error here than from CLSIDFromString.
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG) << platform::ToUtf8(text);
  }
  EXPECT_EQ(CLSIDFromString(u"Vendor.Class.1", nullptr), E_INVALIDARG);
}

// Runs without the ComTest fixture, so COM is not initialised and the test has to clear the
// resolver itself at the end.
TEST(Guid, ProgIdsGoThroughTheResolver) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(u"QX.Greeter.1", &clsid), CO_E_CLASSSTRING);
  platform::com::SetProgIdResolver([](LPCOLESTR progId, CLSID* out) -> HRESULT {
    if (std::u16string(progId) != u"QX.Greeter.1") return CO_E_CLASSSTRING;
    *out = CLSID_TestGreeter;
    return S_OK;
  });
  EXPECT_EQ(CLSIDFromString(u"QX.Greeter.1", &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_TestGreeter));
  // The resolver's own error reaches the caller unchanged.
  EXPECT_EQ(CLSIDFromProgID(u"Other", &clsid), CO_E_CLASSSTRING);
  platform::com::SetProgIdResolver(nullptr);
}

TEST(Guid, CreatedGuidsAreRandomVersion4) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The top four bits of Data3 hold the version. The top two bits of Data4[0] must be binary 10,
    // so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    WCHAR text[39];
    StringFromGUID2(g, text, 39);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(TaskMemory, AllocatesReallocatesAndFreesNull) {
  void* p = CoTaskMemAlloc(16);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 16);
  // The block may move, so p is replaced by the result. Byte 15, the last of the old block, shows
  // that the contents came along.
  p = CoTaskMemRealloc(p, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0xAB);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}

TEST_F(ComTest, GlobalInterfaceTableHoldsCountedReferences) {
  com_ptr<IGlobalInterfaceTable> table;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(table.put())),
            S_OK);
  qxtest::CountingObject object;
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(object.unknown(), IID_IDispatch, &cookie), S_OK);
  EXPECT_EQ(object.refs(), 1u);
  {
    com_ptr<IDispatch> fetched;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(fetched.put())), S_OK);
    // One reference is the table's and one is fetched's; the end of this scope gives the second
    // back.
    EXPECT_EQ(object.refs(), 2u);
  }
  // Drops the table's reference, which must happen before the stack object goes away. The cookie
  // is then spent, and both later uses of it are refused.
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(object.refs(), 0u);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  void* out = nullptr;
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, &out), E_INVALIDARG);
}

}  // namespace
