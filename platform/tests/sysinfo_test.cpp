// System information: names, version and network interfaces agree with what this machine's
// own tools print (hostname, ip), plus the buffer protocols and the address texts.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "utf.h"

namespace {

// Standard output of a command of this machine, without the trailing newline.
std::string CommandOutput(const char* command) {
  // pclose is the deleter, so the pipe is closed and the command waited for on each return. A null
  // pipe from a failed popen never reaches the deleter, and the caller then gets an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Runs the two-call size protocol and checks it on the way. The first call has no buffer, must
// fail with ERROR_MORE_DATA and reports the characters needed with the terminator; the second
// reports the length without it. For "box" the sizes are 4 and then 3. The checks are EXPECTs
// because ASSERT cannot be used in a function that returns a value.
std::string ComputerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  EXPECT_FALSE(GetComputerNameExW(format, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // One character longer than the name, since the reported size counts the terminator; the resize
  // after the call cuts it off again.
  std::u16string name(size, u'\0');
  EXPECT_TRUE(GetComputerNameExW(format, name.data(), &size));
  EXPECT_EQ(size, name.size() - 1);  // success: the length without the terminator
  name.resize(size);
  return platform::ToUtf8(name);
}

TEST(ComputerName, AgreesWithHostname) {
  // Compares with this machine's own tool on purpose.
  const std::string full = CommandOutput("hostname -f 2>/dev/null || hostname");
  // "box.example.org" splits into "box" and "example.org". Without a dot find returns npos, so
  // substr keeps the whole name here, and the domain has to be handled separately because npos + 1
  // wraps to 0 and would yield the full name.
  const std::string shortName = full.substr(0, full.find('.'));
  const std::string domain = full.find('.') == std::string::npos ? "" : full.substr(full.find('.') + 1);
  // A NetBIOS name holds at most 15 characters and is upper case, so "my-long-host-name-1" is
  // expected as "MY-LONG-HOST-NA".
  std::string netbios = shortName.substr(0, 15);
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char above 127 may be.
  for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(ComputerName(ComputerNameDnsHostname), shortName);
  EXPECT_EQ(ComputerName(ComputerNameDnsFullyQualified), full);
  EXPECT_EQ(ComputerName(ComputerNameDnsDomain), domain);
  EXPECT_EQ(ComputerName(ComputerNameNetBIOS), netbios);
  EXPECT_EQ(ComputerName(ComputerNamePhysicalDnsFullyQualified), full);
}

TEST(ComputerName, BufferProtocol) {
  const std::string host = ComputerName(ComputerNameDnsHostname);
  WCHAR buf[256];
  DWORD size = static_cast<DWORD>(host.size());  // one short: the terminator does not fit
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, host.size() + 1);
  // The failed call left the needed count in size, so this retry passes exactly enough room
  // without setting it again.
  EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buf, &size));
  EXPECT_EQ(size, host.size());
  EXPECT_EQ(platform::ToUtf8(buf), host);

  // Gives the full capacity again, so that the format value is the only thing wrong with the next
  // call.
  size = 256;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, buf, nullptr));
}

// Whatever the kernel's release (6.1 on Debian 12 would read as Windows Server 2008 R2), the
// version is the one Windows gives a caller without a compatibility manifest.
TEST(Version, IsTheOneWindowsGivesAnUnmanifestedCallerNotTheKernels) {
  OSVERSIONINFOEXW ex{};
  // The size field tells GetVersionExW which of the two structures it was given, so it must be set
  // before the call.
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 6u);
  EXPECT_EQ(ex.dwMinorVersion, 2u);
  EXPECT_EQ(ex.dwBuildNumber, 9200u);
  EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
  EXPECT_EQ(ex.szCSDVersion[0], 0);

  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  ASSERT_TRUE(GetVersionExW(&basic));
  EXPECT_EQ(basic.dwMajorVersion, 6u);
  EXPECT_EQ(basic.dwMinorVersion, 2u);
  EXPECT_EQ(basic.dwBuildNumber, 9200u);
  // Callers pass these sizes as the structure's identity, so the layout must match Windows: five
  // DWORDs and 128 two-byte characters make 20 + 256 = 276, and the extended form adds three WORDs
  // and two bytes, 284.
  static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

  // 100 is the size of neither structure, so the call must refuse it.
  basic.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&basic));
}

