#include <windows.h>

#include <utf.h>

#include "instances.h"

namespace host {

namespace {

// The name the module looks up: the first of these forms the platform can give.
std::string LocalComputerName() {
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsFullyQualified, ComputerNameDnsHostname, ComputerNameNetBIOS}) {
    WCHAR name[4096];
    DWORD size = 4096;
    if (GetComputerNameExW(format, name, &size)) return platform::ToUtf8(std::u16string_view(name, size));
  }
  return {};
}

}  // namespace

MachineFacts ReadMachineFacts() {
  MachineFacts facts = ReadPackageFacts();
  facts.computerName = LocalComputerName();
  return facts;
}

}  // namespace host
