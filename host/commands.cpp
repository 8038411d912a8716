/*
 * Carries out the thresholds, query and status subcommands through WMI, writing results to `out`
 * and failures to `err` and returning the exit code. The Run functions hold a Session while the
 * matching OnService function connects to a namespace and does the work; the OnService functions
 * open no session themselves, so the service must already be reachable when they are called.
 * Status goes its own way: it prints the machine's state first and opens a session, with set-up
 * turned off, only when something has been deployed.
 */
#include "commands.h"

#include <cstdio>
#include <map>
#include <set>
#include <type_traits>
#include <variant>

#include <machine.h>
#include <utf.h>
#include <objbase.h>
#include <windows.h>

#include "disk_state.h"
#include "disk_state_view.h"
#include "log_check.h"
#include "module_registration.h"
#include "registry_text.h"
#include "session.h"
#include "text_escape.h"
#include "thresholds.h"
#include "wbem/consumers/consumer_record.h"
#include "wbem/wql/parser.h"
#include "wmi_client.h"

namespace host {

// A null result means the failure is already on `err`, prefixed with the subcommand, so callers
// only have to return 1.
std::unique_ptr<Session> OpenSessionFor(const char* subcommand, std::ostream& err) {
  SessionOptions options;
  options.disks = ReadDisks;
  std::string error;
  auto session = Session::Open(std::move(options), error);
  if (!session) err << "wmihost " << subcommand << ": " << error << "\n";
  return session;
}

namespace {

// Writes the whole failure message itself, so a caller only returns 1 on false. A namespace that
// does not exist is worded apart from one that cannot be opened, and the result code follows in
// both cases.
bool Connect(const char* subcommand, std::string_view ns, com_ptr<IWbemServices>& services, std::ostream& err) {
  const HRESULT hr = ConnectNamespace(ns, services);
  if (SUCCEEDED(hr)) return true;
  err << "wmihost " << subcommand << ": ";
  if (hr == WBEM_E_INVALID_NAMESPACE) {
    err << "there is no namespace '" << ns << "'";
  } else {
    err << "cannot open namespace '" << ns << "'";
  }
  err << ": " << HResultText(hr) << "\n";
  return false;
}

// One row per disk, whatever its name holds.
void PrintThresholdTable(const std::vector<DiskThresholds>& rows, std::ostream& out) {
  std::vector<std::string> names;
  // Starts at the length of "DISK", so that `width - 4` below cannot wrap around when the names
  // are shorter or there are no rows.
  size_t width = 4;
  // Escapes and measures in one step: emplace_back returns the stored name, so the width counts
  // the escaped form that is printed, not the raw one.
  for (const auto& row : rows) width = std::max(width, names.emplace_back(EscapeForLine(row.disk)).size());
  char line[64];
  out << "DISK" << std::string(width - 4, ' ') << "  WARNING  CRITICAL\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    // Two spaces, a six-wide number and the percent sign make nine characters, as wide as "
    // WARNING"; the second column makes ten, as wide as "  CRITICAL".
    std::snprintf(line, sizeof line, "  %6u%%  %7u%%", rows[i].warning, rows[i].critical);
    out << names[i] << std::string(width - names[i].size(), ' ') << line;
    // A pair stored by MOF that the module passes over is shown, not hidden.
    const std::string never = NeverAlertsReason({rows[i].warning, rows[i].critical});
    out << (never.empty() ? "" : "  never alerts: " + never) << "\n";
  }
}

}  // namespace

