#include "cli.h"

#include <CLI/CLI.hpp>

#include "host/version.h"

namespace host {

namespace {

// The subcommands of `parent`, CLI11's own included.
std::vector<const CLI::App*> ChildrenOf(const CLI::App& parent) {
  return parent.get_subcommands([](const CLI::App*) { return true; });
}

// The subcommand word at argv[index], when there is one and `parent` has no such subcommand:
// CLI11 would only say that a subcommand is required.
bool IsUnknownSubcommand(const CLI::App& parent, int argc, const char* const* argv, int index) {
  if (index >= argc || argv[index][0] == '-') return false;
  for (const CLI::App* sub : ChildrenOf(parent)) {
    if (sub->check_name(argv[index])) return false;
  }
  return true;
}

// "list, set or remove"
std::string ChoiceList(const CLI::App& parent) {
  const std::vector<const CLI::App*> children = ChildrenOf(parent);
  std::string list;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) list += i + 1 == children.size() ? " or " : ", ";
    list += children[i]->get_name();
  }
  return list;
}

// A word CLI11 would not name: an unknown subcommand, or an unknown one of a subcommand that has
// its own (`thresholds bogus`).
std::optional<int> RejectUnknownWords(const CLI::App& app, int argc, const char* const* argv, std::ostream& err) {
  if (IsUnknownSubcommand(app, argc, argv, 1)) {
    err << "wmihost: unknown command '" << argv[1] << "'\nRun 'wmihost --help' for usage.\n";
    return kExitUsage;
  }
  if (argc < 2) return std::nullopt;
  for (const CLI::App* sub : ChildrenOf(app)) {
    if (!sub->check_name(argv[1]) || sub->get_prefix_command() || ChildrenOf(*sub).empty()) continue;
    if (!IsUnknownSubcommand(*sub, argc, argv, 2)) break;
    err << "wmihost " << sub->get_name() << ": unknown subcommand '" << argv[2] << "' (" << ChoiceList(*sub)
        << ")\nRun 'wmihost " << sub->get_name() << " --help' for usage.\n";
    return kExitUsage;
  }
  return std::nullopt;
}

// The help of the innermost subcommand that was named.
const CLI::App& InnermostNamed(const CLI::App& app) {
  const CLI::App* shown = &app;
  for (;;) {
    const auto named = shown->get_subcommands();
    if (named.empty()) return *shown;
    shown = named.front();
  }
}

std::string VersionText() {
  std::string text = std::string("wmihost ") + kVersion;
  if (kGitCommit[0] != '\0') text += std::string(" (git ") + kGitCommit + ")";
  return text;
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{"wmihost runs the disk-threshold alert provider module on this machine's disks.", "wmihost"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every subcommand");
  app.set_version_flag("--version", VersionText(), "Print the version and the build's git commit");
  std::vector<CLI::App*> defined;
  for (const auto& subcommand : line.subcommands) defined.push_back(subcommand->Define(app));

  if (auto exit = RejectUnknownWords(app, argc, argv, err)) return exit;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << InnermostNamed(app).help();
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "wmihost: " << e.what() << "\n" << "Run 'wmihost --help' for usage.\n";
    return kExitUsage;
  }
  for (size_t i = 0; i < defined.size(); ++i) {
    if (defined[i]->parsed()) line.chosen = line.subcommands[i].get();
  }
  if (const wbem::Status finished = line.chosen->Finish(); !finished) {
    err << finished.error().message << "\n";
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace host
