/*
 * Implements the thresholds command, from its option definitions to the changes in the namespace.
 * Define binds the arguments and Finish turns them into one checked ThresholdsOptions. From there
 * Run opens a session and calls ThresholdsOnService in this process, or RequestForService packs
 * the options into a request, which ThresholdsFromRequest turns back into options. Results go to
 * out, while errors and notes, such as which machine root changed, go to err.
 */
#include "commands/thresholds.h"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <casefold.h>
#include <machine.h>
#include <utf.h>

#include "commands/on_service.h"
#include "commands/service_access.h"
#include "exit_codes.h"
#include "text_escape.h"
#include "disk_state.h"
#include "disks.h"
#include "host/thresholds.h"
#include "watch_policy.h"
#include "wmi_client.h"

namespace host {

namespace {

// One row per disk, whatever its name holds.
void PrintThresholdTable(const std::vector<DiskThresholds>& rows, std::ostream& out) {
  std::vector<std::string> names;
  // Starts at 4, the length of the heading DISK, so width - 4 cannot wrap around when the names
  // are shorter or there are no rows. If the longest escaped name has 9 characters, the heading
  // gets 5 spaces of padding.
  size_t width = 4;
  for (const auto& row : rows) width = std::max(width, names.emplace_back(EscapeForLine(row.disk)).size());
  char line[64];
  out << "DISK" << std::string(width - 4, ' ') << "  WARNING  CRITICAL\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    // Two uint32_t values of at most ten digits, with their spaces and percent signs, come to 26
    // characters, so the 64-byte buffer holds any pair.
    std::snprintf(line, sizeof line, "  %6u%%  %7u%%", rows[i].warning, rows[i].critical);
    out << names[i] << std::string(width - names[i].size(), ' ') << line;
    // A pair stored by MOF that the module passes over is shown, not hidden.
    const std::string never = NeverAlertsReason({rows[i].warning, rows[i].critical});
    out << (never.empty() ? "" : "  never alerts: " + never) << "\n";
  }
}

// Default and Ignore have no operation of their own. RequestForService returns before calling this
// with either, so the List at the end is not reached for them there.
constexpr endpoints::Operation OperationOf(ThresholdsOptions::Action action) {
  switch (action) {
    case ThresholdsOptions::Action::List: return endpoints::Operation::ThresholdsList;
    case ThresholdsOptions::Action::Set: return endpoints::Operation::ThresholdsSet;
    case ThresholdsOptions::Action::Remove: return endpoints::Operation::ThresholdsRemove;
    case ThresholdsOptions::Action::Default:
    case ThresholdsOptions::Action::Ignore: break;
  }
  return endpoints::Operation::ThresholdsList;
}

// The mounts the policies watch now.
std::vector<DiskReading> WatchedDisks(IWbemServices* ns) {
  std::vector<WatchPolicy> policies;
  ReadWatchPolicies(ns, policies);
  return ReadDisks([&](const MountEntry& m) { return WatchDecision(policies, m); });
}

// The watched disk of that name (names compare without regard to case); none when not watched.
std::optional<DiskReading> FindWatched(IWbemServices* ns, std::string_view disk) {
  // The typed text first goes through DiskNameOfText to get the form of a disk name; then both
  // sides are converted to UTF-16 and folded before they are compared.
  const std::u16string key = platform::FoldCase(platform::ToUtf16(DiskNameOfText(disk)));
  for (DiskReading& d : WatchedDisks(ns)) {
    // The list is a temporary that belongs to this loop, and the function returns at once, so
    // nobody sees the element that was moved from.
    if (platform::FoldCase(platform::ToUtf16(d.name)) == key) return std::move(d);
  }
  return std::nullopt;
}

// Which machine a change went to, so an administrator with several roots knows.
void SayRootChanged(std::ostream& err) {
  err << "wmihost thresholds: changed machine root " << EscapeForLine(platform::MachineRoot()) << "\n";
}

// Called once a disk's own row is gone. It reads the policies afresh and asks PolicyThresholds
// which pair they give this mount and file system; it only reports and stores nothing itself.
void SayPolicyNowApplies(IWbemServices* ns, const DiskReading& watched, std::ostream& err) {
  std::vector<WatchPolicy> policies;
  ReadWatchPolicies(ns, policies);
  std::string policy;
  const ThresholdPair pair = PolicyThresholds(policies, watched.name, watched.fsType, &policy);
  err << "wmihost thresholds remove: " << EscapeForLine(watched.name) << ": the thresholds of policy "
      << EscapeForLine(policy) << " now apply (warning " << pair.warning << "%, critical " << pair.critical
      << "% used)\n";
}

}  // namespace