struct Adapter {
  std::string name;
  ULONG index = 0;
  IFTYPE type = 0;
  IF_OPER_STATUS status = IfOperStatusUnknown;
  std::set<std::string> addresses;
};

// Fetches the adapter list and copies it into Adapter values, which own their strings and so
// outlive the buffer that the API's linked structures point into.
std::vector<Adapter> Adapters(ULONG family, ULONG flags = 0) {
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  // Elements of eight bytes give the structures the alignment their pointers need. The + 1 below
  // makes up for the rounded-down division: 100 bytes become 13 elements, 104 bytes.
  std::vector<ULONGLONG> buffer;
  ULONG status;
  do {  // the need may grow between the calls
    buffer.resize(size / sizeof(ULONGLONG) + 1);
    status = GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
  } while (status == ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(status, static_cast<ULONG>(NO_ERROR));
  std::vector<Adapter> out;
  // The status is part of the condition because after a failure the buffer holds no list that
  // could be walked.
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); status == NO_ERROR && a; a = a->Next) {
    Adapter adapter{a->AdapterName, a->IfIndex, a->IfType, a->OperStatus, {}};
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      // The address bytes lie at different offsets in the two structures, so the family decides
      // which one to read. The cast in the first arm gives both arms a common type.
      const void* bytes = u->Address.lpSockaddr->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<SOCKADDR_IN*>(u->Address.lpSockaddr)->sin_addr)
                              : &reinterpret_cast<SOCKADDR_IN6*>(u->Address.lpSockaddr)->sin6_addr;
      EXPECT_EQ(u->Address.iSockaddrLength, u->Address.lpSockaddr->sa_family == AF_INET ? 16 : 28);
      WCHAR text[INET6_ADDRSTRLEN];
      EXPECT_NE(InetNtopW(u->Address.lpSockaddr->sa_family, bytes, text, INET6_ADDRSTRLEN), nullptr);
      // Written like the fourth word of an `ip -o address` line, so both sides can be compared as
      // plain text.
      adapter.addresses.insert(platform::ToUtf8(text) + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

// What `ip -o link` and `ip -o address` print, in the same form.
std::map<std::string, Adapter> FromIp(const char* families) {
  // Keyed by interface name. The link list creates the entries first, so an interface without an
  // address in the wanted families is still present, with an empty set.
  std::map<std::string, Adapter> out;
  std::istringstream links(CommandOutput("ip -o link"));
  for (std::string line; std::getline(links, line);) {
    Adapter a;
    // stoul stops at the first character that is not a digit, so "2: eth0: <BROADCAST" gives 2.
    a.index = static_cast<ULONG>(std::stoul(line));
    const size_t nameStart = line.find(": ") + 2;
    a.name = line.substr(nameStart, line.find(':', nameStart) - nameStart);
    // A virtual interface may be printed with its peer, as in "veth1@if5"; only "veth1" is the
    // name. Without an '@' the name stays whole.
    a.name = a.name.substr(0, a.name.find('@'));
    // The flags look like "<BROADCAST,UP,LOWER_UP>". Looking for UP only after a comma or the
    // opening bracket keeps the UP inside LOWER_UP from counting.
    const bool up = line.find(",UP") != std::string::npos || line.find("<UP") != std::string::npos;
    const bool lowerUp = line.find("LOWER_UP") != std::string::npos;
    // Some drivers, the loopback among them, report the state UNKNOWN while working, so there the
    // flags decide. If they do not show the link up, the status stays unknown and the test leaves
    // it uncompared.
    if (line.find("state UP ") != std::string::npos) a.status = IfOperStatusUp;
    else if (line.find("state DOWN ") != std::string::npos) a.status = IfOperStatusDown;
    else if (line.find("state UNKNOWN ") != std::string::npos) a.status = up && lowerUp ? IfOperStatusUp : IfOperStatusUnknown;
    // Other kinds of link leave the type at 0, for which the test checks nothing.
    if (line.find("link/loopback") != std::string::npos) a.type = IF_TYPE_SOFTWARE_LOOPBACK;
    else if (line.find("link/ether") != std::string::npos) a.type = IF_TYPE_ETHERNET_CSMACD;
    out[a.name] = a;
  }
  std::istringstream addrs(CommandOutput("ip -o address"));
  for (std::string line; std::getline(addrs, line);) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    // The space added to the family keeps "inet" from matching inside "inet6 ": with families
    // "inet6 ", an "inet" line is skipped.
    if (std::string(families).find(family + " ") == std::string::npos) continue;
    out[name].addresses.insert(address);
  }
  return out;
}

