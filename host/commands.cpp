#include "commands.h"

#include <cstdio>
#include <map>

#include <machine.h>
#include <utf.h>
#include <windows.h>

#include "registry_text.h"
#include "session.h"
#include "thresholds.h"
#include "wbem/consumers/consumer_record.h"
#include "wbem/wql/parser.h"
#include "wmi_client.h"

namespace host {

std::unique_ptr<Session> OpenSessionFor(const char* subcommand, std::ostream& err) {
  SessionOptions options;
  options.disks = ReadDisks;
  std::string error;
  auto session = Session::Open(std::move(options), error);
  if (!session) err << "wmihost " << subcommand << ": " << error << "\n";
  return session;
}

namespace {

bool Connect(const char* subcommand, std::string_view ns, com_ptr<IWbemServices>& services, std::ostream& err) {
  const HRESULT hr = ConnectNamespace(ns, services);
  if (SUCCEEDED(hr)) return true;
  err << "wmihost " << subcommand << ": cannot open namespace '" << ns << "': " << HResultText(hr) << "\n";
  return false;
}

void PrintThresholdTable(const std::vector<DiskThresholds>& rows, std::ostream& out) {
  size_t width = 4;
  for (const auto& row : rows) width = std::max(width, row.disk.size());
  char line[64];
  out << "DISK" << std::string(width - 4, ' ') << "  WARNING  CRITICAL\n";
  for (const auto& row : rows) {
    std::snprintf(line, sizeof line, "  %6u%%  %7u%%\n", row.warning, row.critical);
    out << row.disk << std::string(width - row.disk.size(), ' ') << line;
  }
}

}  // namespace

int RunThresholdsCommand(const Command& command, std::ostream& out, std::ostream& err) {
  auto session = OpenSessionFor("thresholds", err);
  if (!session) return 1;
  com_ptr<IWbemServices> ns;
  if (!Connect("thresholds", kThresholdNamespace, ns, err)) return 1;
  HRESULT hr = S_OK;
  switch (command.kind) {
    case CommandKind::ThresholdsList: {
      std::vector<DiskThresholds> rows;
      hr = ListThresholds(ns.get(), rows);
      if (SUCCEEDED(hr)) PrintThresholdTable(rows, out);
      break;
    }
    case CommandKind::ThresholdsSet:
      hr = SetThresholds(ns.get(), {command.disk, command.warning, command.critical});
      if (SUCCEEDED(hr)) {
        out << command.disk << ": warning " << command.warning << "%, critical " << command.critical << "% used\n";
      }
      break;
    case CommandKind::ThresholdsRemove:
      hr = RemoveThresholds(ns.get(), command.disk);
      if (hr == WBEM_E_NOT_FOUND) {
        err << "wmihost thresholds remove: disk '" << command.disk << "' has no thresholds\n";
        return 1;
      }
      if (SUCCEEDED(hr)) out << command.disk << ": thresholds removed\n";
      break;
    default:
      return kExitUsage;
  }
  if (FAILED(hr)) {
    err << "wmihost thresholds: " << HResultText(hr) << "\n";
    return 1;
  }
  return 0;
}

int RunQueryCommand(const Command& command, std::ostream& out, std::ostream& err) {
  // The service refuses a bad query with a code only; show people where it went wrong.
  const wbem::wql::ParseResult parsed = wbem::wql::parse(platform::ToUtf16(command.wql));
  if (!parsed.error.ok()) {
    err << "wmihost query: " << HResultText(parsed.error.code) << ": " << parsed.error.describe() << "\n";
    return 1;
  }
  auto session = OpenSessionFor("query", err);
  if (!session) return 1;
  com_ptr<IWbemServices> ns;
  if (!Connect("query", command.queryNamespace, ns, err)) return 1;
  ObjectList rows;
  const HRESULT hr = QueryObjects(ns.get(), command.wql, rows);
  if (FAILED(hr)) {
    err << "wmihost query: " << HResultText(hr) << "\n";
    return 1;
  }
  for (auto& row : rows) {
    out << (command.queryJson ? FormatObjectJson(row.get()) + "\n" : ObjectText(row.get()));
  }
  return 0;
}

namespace {

std::string RegistryText(HKEY root, const char16_t* key, const char16_t* value) {
  return platform::ToUtf8(ReadRegistryString(root, key, value));
}

// Every namespace below root, root first.
std::vector<std::string> AllNamespaces() {
  std::vector<std::string> all, pending{"root"};
  while (!pending.empty()) {
    std::string ns = std::move(pending.back());
    pending.pop_back();
    all.push_back(ns);
    com_ptr<IWbemServices> services;
    ObjectList children;
    if (FAILED(ConnectNamespace(ns, services)) || FAILED(QueryObjects(services.get(), "SELECT * FROM __NAMESPACE", children)))
      continue;
    for (auto& child : children)
      if (auto name = GetString(child.get(), u"Name")) pending.push_back(ns + "\\" + *name);
  }
  return all;
}

// The permanent consumers (with what the service last did with each) and the bindings.
void PrintSubscriptions(std::ostream& out) {
  std::map<std::string, wbem::consumers::ConsumerRecord> records;
  for (auto& r : wbem::consumers::ReadConsumerRecords()) records[r.consumer] = r;
  std::vector<std::string> consumers, bindings;
  for (const std::string& ns : AllNamespaces()) {
    com_ptr<IWbemServices> services;
    if (FAILED(ConnectNamespace(ns, services))) continue;
    ObjectList rows;
    if (SUCCEEDED(QueryObjects(services.get(), "SELECT * FROM __EventConsumer", rows))) {
      for (auto& row : rows) {
        const std::string name = ns + ":" + GetString(row.get(), u"__RELPATH").value_or("");
        std::string line = "  " + name;
        if (auto r = records.find(name); r != records.end()) {
          line += "\n      last delivery: " + (r->second.lastDelivery.empty() ? "none" : r->second.lastDelivery);
          line += "\n      last failure:  " + (r->second.lastFailure.empty() ? "none" : r->second.lastFailure);
          line += "\n      " + r->second.counts;
        }
        consumers.push_back(line);
      }
    }
    rows.clear();
    if (SUCCEEDED(QueryObjects(services.get(), "SELECT * FROM __FilterToConsumerBinding", rows))) {
      for (auto& row : rows) {
        bindings.push_back("  " + ns + ": " + GetString(row.get(), u"Filter").value_or("") + " -> " +
                           GetString(row.get(), u"Consumer").value_or(""));
      }
    }
  }
  out << "permanent consumers:\n";
  for (const auto& c : consumers) out << c << "\n";
  out << "bindings:\n";
  for (const auto& b : bindings) out << b << "\n";
}

}  // namespace

int RunStatusCommand(std::ostream& out, std::ostream& err) {
  auto session = OpenSessionFor("status", err);
  if (!session) return 1;
  out << "machine root:   " << platform::MachineRoot() << "\n";
  const std::string server = RegistryText(HKEY_CLASSES_ROOT, kModuleServerKey, nullptr);
  out << "module:         " << (server.empty() ? "not registered" : "registered, " + server) << "\n";
  std::string folder = RegistryText(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogFolder");
  if (folder.empty()) folder = "C:\\WINDOWS\\system32\\wbem\\logs\\";
  out << "diagnostic log: " << folder << "QXWBEMServer.log\n";

  com_ptr<IWbemServices> ns;
  if (!Connect("status", kThresholdNamespace, ns, err)) return 1;
  std::vector<DiskThresholds> thresholds;
  ListThresholds(ns.get(), thresholds);
  std::map<std::string, uint32_t> usedNow;
  for (const DiskReading& disk : ReadDisks()) usedNow[disk.name] = 100 - disk.percentFree;
  out << "disks:\n";
  for (const auto& t : thresholds) {
    out << "  " << t.disk << ": warning " << t.warning << "%, critical " << t.critical << "% used";
    const auto now = usedNow.find(t.disk);
    if (now != usedNow.end()) out << "; now " << now->second << "% used";
    out << "\n";
  }
  PrintSubscriptions(out);
  return 0;
}

}  // namespace host
