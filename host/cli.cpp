#include "cli.h"

#include <CLI/CLI.hpp>

#include "thresholds.h"

namespace host {

namespace {

struct Parsed {
  CLI::App app{"wmihost runs the disk-threshold alert provider module on this machine's disks.", "wmihost"};
  CLI::App* run = nullptr;
  CLI::App* thresholds = nullptr;
  CLI::App* thresholdsList = nullptr;
  CLI::App* thresholdsSet = nullptr;
  CLI::App* thresholdsRemove = nullptr;
  CLI::App* query = nullptr;
  CLI::App* mofcomp = nullptr;
  CLI::App* reg = nullptr;
  CLI::App* status = nullptr;
  std::string format = "text";
  double paceSeconds = 0;
  std::string queryFormat = "mof";
  std::string warning, critical;
};

void Define(Parsed& p, Command& c) {
  CLI::App& app = p.app;
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every subcommand");

  p.run = app.add_subcommand("run", "Watch the disks and print threshold indications as they arrive");
  p.run->add_option("--interval", c.intervalSeconds, "Seconds between readings of the disks")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  p.run->add_option("--readings", c.readingsFile, "Replay file of disk readings instead of the real disks")
      ->check(CLI::ExistingFile);
  p.run->add_option("--format", p.format, "Output of indications: text or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  p.run->add_flag("--once", c.once, "Stop after one round of readings (or the end of the replay)");
  p.run->add_option("--pace", p.paceSeconds,
                    "Seconds between the rounds of a replay, as a watcher's rounds would come (default: all at once)")
      ->check(CLI::Range(0.0, 86400.0));
  p.run->add_option("--listen", c.listen,
                    "Serve GET /metrics (Prometheus) and /healthz on ADDRESS[:PORT] (port 9756 when not given); "
                    "off unless given");
  p.run->add_option("--textfile", c.textfile,
                    "Write the metrics to this file after each round, for node_exporter's textfile collector");

  p.thresholds = app.add_subcommand("thresholds", "List or change the per-disk thresholds");
  p.thresholds->require_subcommand(1);
  p.thresholdsList = p.thresholds->add_subcommand("list", "List every disk's warning and critical threshold");
  p.thresholdsSet = p.thresholds->add_subcommand("set", "Set a disk's thresholds (percent of the disk used)");
  p.thresholdsSet->add_option("DISK", c.disk, "The disk (its mount point)")->required();
  p.thresholdsSet->add_option("--warning", p.warning, "Warning threshold, percent used")->required();
  p.thresholdsSet->add_option("--critical", p.critical, "Critical threshold, percent used")->required();
  p.thresholdsRemove = p.thresholds->add_subcommand("remove", "Remove a disk's thresholds");
  p.thresholdsRemove->add_option("DISK", c.disk, "The disk (its mount point)")->required();

  p.query = app.add_subcommand("query", "Run a WQL query and print the instances");
  p.query->add_option("--namespace", c.queryNamespace, "Namespace to query")->capture_default_str();
  p.query->add_option("--format", p.queryFormat, "Output: mof or json")
      ->check(CLI::IsMember({"mof", "json"}))
      ->capture_default_str();
  p.query->add_option("WQL", c.wql,
                      "The query, e.g. --namespace 'root\\QXQ\\default' \"SELECT * FROM QXVelDiskThresh\"")
      ->required();
  p.query->footer(
      "Examples:\n"
      "  wmihost query \"SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk\"\n"
      "  wmihost query --namespace 'root\\QXQ\\default' \"SELECT * FROM QXVelDiskThresh\"\n"
      "  wmihost query --namespace 'root\\QXQ' --format json \"SELECT * FROM meta_class\"");

  // mofcomp and reg parse their own command lines, --help included, as mofcomp.exe and reg.exe do.
  p.mofcomp = app.add_subcommand("mofcomp", "Compile MOF files into the repository ([-check] FILE...)");
  p.mofcomp->prefix_command();
  p.mofcomp->set_help_flag();
  p.mofcomp->set_help_all_flag();
  p.reg = app.add_subcommand("reg", "The registry tool: query, add, delete, import, export");
  p.reg->prefix_command();
  p.reg->set_help_flag();
  p.reg->set_help_all_flag();
  p.status = app.add_subcommand("status", "Show what is registered, the watched disks and the log's place");
}

bool Fill(Parsed& p, Command& c, std::ostream& err) {
  if (p.run->parsed()) {
    c.kind = CommandKind::Run;
    c.format = p.format == "json" ? OutputFormat::Json : OutputFormat::Text;
    c.paceMs = static_cast<int>(p.paceSeconds * 1000);
  } else if (p.thresholdsList->parsed()) {
    c.kind = CommandKind::ThresholdsList;
  } else if (p.thresholdsSet->parsed()) {
    c.kind = CommandKind::ThresholdsSet;
    std::string error;
    const auto warning = ParsePercent("warning", p.warning, error);
    const auto critical = warning ? ParsePercent("critical", p.critical, error) : std::nullopt;
    if (!warning || !critical || !ValidateThresholds(*warning, *critical, error)) {
      err << "wmihost thresholds set: " << error << "\n";
      return false;
    }
    c.warning = *warning;
    c.critical = *critical;
  } else if (p.thresholdsRemove->parsed()) {
    c.kind = CommandKind::ThresholdsRemove;
  } else if (p.query->parsed()) {
    c.kind = CommandKind::Query;
    c.queryJson = p.queryFormat == "json";
  } else if (p.mofcomp->parsed()) {
    c.kind = CommandKind::Mofcomp;
    c.passThrough = p.mofcomp->remaining();
  } else if (p.reg->parsed()) {
    c.kind = CommandKind::Reg;
    c.passThrough = p.reg->remaining();
  } else if (p.status->parsed()) {
    c.kind = CommandKind::Status;
  }
  if ((c.kind == CommandKind::ThresholdsSet || c.kind == CommandKind::ThresholdsRemove) && c.disk.empty()) {
    err << "wmihost thresholds: the disk name is empty\n";
    return false;
  }
  return true;
}

// The subcommand word at argv[index], when there is one and `parent` has no such subcommand:
// CLI11 would only say that a subcommand is required.
bool IsUnknownSubcommand(const CLI::App& parent, int argc, const char* const* argv, int index) {
  if (index >= argc || argv[index][0] == '-') return false;
  for (const CLI::App* sub : parent.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(argv[index])) return false;
  }
  return true;
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, Command& command, std::ostream& out,
                                    std::ostream& err) {
  Parsed p;
  Define(p, command);
  if (IsUnknownSubcommand(p.app, argc, argv, 1)) {
    err << "wmihost: unknown command '" << argv[1] << "'\nRun 'wmihost --help' for usage.\n";
    return kExitUsage;
  }
  if (p.thresholds->check_name(argc >= 2 ? argv[1] : "") && IsUnknownSubcommand(*p.thresholds, argc, argv, 2)) {
    err << "wmihost thresholds: unknown subcommand '" << argv[2] << "' (list, set or remove)\n"
        << "Run 'wmihost thresholds --help' for usage.\n";
    return kExitUsage;
  }
  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the innermost subcommand that was named.
    const CLI::App* shown = &p.app;
    for (const CLI::App* sub = &p.app; sub != nullptr;) {
      const auto named = sub->get_subcommands();
      if (named.empty()) break;
      sub = named.front();
      shown = sub;
    }
    out << shown->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << p.app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "wmihost: " << e.what() << "\n" << "Run 'wmihost --help' for usage.\n";
    return kExitUsage;
  }
  if (!Fill(p, command, err)) return kExitUsage;
  return std::nullopt;
}

}  // namespace host