TEST(Adapters, AgreeWithIp) {
  // Compares with this machine's own tool on purpose.
  struct Case {
    ULONG family;
    const char* ipFamilies;
  } cases[] = {{AF_UNSPEC, "inet inet6 "}, {AF_INET, "inet "}, {AF_INET6, "inet6 "}};
  for (const auto& c : cases) {
    std::map<std::string, Adapter> expected = FromIp(c.ipFamilies);
    const std::vector<Adapter> adapters = Adapters(c.family);
    // Even for a single family the count is that of all links, so an adapter without such an
    // address must still be listed. An ASSERT, since comparing the entries one by one would mean
    // little after a mismatch.
    ASSERT_EQ(adapters.size(), expected.size());
    ULONG lastIndex = 0;
    for (const Adapter& a : adapters) {
      SCOPED_TRACE(a.name);
      ASSERT_EQ(expected.count(a.name), 1u);
      const Adapter& e = expected[a.name];
      // A strictly rising index also rules out an adapter listed twice, and starting from 0
      // requires the first index to be positive.
      EXPECT_GT(a.index, lastIndex);  // in index order
      lastIndex = a.index;
      EXPECT_EQ(a.index, e.index);
      EXPECT_EQ(a.addresses, e.addresses);
      if (e.status != IfOperStatusUnknown) {
        EXPECT_EQ(a.status, e.status);
      }
      if (e.type == IF_TYPE_SOFTWARE_LOOPBACK) {
        EXPECT_EQ(a.type, static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK));
      }
      // ip prints link/ether for wireless interfaces too, so both types agree with it.
      if (e.type == IF_TYPE_ETHERNET_CSMACD) {
        EXPECT_TRUE(a.type == IF_TYPE_ETHERNET_CSMACD || a.type == IF_TYPE_IEEE80211) << a.type;
      }
    }
  }
}

