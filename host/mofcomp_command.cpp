#include "mofcomp_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "wbem/mof/mof_loader.h"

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

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An option is - or / and a name of letters, then perhaps ':' and a value; anything else
// (such as the POSIX path /tmp/x.mof) is a file.
bool IsOption(const std::string& a) {
  if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) return false;
  const size_t end = std::min(a.find(':'), a.size());
  for (size_t i = 1; i < end; ++i)
    if (!std::isalpha(static_cast<unsigned char>(a[i]))) return false;
  return end > 1;
}

struct Command {
  wbem::MofLoadOptions options;
  std::vector<std::string> files;
  bool help = false;
};

// Empty when the arguments are fine; the problem otherwise.
std::string ParseArgs(const std::vector<std::string>& args, Command& cmd) {
  for (const std::string& a : args) {
    if (a == "-?" || a == "/?" || a == "-h" || a == "--help") {
      cmd.help = true;
      continue;
    }
    // Read as a file, --check would be reported as a missing file named "--check".
    if (a.starts_with("--")) return "unknown option '" + a + "' (options take one - or /, as in -check)";
    if (!IsOption(a)) {
      cmd.files.push_back(a);
      continue;
    }
    const std::string option = Lower(a.substr(1));
    const size_t colon = option.find(':');
    const std::string name = option.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : a.substr(1 + colon + 1);
    if (name == "check" && colon == std::string::npos) {
      cmd.options.check_only = true;
    } else if (name == "n" && colon != std::string::npos && !value.empty()) {
      cmd.options.default_namespace = std::u16string(value.begin(), value.end());
      for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x80) return "the namespace must be plain ASCII: " + value;
    } else if (name == "class" && colon != std::string::npos) {
      const std::string v = Lower(value);
      if (v == "createonly") cmd.options.class_flags = WBEM_FLAG_CREATE_ONLY;
      else if (v == "updateonly") cmd.options.class_flags = WBEM_FLAG_UPDATE_ONLY;
      else if (v == "forceupdate") cmd.options.class_flags = WBEM_FLAG_CREATE_OR_UPDATE | WBEM_FLAG_UPDATE_FORCE_MODE;
      else if (v == "safeupdate") cmd.options.class_flags = WBEM_FLAG_CREATE_OR_UPDATE;
      else return "unknown -class mode '" + value + "'";
    } else if (name == "instance" && colon != std::string::npos) {
      const std::string v = Lower(value);
      if (v == "createonly") cmd.options.instance_flags = WBEM_FLAG_CREATE_ONLY;
      else if (v == "updateonly") cmd.options.instance_flags = WBEM_FLAG_UPDATE_ONLY;
      else return "unknown -instance mode '" + value + "'";
    } else if (std::error_code ec; std::filesystem::exists(a, ec)) {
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
    return 2;
  }
  if (cmd.help) {
    out << kUsage << kHelp;
    return 0;
  }
  // Every file is looked at before the first is compiled, so a wrong name loads nothing.
  for (const std::string& file : cmd.files) {
    if (std::string problem = NotAMofFile(file); !problem.empty()) {
      err << "mofcomp: " << problem << "\n";
      return 1;
    }
  }
  auto repo = wbem::Repository::ForMachine();
  if (!repo) {
    err << "mofcomp: " << repo.error().message << "\n";
    return 1;
  }
  for (const std::string& file : cmd.files) {
    out << "Parsing MOF file: " << file << "\n";
    const wbem::MofLoadResult result = wbem::CompileMofFile(file, **repo, cmd.options);
    if (!result.ok()) {
      for (const wbem::MofDiagnostic& d : result.errors) err << d.text() << "\n";
      err << "mofcomp: " << file << " was not loaded: nothing of it is in the repository\n";
      return 1;
    }
    if (cmd.options.check_only) {
      out << "MOF file has been successfully parsed (" << result.classes << " classes, " << result.instances
          << " instances); nothing stored\n";
    } else {
      out << "Stored " << result.classes << " classes and " << result.instances << " instances\n";
    }
  }
  out << "Done!\n";
  return 0;
}

bool CompileMofIntoMachine(std::u16string_view text, const std::string& name, std::vector<std::string>& errors) {
  auto repo = wbem::Repository::ForMachine();
  if (!repo) {
    errors.push_back(name + ": " + repo.error().message);
    return false;
  }
  const wbem::MofLoadResult result = wbem::CompileMofText(text, name, **repo);
  for (const wbem::MofDiagnostic& d : result.errors) errors.push_back(d.text());
  return result.ok();
}
