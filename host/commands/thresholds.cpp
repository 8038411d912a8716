#include "commands/thresholds.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "commands/on_service.h"
#include "commands/service_access.h"
#include "exit_codes.h"
#include "text_escape.h"
#include "host/thresholds.h"
#include "wmi_client.h"

namespace host {

namespace {

// One row per disk, whatever its name holds.
void PrintThresholdTable(const std::vector<DiskThresholds>& rows, std::ostream& out) {
  std::vector<std::string> names;
  size_t width = 4;
  for (const auto& row : rows) width = std::max(width, names.emplace_back(EscapeForLine(row.disk)).size());
  char line[64];
  out << "DISK" << std::string(width - 4, ' ') << "  WARNING  CRITICAL\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    std::snprintf(line, sizeof line, "  %6u%%  %7u%%\n", rows[i].warning, rows[i].critical);
    out << names[i] << std::string(width - names[i].size(), ' ') << line;
  }
}

constexpr endpoints::Operation OperationOf(ThresholdsOptions::Action action) {
  switch (action) {
    case ThresholdsOptions::Action::List: return endpoints::Operation::ThresholdsList;
    case ThresholdsOptions::Action::Set: return endpoints::Operation::ThresholdsSet;
    case ThresholdsOptions::Action::Remove: return endpoints::Operation::ThresholdsRemove;
  }
  return endpoints::Operation::ThresholdsList;
}

}  // namespace

ThresholdsOptions ThresholdsFromRequest(const endpoints::Request& request) {
  ThresholdsOptions options;
  if (request.operation == endpoints::Operation::ThresholdsSet) options.action = ThresholdsOptions::Action::Set;
  if (request.operation == endpoints::Operation::ThresholdsRemove) options.action = ThresholdsOptions::Action::Remove;
  options.disk = request.disk;
  options.warning = request.warning;
  options.critical = request.critical;
  return options;
}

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
      hr = SetThresholds(ns.get(), {command.disk, command.warning, command.critical});
      if (SUCCEEDED(hr)) {
        out << EscapeForLine(command.disk) << ": warning " << command.warning << "%, critical " << command.critical
            << "% used\n";
      }
      break;
    }
    case ThresholdsOptions::Action::Remove:
      hr = RemoveThresholds(ns.get(), command.disk);
      if (hr == WBEM_E_NOT_FOUND) {
        err << "wmihost thresholds remove: disk '" << EscapeForLine(command.disk) << "' has no thresholds\n";
        return kExitFailed;
      }
      if (SUCCEEDED(hr)) out << EscapeForLine(command.disk) << ": thresholds removed\n";
      break;
  }
  if (FAILED(hr)) {
    err << "wmihost thresholds: " << HResultText(hr) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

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
  return thresholds;
}

wbem::Status ThresholdsSubcommand::Finish() {
  if (list_->parsed()) return wbem::Ok();
  options_.action = set_->parsed() ? ThresholdsOptions::Action::Set : ThresholdsOptions::Action::Remove;
  if (options_.action == ThresholdsOptions::Action::Set) {
    const wbem::Result<uint32_t> warning = ParsePercent("warning", warning_);
    if (!warning) return UsageError("wmihost thresholds set: " + warning.error().message);
    const wbem::Result<uint32_t> critical = ParsePercent("critical", critical_);
    if (!critical) return UsageError("wmihost thresholds set: " + critical.error().message);
    if (const wbem::Status valid = ValidateThresholds(*warning, *critical); !valid) {
      return UsageError("wmihost thresholds set: " + valid.error().message);
    }
    options_.warning = *warning;
    options_.critical = *critical;
  }
  if (options_.disk.empty()) return UsageError("wmihost thresholds: the disk name is empty");
  return wbem::Ok();
}

std::optional<endpoints::Request> ThresholdsSubcommand::RequestForService() const {
  endpoints::Request request;
  request.operation = OperationOf(options_.action);
  request.disk = options_.disk;
  request.warning = options_.warning;
  request.critical = options_.critical;
  return request;
}

int ThresholdsSubcommand::Run(Console& console) {
  auto session = OpenSessionFor("thresholds", console.err);
  return session ? ThresholdsOnService(options_, console.out, console.err) : kExitFailed;
}

}  // namespace host