// Each case leaves its outcome in `hr` and prints its own success text. A failure that a case has
// not worded itself falls through to the common message at the end and returns 1; values out of
// range and a command of another kind return kExitUsage instead.
int ThresholdsOnService(const Command& command, std::ostream& out, std::ostream& err) {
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
    case CommandKind::ThresholdsSet: {
      // A request from another account was not checked by this process's command line.
      std::string invalid;
      if (!ValidateThresholds(command.warning, command.critical, invalid)) {
        err << "wmihost thresholds set: " << invalid << "\n";
        return kExitUsage;
      }
      hr = SetThresholds(ns.get(), {command.disk, command.warning, command.critical});
      if (SUCCEEDED(hr)) {
        out << EscapeForLine(command.disk) << ": warning " << command.warning << "%, critical " << command.critical
            << "% used\n";
      }
      break;
    }
    case CommandKind::ThresholdsRemove:
      hr = RemoveThresholds(ns.get(), command.disk);
      // Taken out before the common failure message, which would show the code but not the disk's
      // name.
      if (hr == WBEM_E_NOT_FOUND) {
        err << "wmihost thresholds remove: disk '" << EscapeForLine(command.disk) << "' has no thresholds\n";
        return 1;
      }
      if (SUCCEEDED(hr)) out << EscapeForLine(command.disk) << ": thresholds removed\n";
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

namespace {

// Gathers the properties a WHERE expression names, from left to right and with repeats kept: `Size
// > 10 AND NOT Name IS NULL` yields Size, then Name. The pointers lead into the expression tree,
// so the parsed query must outlive `out`.
void CollectProperties(const wbem::wql::Expr& e, std::vector<const wbem::wql::PropertyPath*>& out) {
  using namespace wbem::wql;
  std::visit(
      [&](const auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Comparison>) {
          // A property may stand on either side of a comparison, or on both; a side that is not a
          // property is passed over.
          for (const Operand* side : {&node.lhs, &node.rhs}) {
            if (side->property()) out.push_back(side->property());
          }
        } else if constexpr (std::is_same_v<Node, NullTest> || std::is_same_v<Node, IsA>) {
          out.push_back(&node.property);
        } else if constexpr (std::is_same_v<Node, Not>) {
          CollectProperties(*node.operand, out);
        } else {
          // The node kinds left over hold a list of operands. A new kind with another shape needs
          // its own branch above, or this one will not compile.
          for (const ExprPtr& operand : node.operands) CollectProperties(*operand, out);
        }
      },
      e.node);
}

// The first property the query names that `cls` does not have; empty when it has them all.
std::string MissingProperty(IWbemClassObject* cls, const wbem::wql::Query& query) {
  // The select list goes in before the WHERE clause, so when both name something unknown, the one
  // from the select list is reported.
  std::vector<const wbem::wql::PropertyPath*> named;
  for (const auto& p : query.properties) named.push_back(&p);
  if (query.where) CollectProperties(*query.where, named);
  for (const wbem::wql::PropertyPath* path : named) {
    // Only the first name of a path is looked up, since later names would belong to whatever that
    // property holds, not to `cls`.
    const std::u16string& name = path->names.front();
    if (name.starts_with(u"__")) continue;  // system names are on every object
    unique_variant value;
    // The value itself is not used; what counts is whether Get succeeds for this name.
    if (FAILED(cls->Get(name.c_str(), 0, value.put(), nullptr, nullptr))) return platform::ToUtf8(name);
  }
  return {};
}

// The service refuses a query with a code only; say which name in it is unknown, where the
// code says that a name is.
std::string DescribeQueryFailure(IWbemServices* ns, const Command& command, const wbem::wql::Query& query,
                                 HRESULT hr) {
  const std::string where = " in namespace '" + command.queryNamespace + "'";
  const std::string cls = platform::ToUtf8(query.class_name);
  if (query.is_meta_class()) return HResultText(hr);
  com_ptr<IWbemClassObject> definition;
  // Two things must agree before the class is called missing: its definition cannot be loaded, and
  // the query itself failed with a code that fits. Otherwise, as when access was denied, the
  // query's own code is shown alone.
  if (FAILED(GetObjectByPath(ns, cls, definition))) {
    const bool unknown = hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_NOT_FOUND;
    return unknown ? "no class '" + cls + "'" + where + ": " + HResultText(hr) : HResultText(hr);
  }
  if (hr == WBEM_E_INVALID_QUERY || hr == WBEM_E_INVALID_PROPERTY || hr == WBEM_E_NOT_FOUND) {
    if (const std::string missing = MissingProperty(definition.get(), query); !missing.empty()) {
      return "class '" + cls + "'" + where + " has no property '" + missing + "': " + HResultText(hr);
    }
  }
  return HResultText(hr);
}

}  // namespace

