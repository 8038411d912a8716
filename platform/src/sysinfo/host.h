// What the system tells about this machine, in neutral types: host.cpp reads it with the
// system's headers; the Windows-facing files lay it out in the platform's structures (the two
// header sets define the same socket type names, so they never meet in one file).
#pragma once

#include <cstdint>
#include <mutex>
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
// In interface-index order. Served from one process-wide InterfaceCache.
std::vector<Interface> ReadInterfaces();

// The same list read from the system on every call.
std::vector<Interface> ReadInterfacesNow();

// The interfaces as last read, read again only once the kernel has announced a change of a
// link or an address. The announcements come through a netlink subscription opened before
// the first read, so a change made while a list is being read is announced afterwards and
// the next call reads again. When the subscription cannot be opened or its messages were
// lost, every call reads.
class InterfaceCache {
 public:
  InterfaceCache();
  ~InterfaceCache();
  InterfaceCache(const InterfaceCache&) = delete;
  InterfaceCache& operator=(const InterfaceCache&) = delete;

  std::vector<Interface> Get();
  // How many times the list was read from the system (tests and benchmarks).
  unsigned Reads() const;

 private:
  // Whether a change was announced since the last call; drains what has arrived.
  bool Changed();

  mutable std::mutex mLock;
  int mSocket = -1;
  bool mValid = false;
  unsigned mReads = 0;
  std::vector<Interface> mInterfaces;
};

// "192.168.1.20" / "fe80::1" (no port, no scope).
std::string AddressText(bool ipv6, const uint8_t* bytes);

}  // namespace platform::sysinfo
