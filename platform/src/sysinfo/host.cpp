// Reads names, the kernel release and the network interfaces from the system.
#include "platform/src/sysinfo/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace platform::sysinfo {
namespace {

// Gathers host names and network interfaces from libc calls and /sys/class/net, and keeps the
// interface list until the kernel reports a change. ReadInterfaces goes through one shared
// InterfaceCache, whose Get drains a netlink socket and calls ReadInterfacesNow only when that
// signals a change or no valid list is held. ReadInterfacesNow merges the entries of getifaddrs by
// interface name, then adds index, state, MTU and speed. The cache's lock covers the drain, the
// read and the copy handed back. A sysfs file that cannot be read yields an empty string, which
// the callers treat as no information.
std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Maps the kernel's hardware type to an IF_TYPE_* number. Wireless cards can report ARPHRD_ETHER
// as well, so sysfs decides between 71 for them and 6 for wired ones; unlisted types become 1.
uint32_t IfTypeOf(const std::string& name, unsigned arpType) {
  const std::string sys = "/sys/class/net/" + name;
  switch (arpType) {
    case ARPHRD_ETHER:
      return Exists(sys + "/wireless") || Exists(sys + "/phy80211") ? 71 : 6;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_PPP: return 23;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return 71;
    case ARPHRD_IEEE1394: return 144;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE
    case ARPHRD_NONE:  // tun devices
      return 131;
    default: return 1;
  }
}

uint32_t OperStatusOf(const std::string& name, unsigned flags) {
  // A missing file gives an empty string, which matches no state and falls through to the flags
  // test just as "unknown" does.
  const std::string state = ReadLine("/sys/class/net/" + name + "/operstate");
  if (state == "up") return 1;
  if (state == "down") return 2;
  if (state == "testing") return 3;
  if (state == "dormant") return 5;
  if (state == "notpresent") return 6;
  if (state == "lowerlayerdown") return 7;
  // Drivers without carrier reporting (loopback, tun) say "unknown" while running.
  return (flags & IFF_UP) && (flags & IFF_RUNNING) ? 1 : 4;
}

uint8_t PrefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<uint8_t>(__builtin_popcount(bytes[i]));
  return bits;
}

}  // namespace

HostNames ReadHostNames() {
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if the name
  // is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  HostNames names;
  const size_t dot = name.find('.');
  names.host = name.substr(0, dot);
  if (dot != std::string::npos) {
    names.domain = name.substr(dot + 1);
    return names;
  }
  // The domain is what the resolver's canonical name adds, as `hostname -f` reports it.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* info = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &info) == 0 && info) {
    if (info->ai_canonname) {
      const std::string canonical = info->ai_canonname;
      // The canonical name's first label must equal the host name, ignoring case: for web,
      // web.example.com gives the domain example.com, while localhost.localdomain is ignored.
      const size_t cdot = canonical.find('.');
      if (cdot != std::string::npos && ::strncasecmp(canonical.c_str(), names.host.c_str(), cdot) == 0 &&
          cdot == names.host.size())
        names.domain = canonical.substr(cdot + 1);
    }
    ::freeaddrinfo(info);
  }
  return names;
}

std::vector<Interface> ReadInterfacesNow() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::map<std::string, Interface> byName;
  std::map<std::string, unsigned> flagsOf;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs lists an interface once per address, so each entry adds to the record its name
    // already has.
    Interface& itf = byName[a->ifa_name];
    itf.name = a->ifa_name;
    flagsOf[itf.name] |= a->ifa_flags;
    // An entry without an address has still created its record, so the interface is listed.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      itf.ifType = IfTypeOf(itf.name, ll->sll_hatype);
      const size_t len = std::min<size_t>(ll->sll_halen, 8);
      itf.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      InterfaceAddress addr;
      std::memcpy(addr.bytes, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      addr.prefixLength = PrefixLength(a->ifa_netmask);
      itf.addresses.push_back(addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      InterfaceAddress addr;
      addr.ipv6 = true;
      std::memcpy(addr.bytes, in6->sin6_addr.s6_addr, 16);
      addr.scopeId = in6->sin6_scope_id;
      addr.prefixLength = PrefixLength(a->ifa_netmask);
      itf.addresses.push_back(addr);
    }
  }
  ::freeifaddrs(list);

  std::vector<Interface> out;
  for (auto& [name, itf] : byName) {
    itf.index = ::if_nametoindex(name.c_str());
    const std::string type = ReadLine("/sys/class/net/" + name + "/type");
    if (!type.empty() && itf.hardwareAddress.empty()) itf.ifType = IfTypeOf(name, std::stoul(type));
    itf.operStatus = OperStatusOf(name, flagsOf[name]);
    const std::string mtu = ReadLine("/sys/class/net/" + name + "/mtu");
    if (!mtu.empty()) itf.mtu = static_cast<uint32_t>(std::stoul(mtu));
    const std::string speed = ReadLine("/sys/class/net/" + name + "/speed");
    // The file holds megabits per second, negative when the speed is unknown: 1000 becomes
    // 1000000000 bits per second.
    if (!speed.empty() && speed[0] != '-') itf.speedBits = std::stoull(speed) * 1000000ull;
    out.push_back(std::move(itf));
  }
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

std::vector<Interface> ReadInterfaces() {
  // Built on the first call; the language guarantees a single initialisation even when threads
  // race here.
  static InterfaceCache cache;
  return cache.Get();
}

InterfaceCache::InterfaceCache() {
  mSocket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  // With mSocket left at -1, Changed returns true every time, so each Get reads afresh.
  if (mSocket < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(mSocket);
    mSocket = -1;
  }
}

InterfaceCache::~InterfaceCache() {
  if (mSocket >= 0) ::close(mSocket);
}

// Get calls this with mLock held, which it needs because it may close mSocket. It reads until the
// queue is empty, so a burst of messages normally costs one new read of the interfaces, not one
// per message.
bool InterfaceCache::Changed() {
  if (mSocket < 0) return true;
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(mSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      changed = true;  // any message of these groups is a change of a link or an address
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return changed;
    // ENOBUFS: announcements were dropped, so what changed is unknown; read this time.
    if (n < 0 && errno == ENOBUFS) return true;
    ::close(mSocket);  // anything else: no longer trusted, read on every call
    mSocket = -1;
    return true;
  }
}

std::vector<Interface> InterfaceCache::Get() {
  std::lock_guard<std::mutex> hold(mLock);
  // Drained before the read: an announcement that arrives during it stays for the next call.
  if (Changed() || !mValid) {
    mValid = false;  // stays so when the read throws
    mInterfaces = ReadInterfacesNow();
    ++mReads;
    // Changed may just have closed the socket. Without it no later change would be noticed, so the
    // list is not marked valid.
    mValid = mSocket >= 0;
  }
  // The copy is made before hold releases the lock, so callers own their list.
  return mInterfaces;
}

unsigned InterfaceCache::Reads() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mReads;
}

// Reads 4 bytes for IPv4 or 16 for IPv6, in network order, and returns an empty string when the
// conversion fails.
std::string AddressText(bool ipv6, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return {};
  return buf;
}

}  // namespace platform::sysinfo
