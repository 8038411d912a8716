// What the system tells about this machine, in neutral types: host.cpp reads it with the
// system's headers; the Windows-facing files lay it out in the platform's structures (the two
// header sets define the same socket type names, so they never meet in one file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sysinfo {

struct HostNames {
  std::string host;    // the first label, as configured
  std::string domain;  // may be empty
};
HostNames ReadHostNames();

struct InterfaceAddress {
  bool ipv6 = false;
  uint8_t bytes[16] = {};  // network order; IPv4 uses the first 4
  uint32_t scopeId = 0;
  uint8_t prefixLength = 0;
};

struct Interface {
  std::string name;
  uint32_t index = 0;
  uint32_t ifType = 1;      // IF_TYPE_*
  uint32_t operStatus = 4;  // IF_OPER_STATUS
  uint32_t mtu = 0;
  uint64_t speedBits = 0;
  std::vector<uint8_t> hardwareAddress;
  std::vector<InterfaceAddress> addresses;
};
// In interface-index order.
std::vector<Interface> ReadInterfaces();

// "192.168.1.20" / "fe80::1" (no port, no scope).
std::string AddressText(bool ipv6, const uint8_t* bytes);

}  // namespace platform::sysinfo
