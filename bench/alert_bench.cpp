// FillAlertIndication per indication, and the same work split in two: the WMI queries and
// the fetch it makes (computer-system class, package association, package, software
// identity, metadata row), and everything else (identifier, time stamp, version, adapters,
// computer name, property writes).
#include <benchmark/benchmark.h>

#include "alert/alertindication.h"
#include "alert/alertproperties.h"
#include "alert/hostdescriptors.h"
#include "alert/systemidentity.h"
#include "alert/tests/support/alert_machine.h"
#include "wmi/cim_datetime.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

namespace {

const char kPackage[] = "SerialNumber = \"SN-4711\"; ProductID = \"PID-42\"; Model = \"QX 9000\";";
const char kIdentity[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
    "instance of QX_SoftwareIdentity { InstanceID = \"qxwmi\"; IdentityInfoValue = {\"qxwmiver.dll\"};"
    " MajorVersion = 2; MinorVersion = 10; RevisionNumber = 0; BuildNumber = 12; };\n";

// One machine for the whole run, made in main() and removed again at its end.
alerttest::AlertMachine* g_machine = nullptr;

alerttest::AlertMachine& Machine() { return *g_machine; }

void Query(LPCWSTR text, benchmark::State& state) {
  CWideString query = text;
  CWmiObjectList rows;
  ExecWmiQuery(TEXT("root\\QXQ"), query.data(), rows);
  if (rows.empty()) state.SkipWithError("a query found nothing");
}

void BM_FillAlertIndication(benchmark::State& state) {
  alerttest::AlertMachine& machine = Machine();
  for (auto _ : state) {
    state.PauseTiming();
    com_ptr<IWbemClassObject> indication = machine.SpawnIndication();
    state.ResumeTiming();
    if (FAILED(FillAlertIndication(indication.get(), TEXT("QX Disk Threshold"), TEXT("1"))))
      state.SkipWithError("FillAlertIndication failed");
  }
}
BENCHMARK(BM_FillAlertIndication)->Unit(benchmark::kMicrosecond);

// The queries and the fetch, exactly as the composer sends them.
void BM_WmiQueriesOfOneIndication(benchmark::State& state) {
  Machine();
  CWideString packagePath;
  {
    CWmiObjectList rows;
    CWideString query = TEXT("select * from QX_ComputerSystemPackage");
    ExecWmiQuery(TEXT("root\\QXQ"), query.data(), rows);
    if (rows.size() != 1 || FAILED(GetStringProperty(rows.front().get(), TEXT("Antecedent"), packagePath)))
      state.SkipWithError("no package association");
  }
  for (auto _ : state) {
    Query(TEXT("SELECT * FROM meta_class WHERE __CLASS = \"QX_WinComputerSystem\""), state);
    Query(TEXT("select * from QX_ComputerSystemPackage"), state);
    com_ptr<IWbemClassObject> package;
    GetWmiObject(TEXT("root\\QXQ"), packagePath.c_str(), package);
    Query(TEXT("select * from QX_SoftwareIdentity"), state);
    Query(TEXT("SELECT * FROM QX_ErrorMetadataForAlertIndication WHERE ErrorID1 = \"QX Disk Threshold\"  AND "
               "ErrorID2 = \"1\""),
          state);
  }
}
BENCHMARK(BM_WmiQueriesOfOneIndication)->Unit(benchmark::kMicrosecond);

// Everything but the queries: the steps without WMI access, and the writes of the values
// the queried steps would copy.
void BM_RestOfOneIndication(benchmark::State& state) {
  alerttest::AlertMachine& machine = Machine();
  for (auto _ : state) {
    state.PauseTiming();
    com_ptr<IWbemClassObject> indication = machine.SpawnIndication();
    state.ResumeTiming();
    IWbemClassObject* target = indication.get();
    PutStringProperty(target, AlertProperty::ProviderName, TEXT("QX Disk Threshold"));
    PutStringProperty(target, AlertProperty::EventID, TEXT("1"));
    CWideString identifier;
    MakeIndicationIdentifier(identifier);
    PutStringProperty(target, AlertProperty::IndicationIdentifier, identifier);
    PutStringProperty(target, AlertProperty::IndicationTime, GetCurrentCimDateTime());
    FillOperatingSystem(target);
    FillNetworkAddresses(target);
    CWideString name;
    GetLocalComputerName(name);  // for the path of step 7
    for (LPCWSTR property :
         {AlertProperty::SystemSerialNumber, AlertProperty::SystemProductID, AlertProperty::SystemModel})
      PutStringProperty(target, property, TEXT("value"));
    FillSystemName(target);
    PutStringProperty(target, AlertProperty::ProviderVersion, TEXT("2.10.0.12"));
    for (LPCWSTR property :
         {AlertProperty::Description, AlertProperty::OtherAlertType, AlertProperty::OtherSeverity,
          AlertProperty::Summary, AlertProperty::OtherEventCategory, AlertProperty::ProbableCauseDescription})
      PutStringProperty(target, property, TEXT("metadata text"));
    for (LPCWSTR property : {AlertProperty::AlertType, AlertProperty::PerceivedSeverity, AlertProperty::ProbableCause})
      PutUInt16Property(target, property, 5);
    PutUInt32Property(target, AlertProperty::EventCategory, 7);
    PutStringArrayProperty(target, AlertProperty::RecommendedActions, CWideStringList{TEXT("a"), TEXT("b")});
  }
}
BENCHMARK(BM_RestOfOneIndication)->Unit(benchmark::kMicrosecond);

// The two platform reads inside the rest that cost the most: the adapter enumeration and the
// computer name (looked up twice per indication).
void BM_NetworkAddressesStep(benchmark::State& state) {
  alerttest::AlertMachine& machine = Machine();
  for (auto _ : state) {
    state.PauseTiming();
    com_ptr<IWbemClassObject> indication = machine.SpawnIndication();
    state.ResumeTiming();
    FillNetworkAddresses(indication.get());
  }
}
BENCHMARK(BM_NetworkAddressesStep)->Unit(benchmark::kMicrosecond);

void BM_LocalComputerName(benchmark::State& state) {
  for (auto _ : state) {
    CWideString name;
    benchmark::DoNotOptimize(GetLocalComputerName(name));
  }
}
BENCHMARK(BM_LocalComputerName)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    alerttest::AlertMachine machine;
    machine.AddLocalSystemWithPackage(kPackage);
    machine.Compile(kIdentity);
    g_machine = &machine;
    benchmark::RunSpecifiedBenchmarks();
    g_machine = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
