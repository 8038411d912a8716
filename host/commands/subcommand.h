// One wmihost subcommand: its options, its definition on the command line and what it does.
// The table of every subcommand is MakeSubcommands(). To add one, copy commands/run.{h,cpp}
// (options struct, definition, Run() handing over to the unit that does the work), add its
// line to table.cpp; commands/query.cpp shows one that other accounts may send too.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/protocol.h"
#include "wbem/object/result.h"

namespace CLI {
class App;
}

namespace host {

// Where a subcommand reads and writes.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // `out` as a file: `run` writes indications from the service's threads straight to it.
  FILE* outFile;
};

class Subcommand {
 public:
  virtual ~Subcommand() = default;

  // Adds the subcommand and its options to `app`; returns the subcommand's own app, bound to
  // this object's options.
  virtual CLI::App* Define(CLI::App& app) = 0;
  // After a parse that named this subcommand: the checks CLI11 cannot make. A failure's
  // message is the whole usage error line ("wmihost thresholds set: ...").
  virtual wbem::Status Finish() { return wbem::Ok(); }
  // What another account sends the running service for this command; nullopt when the
  // command only runs in a process of the machine root's owner.
  virtual std::optional<endpoints::Request> RequestForService() const { return std::nullopt; }
  // Carries the command out; returns the exit code (exit_codes.h).
  virtual int Run(Console& console) = 0;
};

// A subcommand whose options are one struct, filled by the parse.
template <class Options>
class SubcommandWith : public Subcommand {
 public:
  const Options& options() const { return options_; }

 protected:
  Options options_;
};

// Every subcommand, in the order `wmihost --help` lists them.
std::vector<std::unique_ptr<Subcommand>> MakeSubcommands();

// A usage error of `Finish()`.
wbem::Error UsageError(std::string line);

}  // namespace host