int QueryOnService(const Command& command, std::ostream& out, std::ostream& err) {
  // The service refuses a bad query with a code only; show people where it went wrong.
  const wbem::wql::ParseResult parsed = wbem::wql::parse(platform::ToUtf16(command.wql));
  if (!parsed.error.ok()) {
    err << "wmihost query: " << HResultText(parsed.error.code) << ": " << parsed.error.describe() << "\n";
    return 1;
  }
  com_ptr<IWbemServices> ns;
  if (!Connect("query", command.queryNamespace, ns, err)) return 1;
  ObjectList rows;
  // The service gets the text as it was typed. The local parse is kept until here because
  // DescribeQueryFailure walks its tree when the service refuses the query.
  const HRESULT hr = QueryObjects(ns.get(), command.wql, rows);
  if (FAILED(hr)) {
    err << "wmihost query: " << DescribeQueryFailure(ns.get(), command, *parsed.query, hr) << "\n";
    return 1;
  }
  // Rows are printed only after the whole query has succeeded, so a failed one leaves `out` empty.
  for (auto& row : rows) {
    out << (command.queryJson ? FormatObjectJson(row.get()) + "\n" : ObjectText(row.get()));
  }
  return 0;
}

namespace {

// "registered" only when every class of the module resolves to a module file that exists.
void PrintModuleStatus(std::ostream& out) {
  const std::vector<ClassRegistration> registration = ReadModuleRegistration();
  const std::vector<std::string> problems = RegistrationProblems(registration);
  // A set, because several classes may name the same file and it should be listed once.
  std::set<std::string> files;
  for (const ClassRegistration& r : registration) {
    if (!r.file.empty()) files.insert(EscapeForLine(r.file));
  }
  out << "module:         ";
  // Tested before the problems, so that a machine with no module file at all reads as not
  // registered and not as a list of faults.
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
  // Walks the tree with `pending` as a stack, so the child listed last is visited first: if root
  // lists A and then B, the result is root, root\B, root\A, with anything below B coming before A.
  // A namespace goes into the result before it is opened, so one that cannot be read is still
  // listed, but its children are not found.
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
  // Keyed by the consumer's full name; if two records carry the same one, the later replaces the
  // earlier.
  std::map<std::string, wbem::consumers::ConsumerRecord> records;
  for (auto& r : wbem::consumers::ReadConsumerRecords()) records[r.consumer] = r;
  std::vector<std::string> consumers, bindings;
  for (const std::string& ns : AllNamespaces()) {
    com_ptr<IWbemServices> services;
    if (FAILED(ConnectNamespace(ns, services))) continue;
    ObjectList rows;
    if (SUCCEEDED(QueryObjects(services.get(), "SELECT * FROM __EventConsumer", rows))) {
      for (auto& row : rows) {
        // This spelling, namespace, colon, relative path, is the key looked up in `records`, so it
        // must match the one the records use. The lookup takes the raw name; only the printed line
        // is escaped.
        const std::string name = ns + ":" + GetString(row.get(), u"__RELPATH").value_or("");
        std::string line = "  " + EscapeForLine(name);
        if (auto r = records.find(name); r != records.end()) {
          line += "\n      last delivery: " + (r->second.lastDelivery.empty() ? "none" : r->second.lastDelivery);
          line += "\n      last failure:  " + (r->second.lastFailure.empty() ? "none" : r->second.lastFailure);
          line += "\n      " + r->second.counts;
        }
        consumers.push_back(line);
      }
    }
    // The list is used again for the bindings, and consumers left in it must not be printed as
    // such.
    rows.clear();
    if (SUCCEEDED(QueryObjects(services.get(), "SELECT * FROM __FilterToConsumerBinding", rows))) {
      for (auto& row : rows) {
        bindings.push_back("  " + EscapeForLine(ns + ": " + GetString(row.get(), u"Filter").value_or("") + " -> " +
                                         GetString(row.get(), u"Consumer").value_or("")));
      }
    }
  }
  // Both lists are filled over all the namespaces before anything is printed, so each heading
  // appears once.
  out << "permanent consumers:\n";
  for (const auto& c : consumers) out << c << "\n";
  out << "bindings:\n";
  for (const auto& b : bindings) out << b << "\n";
}


// The disks' rows, read through the service this process has started or runs.
int PrintDisks(std::ostream& out, std::ostream& err) {
  com_ptr<IWbemServices> ns;
  if (!Connect("status", kThresholdNamespace, ns, err)) return 1;
  std::vector<DiskThresholds> thresholds;
  ListThresholds(ns.get(), thresholds);
  std::map<std::string, uint32_t> usedNow;
  // Readings give the free share while thresholds are stated as used, so 35% free is kept as 65.
  for (const DiskReading& disk : ReadDisks()) usedNow[disk.name] = 100 - disk.percentFree;
  out << "disks:\n";
  for (const auto& t : thresholds) {
    out << "  " << EscapeForLine(t.disk) << ": warning " << t.warning << "%, critical " << t.critical << "% used";
    const auto now = usedNow.find(t.disk);
    // A disk can have thresholds without being among the current readings; its row then leaves out
    // the "now" part.
    if (now != usedNow.end()) out << "; now " << now->second << "% used";
    if (const std::string never = NeverAlertsReason({t.warning, t.critical}); !never.empty()) {
      out << "; never alerts: " << never;
    }
    out << "\n";
  }
  PrintDiskStates(ns.get(), out);
  PrintSubscriptions(out);
  return 0;
}

// What status shows before the disks; `root` as this process names it.
DeploymentState PrintMachineStatus(const std::string& root, std::ostream& out) {
  out << "machine root:   " << EscapeForLine(root) << "\n";
  PrintModuleStatus(out);
  const DeploymentState deployment = ReadDeploymentState();
  PrintDeploymentStatus(deployment, out);
  out << "diagnostic log: " << EscapeForLine(DiagnosticLogFolder()) << "QXWBEMServer.log\n";
  if (const std::string off = DiagnosticLogOffReason(); !off.empty()) {
    out << "                " << EscapeForLine(off) << "\n";
  }
  return deployment;
}

}  // namespace

