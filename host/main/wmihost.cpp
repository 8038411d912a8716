// wmihost: runs the disk-threshold alert provider module on this machine, and the
// administrator's tools around it.
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "mofcomp_command.h"
#include "other_accounts.h"
#include "reg_command.h"
#include "run_command.h"
#include "session.h"

int main(int argc, char** argv) {
  host::Command command;
  if (auto exit = host::ParseCommandLine(argc, argv, command, std::cout, std::cerr)) return *exit;
  if (auto exit = host::RunForAnotherAccount(command, std::cout, std::cerr)) return *exit;
  switch (command.kind) {
    case host::CommandKind::Run:
      return host::RunMonitorCommand(command, stdout, std::cerr);
    case host::CommandKind::ThresholdsList:
    case host::CommandKind::ThresholdsSet:
    case host::CommandKind::ThresholdsRemove:
      return host::RunThresholdsCommand(command, std::cout, std::cerr);
    case host::CommandKind::Query:
      return host::RunQueryCommand(command, std::cout, std::cerr);
    case host::CommandKind::Status:
      return host::RunStatusCommand(std::cout, std::cerr);
    case host::CommandKind::Reg:
      // The registry is there without the service, so an administrator can mend a machine
      // whose service does not start.
      return RunRegCommand(command.passThrough, std::cin, std::cout, std::cerr);
    case host::CommandKind::Mofcomp: {
      auto session = host::OpenSessionFor("mofcomp", std::cerr);
      if (!session) return 1;
      return RunMofcompCommand(command.passThrough, std::cout, std::cerr);
    }
  }
  return host::kExitUsage;
}
