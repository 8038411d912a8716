#include "commands/run.h"

#include <CLI/CLI.hpp>

namespace host {

CLI::App* RunSubcommand::Define(CLI::App& app) {
  CLI::App* run = app.add_subcommand("run", "Watch the disks and print threshold indications as they arrive");
  run->add_option("--interval", options_.intervalSeconds, "Seconds between readings of the disks")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  run->add_option("--readings", options_.readingsFile, "Replay file of disk readings instead of the real disks")
      ->check(CLI::ExistingFile);
  run->add_option("--format", format_, "Output of indications: text or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  CLI::Option* once =
      run->add_flag("--once", options_.once, "Stop after one round of readings (or the end of the replay)");
  run->add_flag("--check", options_.check,
                "With --once: exit 0/1/2/3 (normal, warning, critical, unknown) with one summary line, as a "
                "monitoring plugin")
      ->needs(once);
  return run;
}

wbem::Status RunSubcommand::Finish() {
  options_.format = format_ == "json" ? OutputFormat::Json : OutputFormat::Text;
  return wbem::Ok();
}

int RunSubcommand::Run(Console& console) { return RunMonitorCommand(options_, console.outFile, console.err); }

}  // namespace host
