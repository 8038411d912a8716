// `wmihost reg` and `wmihost mofcomp`: the tools that read their own Windows-style command
// lines (windows_args.h), --help included, as reg.exe and mofcomp.exe do.
#pragma once

#include <string>
#include <vector>

#include "commands/subcommand.h"

namespace host {

class WindowsToolSubcommand : public Subcommand {
 public:
  CLI::App* Define(CLI::App& app) override;
  wbem::Status Finish() override;

  // Everything after the subcommand's word, as given.
  const std::vector<std::string>& args() const { return args_; }

 protected:
  WindowsToolSubcommand(const char* name, const char* description) : name_(name), description_(description) {}

  std::vector<std::string> args_;

 private:
  const char* name_;
  const char* description_;
  CLI::App* app_ = nullptr;
};

class RegSubcommand final : public WindowsToolSubcommand {
 public:
  RegSubcommand() : WindowsToolSubcommand("reg", "The registry tool: query, add, delete, import, export") {}
  int Run(Console& console) override;
};

class MofcompSubcommand final : public WindowsToolSubcommand {
 public:
  MofcompSubcommand()
      : WindowsToolSubcommand("mofcomp", "Compile MOF files into the repository ([-check] FILE...)") {}
  int Run(Console& console) override;
};

}  // namespace host