// The action stays at its List default unless the operation is set or remove. Default and Ignore
// can never come out of here, so a request cannot change a policy.
ThresholdsOptions ThresholdsFromRequest(const endpoints::Request& request) {
  ThresholdsOptions options;
  if (request.operation == endpoints::Operation::ThresholdsSet) options.action = ThresholdsOptions::Action::Set;
  if (request.operation == endpoints::Operation::ThresholdsRemove) options.action = ThresholdsOptions::Action::Remove;
  options.disk = request.disk;
  options.warning = request.warning;
  options.critical = request.critical;
  return options;
}

// Each action leaves its outcome in hr, and the code after the switch turns a failure into one
// message and kExitFailed. Two cases return early: a refused pair gives kExitUsage, and removing a
// row that does not exist gets its own text.
int ThresholdsOnService(const ThresholdsOptions& command, std::ostream& out, std::ostream& err) {
  com_ptr<IWbemServices> ns;
  if (!Connect("thresholds", kThresholdNamespace, ns, err)) return kExitFailed;
  HRESULT hr = S_OK;
  switch (command.action) {
    case ThresholdsOptions::Action::List: {
      std::vector<DiskThresholds> rows;
      hr = ListThresholds(ns.get(), rows);
      if (SUCCEEDED(hr)) PrintThresholdTable(rows, out);
      break;
    }
    case ThresholdsOptions::Action::Set: {
      // A request from another account was not checked by this process's command line.
      if (const wbem::Status valid = ValidateThresholds(command.warning, command.critical); !valid) {
        err << "wmihost thresholds set: " << valid.error().message << "\n";
        return kExitUsage;
      }
      // The row is stored first and the policy mark dropped second. hr then carries the result of
      // the second step, so success is printed only when both worked.
      hr = SetThresholds(ns.get(), {command.disk, command.warning, command.critical});
      // The row is the administrator's now: no policy moves it.
      if (SUCCEEDED(hr)) hr = ForgetPolicyMark(ns.get(), command.disk);
      if (SUCCEEDED(hr)) {
        out << EscapeForLine(command.disk) << ": warning " << command.warning << "%, critical " << command.critical
            << "% used\n";
        // A disk that is not mounted, or that the policies leave out, is still accepted: this adds
        // a note and the exit code stays kExitOk.
        if (!FindWatched(ns.get(), command.disk)) {
          err << "wmihost thresholds set: " << EscapeForLine(command.disk)
              << ": not a watched disk now; it takes effect when it is mounted\n";
        }
        SayRootChanged(err);
      }
      break;
    }
    case ThresholdsOptions::Action::Remove:
      hr = RemoveThresholds(ns.get(), command.disk);
      // Has to come before the general FAILED check, because WBEM_E_NOT_FOUND is itself a failure
      // code and would otherwise lose the message that names the disk.
      if (hr == WBEM_E_NOT_FOUND) {
        err << "wmihost thresholds remove: disk '" << EscapeForLine(command.disk) << "' has no thresholds\n";
        return kExitFailed;
      }
      if (SUCCEEDED(hr)) hr = ForgetPolicyMark(ns.get(), command.disk);
      if (SUCCEEDED(hr)) {
        out << EscapeForLine(command.disk) << ": thresholds removed\n";
        // Looked up only after the row and its mark are gone. A disk that is not watched gets no
        // line about a policy.
        if (const auto watched = FindWatched(ns.get(), command.disk)) SayPolicyNowApplies(ns.get(), *watched, err);
        SayRootChanged(err);
      }
      break;
    case ThresholdsOptions::Action::Default:
      // ThresholdsFromRequest cannot produce this action, so the pair comes from the command line,
      // where Finish has already checked it.
      hr = SetDefaultPolicyThresholds(ns.get(), {command.warning, command.critical});
      if (SUCCEEDED(hr)) {
        out << "policy " << kDefaultPolicyName << ": warning " << command.warning << "%, critical "
            << command.critical << "% used for every disk without thresholds of its own\n";
        SayRootChanged(err);
      }
      break;
    case ThresholdsOptions::Action::Ignore: {
      std::string name;
      // Here command.disk holds the glob, not a disk name; name comes back with the policy's name
      // for the message.
      hr = AddIgnorePolicy(ns.get(), command.disk, name);
      if (SUCCEEDED(hr)) {
        out << "policy " << EscapeForLine(name) << ": disks matching " << EscapeForLine(command.disk)
            << " are not watched\n";
        SayRootChanged(err);
      }
      break;
    }
  }
  if (FAILED(hr)) {
    err << "wmihost thresholds: " << HResultText(hr) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

// set, remove and ignore share options_.disk, and set and default share the two percentage
// strings. That works because require_subcommand(1) lets exactly one of them be parsed. The
// percentages are bound as text, which leaves judging them to ParsePercent in Finish.
CLI::App* ThresholdsSubcommand::Define(CLI::App& app) {
  CLI::App* thresholds = app.add_subcommand("thresholds", "List or change the per-disk thresholds");
  thresholds->require_subcommand(1);
  list_ = thresholds->add_subcommand("list", "List every disk's warning and critical threshold");
  set_ = thresholds->add_subcommand("set", "Set a disk's thresholds (percent of the disk used)");
  set_->add_option("DISK", options_.disk, "The disk (its mount point)")->required();
  set_->add_option("--warning", warning_, "Warning threshold, percent used")->required();
  set_->add_option("--critical", critical_, "Critical threshold, percent used")->required();
  remove_ = thresholds->add_subcommand("remove", "Remove a disk's thresholds");
  remove_->add_option("DISK", options_.disk, "The disk (its mount point)")->required();
  default_ = thresholds->add_subcommand("default", "Set the default policy's thresholds (disks without their own)");
  default_->add_option("--warning", warning_, "Warning threshold, percent used")->required();
  default_->add_option("--critical", critical_, "Critical threshold, percent used")->required();
  ignore_ = thresholds->add_subcommand("ignore", "Stop watching the disks whose mount point matches a glob");
  ignore_->add_option("PATTERN", options_.disk, "Mount-point glob (* also spans /)")->required();
  return thresholds;
}

wbem::Status ThresholdsSubcommand::Finish() {
  if (list_->parsed()) return wbem::Ok();
  using Action = ThresholdsOptions::Action;
  // Remove is what is left when no other subcommand was parsed. A new subcommand needs its own
  // branch here, or it would run as a removal.
  options_.action = set_->parsed()       ? Action::Set
                    : default_->parsed() ? Action::Default
                    : ignore_->parsed()  ? Action::Ignore
                                         : Action::Remove;
  if (options_.action == Action::Set || options_.action == Action::Default) {
    const std::string prefix = options_.action == Action::Set ? "wmihost thresholds set: " : "wmihost thresholds default: ";
    // Each value is parsed alone, then the two are checked as a pair. options_ receives them only
    // after all three checks, so a failed Finish leaves its percentages unchanged.
    const wbem::Result<uint32_t> warning = ParsePercent("warning", warning_);
    if (!warning) return UsageError(prefix + warning.error().message);
    const wbem::Result<uint32_t> critical = ParsePercent("critical", critical_);
    if (!critical) return UsageError(prefix + critical.error().message);
    if (const wbem::Status valid = ValidateThresholds(*warning, *critical); !valid) {
      return UsageError(prefix + valid.error().message);
    }
    options_.warning = *warning;
    options_.critical = *critical;
  }
  // default takes no DISK argument, so the check for an empty name must not see it. For ignore,
  // that check tests the pattern.
  if (options_.action == Action::Default) return wbem::Ok();
  if (options_.disk.empty()) return UsageError("wmihost thresholds: the disk name is empty");
  return wbem::Ok();
}

std::optional<endpoints::Request> ThresholdsSubcommand::RequestForService() const {
  // The policy commands are the owner's: the local socket does not carry them.
  if (options_.action == ThresholdsOptions::Action::Default || options_.action == ThresholdsOptions::Action::Ignore) {
    return std::nullopt;
  }
  endpoints::Request request;
  request.operation = OperationOf(options_.action);
  request.disk = options_.disk;
  request.warning = options_.warning;
  request.critical = options_.critical;
  return request;
}

int ThresholdsSubcommand::Run(Console& console) {
  // The session stays in a local variable so that it lasts until ThresholdsOnService has returned.
  auto session = OpenSessionFor("thresholds", console.err);
  return session ? ThresholdsOnService(options_, console.out, console.err) : kExitFailed;
}

}  // namespace host