int StatusOnService(std::ostream& out, std::ostream& err) {
  const DeploymentState deployment = PrintMachineStatus(platform::MachineRoot(), out);
  // With nothing compiled the disks are skipped, and that still counts as success.
  return deployment == DeploymentState::None ? 0 : PrintDisks(out, err);
}

int RunThresholdsCommand(const Command& command, std::ostream& out, std::ostream& err) {
  auto session = OpenSessionFor("thresholds", err);
  return session ? ThresholdsOnService(command, out, err) : 1;
}

int RunQueryCommand(const Command& command, std::ostream& out, std::ostream& err) {
  // A bad query is shown without setting the machine up first.
  const wbem::wql::ParseResult parsed = wbem::wql::parse(platform::ToUtf16(command.wql));
  // The same text fails the same parse inside QueryOnService, which prints the error and returns
  // before it connects, so no session is needed on this path.
  if (!parsed.error.ok()) return QueryOnService(command, out, err);
  auto session = OpenSessionFor("query", err);
  return session ? QueryOnService(command, out, err) : 1;
}

// Looks only: status registers and compiles nothing, so what it shows is the machine as it is.
int RunStatusCommand(std::ostream& out, std::ostream& err) {
  std::string root, error;
  if (!OpenMachineRoot(root, error)) {
    err << "wmihost status: " << error << "\n";
    return 1;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    err << "wmihost status: cannot start COM\n";
    return 1;
  }
  const DeploymentState deployment = PrintMachineStatus(root, out);
  int result = 0;
  if (deployment != DeploymentState::None) {
    SessionOptions options;
    options.setUp = false;
    // Lives only inside this block, so the session is gone before CoUninitialize runs below.
    auto session = Session::Open(std::move(options), error);
    if (session) {
      result = PrintDisks(out, err);
    } else {
      err << "wmihost status: " << error << "\n";
      result = 1;
    }
  }
  // Balances the CoInitializeEx above. Every path after that call succeeds ends here, with the
  // outcome kept in `result`; an early return in between would skip it.
  CoUninitialize();
  return result;
}

}  // namespace host
