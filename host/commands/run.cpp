/*
 * Defines the options for watching the disks and turns them into the RunOptions that
 * RunMonitorCommand() receives. The parse fills most of options_ directly, with CLI11 rejecting
 * numbers out of range and input files that do not exist. --format and --pace land in private
 * fields first and Finish() converts them, so it has to run between the parse and Run(). Finish()
 * also checks the WS-Management options as a group and the place of the textfile.
 * RequestForService() is not overridden, so this command is not offered to a running service.
 */
#include "commands/run.h"

#include <climits>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <machine.h>

namespace host {
namespace {

// The textfile is world-readable for node_exporter, and everything under the machine root is
// owner-only: a textfile there is refused. Paths are compared once resolved, so a link or a
// relative path cannot hide the root; a folder that does not exist yet fails at the write.
bool InsideMachineRoot(const std::string& file) {
  // A bare "disk.prom" gives the folder ".", "/disk.prom" gives "/", and "/srv/m/disk.prom" gives
  // "/srv/m". Only the folder is resolved, because realpath() fails on a file that has not been
  // written yet.
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  char resolvedFolder[PATH_MAX], resolvedRoot[PATH_MAX];
  if (!realpath(folder.c_str(), resolvedFolder) || !realpath(platform::MachineRootPath().c_str(), resolvedRoot))
    return false;
  const std::string inside(resolvedFolder), root(resolvedRoot);
  // The character after the prefix must be a slash: with root "/var/q", "/var/q/a" is inside but
  // "/var/qa" is not. The root "/" already ends in its slash, so there the prefix is enough. The
  // size test comes first to keep inside[root.size()] on a real character.
  return inside == root || (inside.size() > root.size() && inside.compare(0, root.size(), root) == 0 &&
                            (root == "/" || inside[root.size()] == '/'));
}

}  // namespace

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
  // Kept in a variable so that --check can name it in needs(): --check without --once is then a
  // parse error.
  CLI::Option* once =
      run->add_flag("--once", options_.once, "Stop after one round of readings (or the end of the replay)");
  run->add_flag("--check", options_.check,
                "With --once: exit 0/1/2/3 (normal, warning, critical, unknown) with one summary line, as a "
                "monitoring plugin")
      ->needs(once);
  run->add_option("--pace", paceSeconds_,
                  "Seconds between the rounds of a replay, as a watcher's rounds would come (default: all at once)")
      ->check(CLI::Range(0.0, 86400.0));
  run->add_option("--listen", options_.listen,
                  "Serve GET /metrics (Prometheus) and /healthz on ADDRESS[:PORT] (port 9756 when not given); "
                  "off unless given");
  run->add_option("--textfile", options_.textfile,
                  "Write the metrics to this file after each round, for node_exporter's textfile collector");
  run->add_option("--wsman", options_.wsman.listen,
                  "Serve WS-Management (HTTPS, path /wsman) on ADDRESS[:PORT] (port 5986, or 5985 for plain HTTP); "
                  "off unless given");
  run->add_option("--wsman-cert", options_.wsman.certificateFile, "PEM certificate of the WS-Management endpoint")
      ->check(CLI::ExistingFile);
  run->add_option("--wsman-key", options_.wsman.keyFile, "PEM private key of that certificate")
      ->check(CLI::ExistingFile);
  run->add_flag("--wsman-insecure-http", options_.wsman.insecureHttp,
                "Serve WS-Management as plain HTTP, without TLS: only on a loopback address");
  return run;
}

wbem::Status RunSubcommand::Finish() {
  options_.format = format_ == "json" ? OutputFormat::Json : OutputFormat::Text;
  // Seconds become whole milliseconds with any further fraction dropped: 0.25 gives 250. The upper
  // limit of 86400 gives 86,400,000, which still fits a 32-bit int.
  options_.paceMs = static_cast<int>(paceSeconds_ * 1000);
  if (const std::optional<std::string> wrong = CheckWsmanOptions(options_.wsman))
    return UsageError("wmihost run: " + *wrong);
  if (options_.textfile && InsideMachineRoot(*options_.textfile))
    return UsageError("wmihost run: --textfile '" + *options_.textfile +
                      "' is inside the machine root, which is owner-only; name a folder outside it");
  return wbem::Ok();
}

int RunSubcommand::Run(Console& console) { return RunMonitorCommand(options_, console.outFile, console.err); }

}  // namespace host
