/*
 * Checks a command line and then compiles the MOF files it names, in order, into one opened
 * repository. ParseArgs fills a Command, NotAMofFile vets each name, and only after both does
 * RunMofcompCommand open the repository and call CompileMofFile. A problem at any stage goes to
 * `err` as text and ends the run with an exit code, so a mistake in the arguments or in a file
 * name leaves the repository unopened.
 */
#include "mofcomp_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "exit_codes.h"
#include "wbem/mof/mof_loader.h"
#include "windows_args.h"

namespace host {

namespace {

constexpr char kUsage[] =
    "usage: wmihost mofcomp [-check] [-N:namespace] [-class:createonly|updateonly|forceupdate]\n"
    "                       [-instance:createonly|updateonly] file.mof ...\n";

constexpr char kHelp[] =
    "Compiles each MOF file into this machine's repository; a file with an error loads nothing.\n"
    "  -check             parse and check the files against the repository, store nothing\n"
    "  -N:namespace       the namespace until a file's #pragma namespace (default root\\default)\n"
    "  -class:MODE        createonly, updateonly, forceupdate or safeupdate (the default)\n"
    "  -instance:MODE     createonly or updateonly (default: create or update)\n"
    "Options take - or / and any case.\n";

// Modes not given on the command line keep the defaults of MofLoadOptions. A repeated option
// overwrites the earlier one, so -class:createonly -class:updateonly leaves update only.
struct Command {
  wbem::MofLoadOptions options;
  std::vector<std::string> files;
  bool help = false;
};

// Empty when the arguments are fine; the problem otherwise.
std::string ParseArgs(const std::vector<std::string>& args, Command& cmd) {
  for (const std::string& a : args) {
    if (a == "-?" || a == "/?" || a == "-h" || a == "--help") {
      // Parsing goes on after a help option: a later bad option is still an error, while a missing
      // file name no longer is.
      cmd.help = true;
      continue;
    }
    // Read as a file, --check would be reported as a missing file named "--check".
    if (a.starts_with("--")) return "unknown option '" + a + "' (options take one - or /, as in -check)";
    const WindowsArg arg = ReadWindowsArg(a);
    if (!arg.isOption) {
      cmd.files.push_back(a);
      continue;
    }
    // Compared below with lower-case words and not folded here, so ReadWindowsArg has to deliver
    // it in lower case; the mode values are folded where they are used.
    const std::string& name = arg.name;
    const bool hasValue = arg.value.has_value();
    const std::string value = arg.value.value_or("");
    // With a value this does not match: -check:yes ends as an unknown option unless a file of that
    // name exists.
    if (name == "check" && !hasValue) {
      cmd.options.check_only = true;
    } else if (name == "n" && hasValue && !value.empty()) {
      // Widening byte by byte is right for ASCII only. The loop below rejects anything else, and
      // the caller then drops the whole Command.
      cmd.options.default_namespace = std::u16string(value.begin(), value.end());
      for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x80) return "the namespace must be plain ASCII: " + value;
    } else if (name == "class" && hasValue) {
      const std::string v = AsciiLower(value);
      if (v == "createonly") cmd.options.class_flags = WBEM_FLAG_CREATE_ONLY;
      else if (v == "updateonly") cmd.options.class_flags = WBEM_FLAG_UPDATE_ONLY;
      else if (v == "forceupdate") cmd.options.class_flags = WBEM_FLAG_CREATE_OR_UPDATE | WBEM_FLAG_UPDATE_FORCE_MODE;
      else if (v == "safeupdate") cmd.options.class_flags = WBEM_FLAG_CREATE_OR_UPDATE;
      else return "unknown -class mode '" + value + "'";
    } else if (name == "instance" && hasValue) {
      const std::string v = AsciiLower(value);
      if (v == "createonly") cmd.options.instance_flags = WBEM_FLAG_CREATE_ONLY;
      else if (v == "updateonly") cmd.options.instance_flags = WBEM_FLAG_UPDATE_ONLY;
      else return "unknown -instance mode '" + value + "'";
    } else if (std::error_code ec; std::filesystem::exists(a, ec)) {
      // Known options are tried first, so a file named like one has to be given another way, for
      // example as ./-check.
      cmd.files.push_back(a);  // a path such as /tmp that only looks like an option
    } else {
      return "unknown option '" + a + "'";
    }
  }
  if (!cmd.help && cmd.files.empty()) return "no MOF file given";
  return {};
}

// Empty when `file` is a regular file that can be read; what is wrong with it otherwise.
std::string NotAMofFile(const std::string& file) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  // Tested before ec, which can be set for a missing file as well; the other order would give the
  // system's text instead of this one.
  if (status.type() == std::filesystem::file_type::not_found) return "cannot read '" + file + "': no such file";
  if (ec) return "cannot read '" + file + "': " + ec.message();
  if (status.type() == std::filesystem::file_type::directory) {
    return "'" + file + "' is a directory, not a MOF file (name the .mof files in it)";
  }
  if (status.type() != std::filesystem::file_type::regular) return "'" + file + "' is not a regular file";
  if (::access(file.c_str(), R_OK) != 0) return "cannot read '" + file + "': " + std::strerror(errno);
  return {};
}

}  // namespace

int RunMofcompCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Command cmd;
  if (std::string problem = ParseArgs(args, cmd); !problem.empty()) {
    err << "mofcomp: " << problem << "\n" << kUsage;
    return kExitUsage;
  }
  if (cmd.help) {
    out << kUsage << kHelp;
    return kExitOk;
  }
  // Every file is looked at before the first is compiled, so a wrong name loads nothing.
  for (const std::string& file : cmd.files) {
    if (std::string problem = NotAMofFile(file); !problem.empty()) {
      err << "mofcomp: " << problem << "\n";
      return kExitFailed;
    }
  }
  auto repo = wbem::Repository::ForMachine();
  if (!repo) {
    err << "mofcomp: " << repo.error().message << "\n";
    return kExitFailed;
  }
  for (const std::string& file : cmd.files) {
    out << "Parsing MOF file: " << file << "\n";
    const wbem::MofLoadResult result = wbem::CompileMofFile(file, **repo, cmd.options);
    if (!result.ok()) {
      for (const wbem::MofDiagnostic& d : result.errors) err << d.text() << "\n";
      err << "mofcomp: " << file << " was not loaded: nothing of it is in the repository\n";
      // Without -check, files before this one stay stored: given a.mof, b.mof and c.mof with an
      // error in b.mof, a.mof is in the repository and c.mof is not compiled.
      return kExitFailed;
    }
    if (cmd.options.check_only) {
      out << "MOF file has been successfully parsed (" << result.classes << " classes, " << result.instances
          << " instances); nothing stored\n";
    } else {
      out << "Stored " << result.classes << " classes and " << result.instances << " instances\n";
    }
  }
  // Reached only when every file went through.
  out << "Done!\n";
  return kExitOk;
}

}  // namespace host
