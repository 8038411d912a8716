// wmihost: runs the disk-threshold alert provider module on this machine, and the
// administrator's tools around it.
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "other_accounts.h"

int main(int argc, char** argv) {
  host::CommandLine line;
  if (auto exit = host::ParseCommandLine(argc, argv, line, std::cout, std::cerr)) return *exit;
  if (auto request = line.chosen->RequestForService()) {
    if (auto exit = host::RunForAnotherAccount(*request, std::cout, std::cerr)) return *exit;
  }
  host::Console console{std::cin, std::cout, std::cerr, stdout};
  return line.chosen->Run(console);
}
