// The WMI service stand-in as a client uses it: a keyed ExecQuery (and GetObject by path)
// on a class of 10 and of 10,000 instances, which the key index should make cost about the
// same, a look-up through a fresh connection (also right after a write of this process), and
// Get/Put of one property on a class object.
#include <benchmark/benchmark.h>
#include <objbase.h>
#include <oleauto.h>

#include <map>
#include <memory>
#include <string>

#include "holders.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/service/class_object.h"
#include "wbem/service/service.h"

namespace {

using namespace wbem;

// Allocates a new string that the caller must free, which is why the calls below wrap it in
// unique_bstr.
BSTR Bstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

std::u16string DiskName(int i) { return FromUtf8("D" + std::to_string(i)); }

// One machine with namespaces root\N10 and root\N10000, each with QX_Disk holding that many
// instances, and the service running; made once for the process.
struct Machine {
  // As the first member it is constructed before the constructor body runs, so the repository
  // opened there already lies under this root.
  qxtesting::ScopedMachineRoot root;
  std::unique_ptr<ScopedService> service;
  std::map<int, com_ptr<IWbemServices>> namespaces;

  Machine() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto repo = Repository::ForMachine().value();
    for (int n : {10, 10000}) {
      const std::u16string ns = FromUtf8("root\\N" + std::to_string(n));
      // The namespace is needed in two spellings: root\N10 for the repository calls, and root\\N10
      // inside the MOF text, where a backslash is escaped.
      const std::u16string mof = u"#pragma namespace(\"\\\\\\\\.\\\\" + FromUtf8("root\\\\N" + std::to_string(n)) +
                                 u"\")\nclass QX_Disk { [key] string Name; uint32 Free; string Label; };\n";
      if (!CompileMofText(mof, "bench.mof", *repo).ok()) std::abort();
      auto cls = repo->get_class(ns, u"QX_Disk").value();
      // All n instances go into one transaction, so filling the large namespace takes one commit
      // and not 10,000.
      auto txn = repo->begin().value();
      for (int i = 0; i < n; ++i) {
        Object o = Object::MakeInstance(cls);
        (void)o.put(u"Name", Value::String(DiskName(i)));
        (void)o.put(u"Free", Value::Unsigned(static_cast<uint64_t>(i % 100)));
        if (!txn->put_instance(ns, o)) std::abort();
      }
      if (!txn->commit()) std::abort();
    }
    // Started on the same repository, after both namespaces are filled and committed.
    service = ScopedService::Start(repo).value();
    for (int n : {10, 10000}) {
      com_ptr<IWbemLocator> locator;
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void());
      unique_bstr ns(Bstr(FromUtf8("root\\N" + std::to_string(n))));
      // namespaces[n] inserts an empty pointer for the new key, and put() lets ConnectServer fill
      // it in.
      if (FAILED(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, namespaces[n].put())))
        std::abort();
    }
  }
};

// Built on the first call. The benchmarks make that call before their timed loops, so the set-up
// of both namespaces is not measured.
Machine& TheMachine() {
  static Machine* m = new Machine();  // kept to the end of the process
  return *m;
}

void KeyedExecQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  IWbemServices* s = TheMachine().namespaces[n].get();
  unique_bstr wql(Bstr(u"WQL"));
  int i = 0;
  for (auto _ : state) {
    // Walks through the names in turn and starts again after the last. With n = 10 the query after
    // D9 asks for D0; with n = 10,000 the counter 12,345 asks for D2345. Repeated queries are
    // therefore not all for one row.
    unique_bstr query(Bstr(u"SELECT * FROM QX_Disk WHERE Name = '" + DiskName(i++ % n) + u"'"));
    com_ptr<IEnumWbemClassObject> e;
    if (FAILED(s->ExecQuery(wql.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                            e.put())))
      state.SkipWithError("ExecQuery failed");
    IWbemClassObject* objs[10] = {};
    ULONG got = 0;
    // Asks for up to 10 rows although one is expected, so that a condition matching too much would
    // show. Fewer rows than asked for is not an error here, hence the test on got and not on the
    // result code. The wait is limited to 30 seconds.
    e->Next(30000, 10, objs, &got);
    if (got != 1) state.SkipWithError("not one row");
    // Next hands over a reference with each object, and this plain array does not release them by
    // itself.
    for (ULONG k = 0; k < got; ++k) objs[k]->Release();
  }
}
BENCHMARK(KeyedExecQuery)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void GetObjectByPath(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  IWbemServices* s = TheMachine().namespaces[n].get();
  int i = 0;
  for (auto _ : state) {
    unique_bstr path(Bstr(u"QX_Disk.Name=\"" + DiskName(i++ % n) + u"\""));
    com_ptr<IWbemClassObject> o;
    if (FAILED(s->GetObject(path.get(), 0, nullptr, o.put(), nullptr))) state.SkipWithError("GetObject failed");
  }
}
BENCHMARK(GetObjectByPath)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A fresh locator, ConnectServer and one keyed query, as the module's query helper makes for
// each look-up; with range 1 after a write of this process to another row each time, as
// after a crossing.
void ConnectAndQuery(benchmark::State& state) {
  const bool afterWrite = state.range(0) != 0;
  IWbemServices* s = TheMachine().namespaces[10000].get();
  com_ptr<IWbemClassObject> written;
  unique_bstr writtenPath(Bstr(u"QX_Disk.Name=\"D5\""));
  // The row that gets written is D5, while the query below reads D0. The answer stays the same,
  // and what is measured is how a write elsewhere in the class affects the look-up.
  if (FAILED(s->GetObject(writtenPath.get(), 0, nullptr, written.put(), nullptr))) std::abort();
  unique_bstr ns(Bstr(u"root\\N10000"));
  unique_bstr wql(Bstr(u"WQL"));
  unique_bstr query(Bstr(u"SELECT * FROM QX_Disk WHERE Name = 'D0'"));
  VARIANT free;
  VariantInit(&free);
  // WMI carries a uint32 property in a VARIANT as VT_I4.
  free.vt = VT_I4;
  for (auto _ : state) {
    if (afterWrite) {
      // Keeps the write out of the measured time, so both variants time the same connect and
      // query.
      state.PauseTiming();
      free.lVal = static_cast<LONG>(state.iterations() % 100);
      if (FAILED(written->Put(u"Free", 0, &free, 0)) || FAILED(s->PutInstance(written.get(), 0, nullptr, nullptr)))
        state.SkipWithError("PutInstance failed");
      state.ResumeTiming();
    }
    // Declared inside the loop so that nothing is reused between iterations. Releasing the four
    // objects is part of the measured time.
    com_ptr<IWbemLocator> locator;
    com_ptr<IWbemServices> services;
    com_ptr<IEnumWbemClassObject> e;
    com_ptr<IWbemClassObject> o;
    ULONG n = 0;
    // Each step uses the pointer that the one before it filled in. The || chain stops at the first
    // failure, so no call is made through a pointer that was not obtained.
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void())) ||
        FAILED(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put())) ||
        FAILED(services->ExecQuery(wql.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   e.put())) ||
        e->Next(WBEM_INFINITE, 1, o.put(), &n) != WBEM_S_NO_ERROR || n != 1)
      state.SkipWithError("connect and query failed");
  }
}
BENCHMARK(ConnectAndQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Fetches D1 from the small namespace. The property benchmarks then work on this object alone, so
// the query and the connection are not in their figures.
com_ptr<IWbemClassObject> OneInstance() {
  com_ptr<IWbemClassObject> o;
  unique_bstr path(Bstr(u"QX_Disk.Name=\"D1\""));
  TheMachine().namespaces[10]->GetObject(path.get(), 0, nullptr, o.put(), nullptr);
  return o;
}

// Reads a number, which fits in the VARIANT itself. GetStringProperty does the same with a string,
// so the difference between the two is the cost of the string.
void GetProperty(benchmark::State& state) {
  com_ptr<IWbemClassObject> o = OneInstance();
  for (auto _ : state) {
    VARIANT v;
    VariantInit(&v);
    o->Get(u"Free", 0, &v, nullptr, nullptr);
    VariantClear(&v);
  }
}
BENCHMARK(GetProperty);

// Put changes the object in memory. Nothing is written to the repository, since PutInstance is not
// called.
void PutProperty(benchmark::State& state) {
  com_ptr<IWbemClassObject> o = OneInstance();
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  for (auto _ : state) {
    v.lVal = static_cast<LONG>(state.iterations() % 100);
    if (FAILED(o->Put(u"Free", 0, &v, 0))) state.SkipWithError("Put failed");
  }
}
BENCHMARK(PutProperty);

void GetStringProperty(benchmark::State& state) {
  com_ptr<IWbemClassObject> o = OneInstance();
  for (auto _ : state) {
    VARIANT v;
    VariantInit(&v);
    o->Get(u"Name", 0, &v, nullptr, nullptr);
    // The VARIANT holds an allocated string, which would leak in every iteration without this.
    VariantClear(&v);
  }
}
BENCHMARK(GetStringProperty);

}  // namespace

BENCHMARK_MAIN();