TEST(Adapters, BufferProtocolAndBadArguments) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  std::vector<ULONGLONG> buffer(size / 8 + 1);
  // The buffer itself is large enough; only the stated size is a byte short, so the call must go
  // by the number it is given.
  ULONG tooSmall = size - 1;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()),
                                 &tooSmall),
            static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(tooSmall, size);
  // Every pointer of the list points into the caller's buffer.
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
            static_cast<ULONG>(NO_ERROR));
  const char* begin = reinterpret_cast<const char*>(buffer.data());
  // Taken after the successful call, so the range covers the size that call left, not the vector's
  // rounded-up length.
  const char* end = begin + size;
  auto inside = [&](const void* p) { return p >= begin && p < end; };
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a; a = a->Next) {
    EXPECT_TRUE(inside(a) && inside(a->AdapterName) && inside(a->FriendlyName) && inside(a->Description));
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) EXPECT_TRUE(inside(u) && inside(u->Address.lpSockaddr));
  }
  // Skipping unicast addresses leaves the lists empty.
  for (const Adapter& a : Adapters(AF_UNSPEC, GAA_FLAG_SKIP_UNICAST)) EXPECT_TRUE(a.addresses.empty());

  // 10 is not this platform's AF_INET6, so it must be refused and not taken for IPv6.
  EXPECT_EQ(GetAdaptersAddresses(10, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  // The third parameter is reserved and must be null; any valid pointer serves to break that rule.
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, &size, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

// Builds an IPv4 socket address from exactly four bytes in written order, which is already network
// order. The port is swapped for a little-endian machine: 8080 is 0x1F90, becomes 0x901F and lies
// in memory as 1F 90.
SOCKADDR_IN V4(std::initializer_list<UCHAR> bytes, USHORT port) {
  SOCKADDR_IN in{};
  in.sin_family = AF_INET;
  in.sin_port = static_cast<USHORT>((port >> 8) | (port << 8));
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<UCHAR*>(&in.sin_addr));
  return in;
}

// The IPv6 counterpart takes sixteen bytes. The port is swapped as in V4, while the scope id stays
// in host order.
SOCKADDR_IN6 V6(std::initializer_list<UCHAR> bytes, ULONG scope, USHORT port) {
  SOCKADDR_IN6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = static_cast<USHORT>((port >> 8) | (port << 8));
  std::copy(bytes.begin(), bytes.end(), in6.sin6_addr.u.Byte);
  in6.sin6_scope_id = scope;
  return in6;
}

TEST(Winsock, AddressToStringForms) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  const SOCKADDR_IN v4 = V4({192, 168, 1, 20}, 0), v4port = V4({10, 0, 0, 1}, 8080);
  const SOCKADDR_IN6 linkLocal =
      V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d}, 11, 0);
  // A port other than 0 puts the address in brackets, with the scope inside them; without a port,
  // as in linkLocal, there are no brackets.
  const SOCKADDR_IN6 withPort = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, 443);
  // The ::ffff prefix makes this an IPv4-mapped address, whose last four bytes are written in
  // dotted form.
  const SOCKADDR_IN6 mapped = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 0, 0);
  const SOCKADDR_IN6 loopback = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0);
  struct Case {
    const void* address;
    DWORD length;
    std::u16string text;
  } cases[] = {
      {&v4, sizeof v4, u"192.168.1.20"},
      {&v4port, sizeof v4port, u"10.0.0.1:8080"},
      {&linkLocal, sizeof linkLocal, u"fe80::1c2d:3e4f:5a6b:7c8d%11"},
      {&withPort, sizeof withPort, u"[fe80::1%3]:443"},
      {&mapped, sizeof mapped, u"::ffff:1.2.3.4"},
      {&loopback, sizeof loopback, u"::1"},
  };
  for (const auto& c : cases) {
    WCHAR text[64];
    DWORD chars = 64;
    // chars is the capacity on the way in and the characters written on the way out, with the
    // terminator: "::1" gives 4.
    ASSERT_EQ(WSAAddressToStringW((LPSOCKADDR)c.address, c.length, nullptr, text, &chars), 0);
    EXPECT_EQ(std::u16string(text), c.text);
    EXPECT_EQ(chars, c.text.size() + 1);
    // One character short: WSAEFAULT and the size needed.
    chars = static_cast<DWORD>(c.text.size());
    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)c.address, c.length, nullptr, text, &chars), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(chars, c.text.size() + 1);
  }
  WCHAR text[64];
  DWORD chars = 64;
  EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&v4, 8, nullptr, text, &chars), SOCKET_ERROR);  // too short for IPv4
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  SOCKADDR other{};
  other.sa_family = 10;  // not this platform's AF_INET6
  EXPECT_EQ(WSAAddressToStringW(&other, sizeof other, nullptr, text, &chars), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // Balances the startup above. StartupIsCounted needs the count to be zero when it begins, or its
  // last cleanup would succeed.
  EXPECT_EQ(WSACleanup(), 0);
}

// Three startups succeed and two fail. Failed ones must not count, so three cleanups succeed and
// the fourth finds nothing left to undo.
TEST(Winsock, StartupIsCounted) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  // A request above the highest supported version succeeds and is answered with 2.2, while 1.1 was
  // granted as asked and 0.0 is refused.
  EXPECT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  // The arguments are valid, so the only reason for the conversion to fail is that the count is
  // back at zero.
  const SOCKADDR_IN v4 = V4({1, 2, 3, 4}, 0);
  WCHAR text[64];
  DWORD chars = 64;
  EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&v4, sizeof v4, nullptr, text, &chars), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
