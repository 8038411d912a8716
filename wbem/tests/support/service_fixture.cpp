/*
 * Brings up a service over a freshly compiled schema and connects to it as a client would. SetUp
 * goes through COM, repository, MOF, service and connection in that order, so the namespace exists
 * before anyone connects. A failed step ends SetUp and skips the test body, but TearDown still
 * runs and has to cope with a half-built fixture.
 */
#include "service_fixture.h"

#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"

namespace wbem::testing {

const char16_t kServiceSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXQ")
class QX_Disk {
  [key] string Name;
  uint64 Size;
  uint32 Free = 5;
  string Label;
  boolean Ready;
  real64 Ratio;
  string Tags[];
};
class QX_FastDisk : QX_Disk { uint16 Rpm; };
[singleton] class QX_Settings { sint32 Level = 3; };
instance of QX_Disk { Name = "C:"; Size = 10000000000; Free = 30; Label = "System"; Ready = TRUE; Tags = {"a", "b"}; };
instance of QX_Disk { Name = "D:"; Free = 70; };
instance of QX_FastDisk { Name = "F:"; Free = 10; Rpm = 7200; };
)";

void ServiceTest::SetUp() {
  // S_FALSE, for a thread where COM is already initialised, counts as success too and also needs
  // its CoUninitialize.
  comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  ASSERT_TRUE(comInitialized);
  auto repo = Repository::ForMachine();
  ASSERT_TRUE(repo) << repo.error().message;
  MofLoadResult loaded = CompileMofText(kServiceSchema, "service.mof", **repo);
  ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
  auto started = ScopedService::Start();
  ASSERT_TRUE(started) << started.error().message;
  running = std::move(*started);
  ASSERT_EQ(Connect(u"root\\QXQ", qxq), S_OK);
}

void ServiceTest::TearDown() {
  // The interface is released first, while the service and COM are still up.
  qxq = nullptr;
  running.reset();
  if (comInitialized) CoUninitialize();
}

HRESULT ServiceTest::Connect(const std::u16string& ns, com_ptr<IWbemServices>& out) {
  com_ptr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void());
  if (FAILED(hr)) return hr;
  return locator->ConnectServer(Bstr(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, out.put());
}

std::vector<com_ptr<IWbemClassObject>> ServiceTest::Drain(IEnumWbemClassObject* e, ULONG batch) {
  std::vector<com_ptr<IWbemClassObject>> out;
  for (;;) {
    std::vector<IWbemClassObject*> got(batch, nullptr);
    ULONG n = 0;
    const HRESULT hr = e->Next(WBEM_INFINITE, batch, got.data(), &n);
    for (ULONG i = 0; i < n; ++i) {
      com_ptr<IWbemClassObject> o;
      // attach() takes over the reference that Next handed out, without adding another.
      o.attach(got[i]);
      out.push_back(std::move(o));
    }
    // The last batch can carry objects along with WBEM_S_FALSE, so they are collected before this
    // check. With a batch of 10, 12 objects arrive as 10, then 2 with WBEM_S_FALSE.
    if (hr != WBEM_S_NO_ERROR) {
      EXPECT_EQ(hr, WBEM_S_FALSE);
      break;
    }
  }
  return out;
}

std::u16string ServiceTest::StringOf(IWbemClassObject* o, const char16_t* name) {
  unique_variant v;
  if (FAILED(o->Get(name, 0, v.put(), nullptr, nullptr))) return u"<error>";
  if (v->vt == VT_NULL) return u"<null>";
  if (v->vt != VT_BSTR) return u"<type>";
  // Goes by the BSTR's stored length, so embedded null characters are kept.
  return std::u16string(v->bstrVal, SysStringLen(v->bstrVal));
}

com_ptr<IWbemClassObject> ServiceTest::GetObject(const std::u16string& path, HRESULT* hr) {
  com_ptr<IWbemClassObject> out;
  const HRESULT r = qxq->GetObject(Bstr(path), 0, nullptr, out.put(), nullptr);
  if (hr) *hr = r;
  return out;
}

}  // namespace wbem::testing
