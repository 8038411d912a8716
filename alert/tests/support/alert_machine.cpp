/*
 * Builds an isolated WMI environment for a test: it creates root\QXQ in a repository, starts the
 * service on that repository and compiles MOF text into it. The indication class is generated from
 * a property table plus the caller's overrides, while the source classes come from test data
 * files. Instances are added through the repository but read through a connection to the service,
 * which works because both share one repository object. Object paths start from the class path the
 * service reports. Setup failures throw, which ends the test that asked for the machine.
 */
#include "alert/tests/support/alert_machine.h"

#include <utf.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "alert/tests/support/recording_object.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace alerttest {

namespace {

// The deployment's indication class (host/deploy/30-qxq.mof), in declaration order.
const std::vector<std::pair<std::string, std::string>>& IndicationProperties() {
  static const std::vector<std::pair<std::string, std::string>> kProperties = {
      {"AlertingElementFormat", "string"},
      {"AlertingManagedElement", "string"},
      {"AlertType", "uint16"},
      {"ClusterWideEvent", "boolean"},
      {"CorrelatedIndications", "string[]"},
      {"Description", "string"},
      {"EventCategory", "uint32"},
      {"EventID", "string"},
      {"EventTime", "datetime"},
      {"IndicationIdentifier", "string"},
      {"IndicationTime", "datetime"},
      {"InformationURL", "string"},
      {"NetworkAddresses", "string[]"},
      {"ObservedValue", "string"},
      {"OSType", "uint16"},
      {"OSVersion", "string"},
      {"OtherAlertingElementFormat", "string"},
      {"OtherAlertType", "string"},
      {"OtherEventCategory", "string"},
      {"OtherSeverity", "string"},
      {"PerceivedSeverity", "uint16"},
      {"ProbableCause", "uint16"},
      {"ProbableCauseDescription", "string"},
      {"ProviderName", "string"},
      {"ProviderVersion", "string"},
      {"Query", "string"},
      {"RecommendedActions", "string[]"},
      {"Summary", "string"},
      {"SystemCreationClassName", "string"},
      {"SystemModel", "string"},
      {"SystemName", "string"},
      {"SystemSerialNumber", "string"},
      {"SystemProductID", "string"},
      {"ThresholdValue", "string"},
      {"Trending", "uint16"},
      {"UserComment", "string"},
  };
  return kProperties;
}

// Throws when the file can't be opened, so a wrong path isn't mistaken for MOF text that happens
// to be empty.
std::string ReadTestData(const std::string& name) {
  const std::string path = std::string(QX_ALERT_TESTDATA_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string MofString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string IndicationClassMof(const PropertyTypes& overrides) {
  std::string mof = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n";
  mof += "[Indication]\nclass QX_DiskThresholdIndication : __ExtrinsicEvent\n{\n";
  // Takes each pair by value, so neither the override nor the trimming of the suffix below changes
  // the static table that later calls reuse. An override for a name outside the table has no
  // effect.
  for (auto [name, type] : IndicationProperties()) {
    if (auto it = overrides.find(name); it != overrides.end()) type = it->second;
    if (type.empty()) continue;
    const bool isArray = type.ends_with("[]");
    // MOF writes the brackets after the property name, so string[] for NetworkAddresses is cut to
    // string and comes out as "string NetworkAddresses[];".
    if (isArray) type.resize(type.size() - 2);
    mof += "  " + type + " " + name + (isArray ? "[]" : "") + ";\n";
  }
  return mof + "};\n";
}

AlertMachine::ComApartment::ComApartment() {
  // S_FALSE, meaning COM was already initialized on this thread, counts as success and still needs
  // the matching CoUninitialize in the destructor. A thread already in a single-threaded apartment
  // gets RPC_E_CHANGED_MODE and throws here; the destructor then doesn't run, so the calls stay
  // balanced.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) throw std::runtime_error("CoInitializeEx failed");
}

AlertMachine::ComApartment::~ComApartment() { CoUninitialize(); }

const char kLocalizedMetadataMof[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
    "class QX_ErrorMetadataForAlertIndication { [key] string ErrorID1; [key] string ErrorID2; [key] string Language;"
    " string Description; uint16 Severity; string Summary; };\n"
    "instance of QX_ErrorMetadataForAlertIndication { ErrorID1 = \"QX Disk Threshold\"; ErrorID2 = \"1\";"
    " Language = \"en\"; Description = \"Disk %s is almost full.\"; Severity = 6; Summary = \"Disk full\"; };\n"
    "instance of QX_ErrorMetadataForAlertIndication { ErrorID1 = \"QX Disk Threshold\"; ErrorID2 = \"1\";"
    " Language = \"de\"; Description = \"Datentraeger %s ist fast voll.\"; Severity = 6; Summary = \"Voll\"; };\n";

AlertMachine::AlertMachine(const PropertyTypes& indicationOverrides, bool withSources, const char* metadataMof) {
  auto repository = wbem::Repository::ForMachine();
  if (!repository) throw std::runtime_error("no repository: " + repository.error().message);
  mRepository = *repository;
  if (wbem::Status created = mRepository->create_namespace(u"root\\QXQ"); !created)
    throw std::runtime_error("cannot create root\\QXQ: " + created.error().message);
  auto started = wbem::ScopedService::Start(mRepository);
  if (!started) throw std::runtime_error("the WMI service does not start: " + started.error().message);
  mService = std::move(*started);

  // Without the sources metadataMof is ignored too.
  if (withSources) {
    Compile(ReadTestData("qxq_sources.mof"));
    Compile(metadataMof != nullptr ? std::string(metadataMof) : ReadTestData("qxq_metadata.mof"));
  }
  // Compiled in both cases, so SpawnIndication also works on a machine that has no source classes.
  Compile(IndicationClassMof(indicationOverrides));
}

void AlertMachine::Compile(const std::string& mof) {
  const wbem::MofLoadResult result = wbem::CompileMofText(platform::ToUtf16(mof), "alert-fixture.mof", *mRepository);
  // Adds the whole MOF text to the first error, because much of it is assembled at run time and
  // can't be looked up in a file.
  if (!result.ok()) throw std::runtime_error("MOF does not compile: " + result.errors.front().text() + "\n" + mof);
}

// Members are destroyed in reverse order of declaration: the service first, then this reference to
// the repository, then COM, and the machine root last, after its users.
AlertMachine::~AlertMachine() = default;

com_ptr<IWbemServices> AlertMachine::Connect() const {
  com_ptr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void());
  if (FAILED(hr)) throw std::runtime_error("no WMI locator");
  unique_bstr ns(SysAllocString(TEXT("root\\QXQ")));
  com_ptr<IWbemServices> services;
  hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
  if (FAILED(hr)) throw std::runtime_error("cannot connect to root\\QXQ");
  return services;
}

// The instance exists only in memory and isn't stored in the repository. The generated class
// declares no default values, so its own properties start as NULL.
com_ptr<IWbemClassObject> AlertMachine::SpawnIndication() const {
  unique_bstr name(SysAllocString(TEXT("QX_DiskThresholdIndication")));
  com_ptr<IWbemClassObject> definition;
  HRESULT hr = Connect()->GetObject(name.get(), 0, nullptr, definition.put(), nullptr);
  if (FAILED(hr)) throw std::runtime_error("no indication class");
  com_ptr<IWbemClassObject> instance;
  hr = definition->SpawnInstance(0, instance.put());
  if (FAILED(hr)) throw std::runtime_error("SpawnInstance failed");
  return instance;
}

std::string AlertMachine::ClassPath(const std::string& className) const {
  unique_bstr name(SysAllocString(platform::ToUtf16(className).c_str()));
  com_ptr<IWbemClassObject> definition;
  // A class that can't be fetched gives an empty string rather than an exception, so callers that
  // need the class have to check for it.
  if (FAILED(Connect()->GetObject(name.get(), 0, nullptr, definition.put(), nullptr))) return {};
  return Render(definition.get(), "__PATH");
}

// The name goes between the quotes unescaped, so it must not contain quotes or backslashes.
std::string AlertMachine::ComputerSystemPath(const std::string& name) const {
  return ClassPath("QX_WinComputerSystem") + ".CreationClassName=\"QX_WinComputerSystem\",Name=\"" + name + "\"";
}

// Needs a machine built with the source classes, because both reference paths are looked up before
// the MOF is compiled. packageBody is raw MOF and must end its last assignment with a semicolon.
void AlertMachine::AddLocalSystemWithPackage(const std::string& packageBody) {
  const std::string name = ComputerName(ComputerNameDnsFullyQualified);
  Compile(
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\n"
      "instance of QX_WinComputerSystem { CreationClassName = \"QX_WinComputerSystem\"; Name = " +
      MofString(name) + "; };\n" + "instance of QX_PhysicalPackage { Tag = \"Chassis 0\"; " + packageBody + " };\n" +
      "instance of QX_ComputerSystemPackage { Antecedent = " +
      MofString(ClassPath("QX_PhysicalPackage") + ".Tag=\"Chassis 0\"") +
      "; Dependent = " + MofString(ComputerSystemPath(name)) + "; };\n");
}

void AlertMachine::DeleteInstance(const std::string& path) {
  unique_bstr text(SysAllocString(platform::ToUtf16(path).c_str()));
  const HRESULT hr = Connect()->DeleteInstance(text.get(), 0, nullptr, nullptr);
  // A fatal assertion leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(SUCCEEDED(hr)) << path << ": " << std::hex << hr;
}

std::string ComputerName(COMPUTER_NAME_FORMAT format) {
  WCHAR buffer[1024];
  // On input this is the capacity including the terminator; on success it becomes the length
  // without it, which is what the view below needs.
  DWORD size = 1024;
  if (!GetComputerNameExW(format, buffer, &size)) throw std::runtime_error("GetComputerNameExW failed");
  return platform::ToUtf8(std::u16string_view(buffer, size));
}

}  // namespace alerttest
