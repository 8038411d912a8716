/*
 * Prints the state of the machine: first the root, module registration, deployment and diagnostic
 * log, then the disks, their states and the event subscriptions, which are queried through the
 * service. The deployment state links the halves: with DeploymentState::None the output stops
 * after the first half and the exit code is still success. StatusSubcommand::Run() prepares the
 * root, COM and a session for itself, while StatusOnService() relies on a caller that already has
 * them. Both go through PrintMachineStatus() and PrintDisks(), so the two outputs share their
 * layout.
 */
#include "commands/status.h"

#include <map>
#include <set>

#include <CLI/CLI.hpp>
#include <machine.h>
#include <objbase.h>

#include "commands/on_service.h"
#include "commands/service_access.h"
#include "disk_state.h"
#include "disk_state_view.h"
#include "disks.h"
#include "exit_codes.h"
#include "log_check.h"
#include "module_registration.h"
#include "registry_text.h"
#include "text_escape.h"
#include "host/thresholds.h"
#include "wbem/consumers/consumer_record.h"
#include "wmi_client.h"

namespace host {

namespace {

// "registered" only when every class of the module resolves to a module file that exists.
void PrintModuleStatus(std::ostream& out) {
  const std::vector<ClassRegistration> registration = ReadModuleRegistration();
  const std::vector<std::string> problems = RegistrationProblems(registration);
  // A set, because classes served by the same module file would otherwise repeat its name; it also
  // puts the files in sorted order.
  std::set<std::string> files;
  for (const ClassRegistration& r : registration) {
    if (!r.file.empty()) files.insert(EscapeForLine(r.file));
  }
  out << "module:         ";
  // The order of the tests matters: no file at all reads as "not registered" even when there are
  // problems, so the problems are listed only for a registration that names at least one file.
  if (files.empty()) {
    out << "not registered (wmihost run registers it)\n";
  } else if (!problems.empty()) {
    out << "not usable:";
    for (const std::string& problem : problems) out << "\n                " << EscapeForLine(problem);
    out << "\n                (wmihost run registers the module again)\n";
  } else {
    std::string list;
    for (const std::string& file : files) list += (list.empty() ? "" : ", ") + file;
    out << "registered, " << list << "\n";
  }
}

void PrintDeploymentStatus(DeploymentState state, std::ostream& out) {
  out << "deployment:     ";
  switch (state) {
    case DeploymentState::None: out << "not compiled (wmihost run compiles it)\n"; break;
    case DeploymentState::Other:
      out << "compiled by another version of wmihost (wmihost run compiles this one)\n";
      break;
    case DeploymentState::Current: out << "compiled\n"; break;
  }
}

// Every namespace below root, root first.
std::vector<std::string> AllNamespaces() {
  // __NAMESPACE lists only direct children, so pending works as a stack: popping "root" pushes
  // "root\CIMv2" and its siblings, and the last one pushed is visited next. A namespace joins the
  // result before it is opened, so one that fails to open is still returned, just without
  // children.
  std::vector<std::string> all, pending{"root"};
  while (!pending.empty()) {
    std::string ns = std::move(pending.back());
    pending.pop_back();
    all.push_back(ns);
    com_ptr<IWbemServices> services;
    ObjectList children;
    // The || keeps QueryObjects() from being called with services when the connection failed.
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
  // Both lists are gathered over all namespaces before anything is printed, so each heading
  // appears once. A namespace or query that fails adds no lines and does not stop the rest.
  std::vector<std::string> consumers, bindings;
  for (const std::string& ns : AllNamespaces()) {
    com_ptr<IWbemServices> services;
    if (FAILED(ConnectNamespace(ns, services))) continue;
    ObjectList rows;
    if (SUCCEEDED(QueryObjects(services.get(), "SELECT * FROM __EventConsumer", rows))) {
      for (auto& row : rows) {
        const std::string name = ns + ":" + GetString(row.get(), u"__RELPATH").value_or("");
        std::string line = "  " + EscapeForLine(name);
        // The lookup uses the raw name, since the escaped form is for display and could miss a
        // record whose name has escaped characters. A consumer without a record prints just its
        // name.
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
        bindings.push_back("  " + EscapeForLine(ns + ": " + GetString(row.get(), u"Filter").value_or("") + " -> " +
                                         GetString(row.get(), u"Consumer").value_or("")));
      }
    }
  }
  out << "permanent consumers:\n";
  for (const auto& c : consumers) out << c << "\n";
  out << "bindings:\n";
  for (const auto& b : bindings) out << b << "\n";
}


// The disks' rows, read through the service this process has started or runs.
int PrintDisks(std::ostream& out, std::ostream& err) {
  com_ptr<IWbemServices> ns;
  if (!Connect("status", kThresholdNamespace, ns, err)) return kExitFailed;
  std::vector<DiskThresholds> thresholds;
  ListThresholds(ns.get(), thresholds);
  std::map<std::string, uint32_t> usedNow;
  // Readings give free space while thresholds are in used space: 18% free becomes 82% used.
  for (const DiskReading& disk : ReadDisks()) usedNow[disk.name] = 100 - disk.percentFree;
  out << "disks:\n";
  for (const auto& t : thresholds) {
    out << "  " << EscapeForLine(t.disk) << ": warning " << t.warning << "%, critical " << t.critical << "% used";
    const auto now = usedNow.find(t.disk);
    // A disk with thresholds but no reading keeps its line without the "now" part; looking it up
    // with [] would insert it and show a false 0%.
    if (now != usedNow.end()) out << "; now " << now->second << "% used";
    if (const std::string never = NeverAlertsReason({t.warning, t.critical}); !never.empty()) {
      out << "; never alerts: " << never;
    }
    out << "\n";
  }
  PrintDiskStates(ns.get(), out);
  PrintSubscriptions(out);
  return kExitOk;
}

// What status shows before the disks; `root` as this process names it.
DeploymentState PrintMachineStatus(const std::string& root, std::ostream& out) {
  out << "machine root:   " << EscapeForLine(root) << "\n";
  PrintModuleStatus(out);
  const DeploymentState deployment = ReadDeploymentState();
  PrintDeploymentStatus(deployment, out);
  out << "diagnostic log: " << EscapeForLine(DiagnosticLogFile()) << "\n";
  if (const std::string off = DiagnosticLogOffReason(); !off.empty()) {
    out << "                " << EscapeForLine(off) << "\n";
  }
  return deployment;
}

}  // namespace

int StatusOnService(std::ostream& out, std::ostream& err) {
  const DeploymentState deployment = PrintMachineStatus(platform::MachineRoot(), out);
  return deployment == DeploymentState::None ? kExitOk : PrintDisks(out, err);
}

CLI::App* StatusSubcommand::Define(CLI::App& app) {
  return app.add_subcommand("status", "Show what is registered, the watched disks and the log's place");
}

std::optional<endpoints::Request> StatusSubcommand::RequestForService() const {
  endpoints::Request request;
  request.operation = endpoints::Operation::Status;
  return request;
}

// Looks only: status registers and compiles nothing, so what it shows is the machine as it is.
int StatusSubcommand::Run(Console& console) {
  std::ostream& out = console.out;
  std::ostream& err = console.err;
  const wbem::Result<std::string> root = OpenMachineRoot();
  if (!root) {
    err << "wmihost status: " << root.error().message << "\n";
    return kExitFailed;
  }
  // Once COM has started, every path must reach CoUninitialize(), which is why the later failures
  // set result instead of returning.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    err << "wmihost status: cannot start COM\n";
    return kExitFailed;
  }
  const DeploymentState deployment = PrintMachineStatus(*root, out);
  int result = kExitOk;
  if (deployment != DeploymentState::None) {
    SessionOptions options;
    options.setUp = false;
    // The session lives in this block so that it lasts through PrintDisks() and is destroyed
    // before CoUninitialize().
    auto session = Session::Open(std::move(options));
    if (session) {
      result = PrintDisks(out, err);
    } else {
      err << "wmihost status: " << session.error().message << "\n";
      result = kExitFailed;
    }
  }
  CoUninitialize();
  return result;
}

}  // namespace host
