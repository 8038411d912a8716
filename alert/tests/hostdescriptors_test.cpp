/*
 * Checks the parts of an alert that describe the host: the operating system's version and type,
 * and the addresses of its network adapters. The type mapping and the address selection are tested
 * on made-up input, the latter through AdapterList, which builds the linked records that the
 * selection walks. The Fill functions run against the real machine and write into a
 * CRecordingObject, which can be told to refuse a property and keeps the order of the attempted
 * writes. The address selection needs Winsock started by its caller, whereas FillNetworkAddresses
 * is called without that and must leave Winsock stopped.
 */
#include "alert/hostdescriptors.h"

#include <string.h>
#include <utf.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "alert/tests/support/recording_object.h"
#include "alert/tests/support/system_tools.h"

namespace {

using alerttest::CRecordingObject;
using alerttest::Render;

// ---- Operating system ----------------------------------------------------------------

struct OSTypeCase {
  DWORD major;
  DWORD minor;
  LONG osType;
};

// The row 1.6 guards against swapped arguments, since 6.1 maps to 103. The rows 5.3 and 6.2 lie
// one minor version past the last one that has its own type.
TEST(OSType, ComesFromMajorAndMinorVersionAlone) {
  const OSTypeCase cases[] = {
      {6, 1, 103},
      {6, 0, 77},
      {5, 2, 70},
      {5, 1, 67},
      {5, 0, 58},
      // Everything else is plain Windows NT, later versions included.
      {6, 2, 18},
      {6, 3, 18},
      {10, 0, 18},
      {4, 0, 18},
      {5, 3, 18},
      {1, 6, 18},
      {0, 0, 18},
      {6, 18, 18},
  };
  for (const OSTypeCase& c : cases)
    EXPECT_EQ(OSTypeForVersion(c.major, c.minor), c.osType) << c.major << "." << c.minor;
}

// On this machine: the platform's version, never the Linux kernel's, so the type is plain
// Windows NT and no particular Windows release is claimed.
TEST(OperatingSystem, OnThisMachineIsThePlatformsVersionAndPlainWindowsNT) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();

  ASSERT_EQ(FillOperatingSystem(indication.get()), WBEM_S_NO_ERROR);

  // The two values agree with the table above: major 6 and minor 2 have no type of their own,
  // which gives 18.
  EXPECT_EQ(Render(indication.get(), "OSVersion"), "6.2.9200");
  EXPECT_EQ(Render(indication.get(), "OSType"), "18");
  const std::vector<alerttest::RecordedPut> expected = {{"OSVersion", VT_BSTR}, {"OSType", VT_I4}};
  EXPECT_EQ(indication->Puts(), expected);
}

TEST(OperatingSystem, ARefusedWriteIsReturnedAsItIs) {
  struct Case {
    const char* refused;
    std::vector<std::string> attempted;
  };
  // The attempted names show that OSVersion is written first and that its refusal keeps OSType
  // from being tried; a refused attempt is itself listed.
  const Case cases[] = {{"OSVersion", {"OSVersion"}}, {"OSType", {"OSVersion", "OSType"}}};
  for (const Case& c : cases) {
    com_ptr<CRecordingObject> indication = CRecordingObject::Make();
    indication->Refuse(c.refused, WBEM_E_TYPE_MISMATCH);

    EXPECT_EQ(FillOperatingSystem(indication.get()), WBEM_E_TYPE_MISMATCH) << c.refused;
    EXPECT_EQ(indication->PutNames(), c.attempted) << c.refused;
  }
}

// ---- Network addresses ---------------------------------------------------------------

// Adapter records laid out as GetAdaptersAddresses returns them, for a hand-made list.
class AdapterList {
 public:
  // The records point into each other, so a list stays where it was built.
  AdapterList() = default;
  AdapterList(const AdapterList&) = delete;
  AdapterList& operator=(const AdapterList&) = delete;

  // Starts a new adapter at the end of the list; the address calls that follow attach to it. It
  // has to come before the first address, because Unicast uses mAdapters.back(), which is
  // undefined on an empty deque.
  AdapterList& Adapter(ULONG ifType, IF_OPER_STATUS status) {
    IP_ADAPTER_ADDRESSES& adapter = mAdapters.emplace_back();
    // Zeroing leaves Next and FirstUnicastAddress null, which is what ends both chains.
    memset(&adapter, 0, sizeof(adapter));
    adapter.IfType = ifType;
    adapter.OperStatus = status;
    if (mAdapters.size() > 1) mAdapters[mAdapters.size() - 2].Next = &adapter;
    // Without this reset, the first address of the new adapter would be chained behind the last
    // address of the previous one.
    mLastUnicast = nullptr;
    return *this;
  }
  // The parameter is a reference to an array of exactly four bytes, so a shorter or longer address
  // does not compile. The bytes are copied as they stand, already in network order: {192, 168, 1,
  // 20} reads 192.168.1.20.
  AdapterList& IPv4(const BYTE (&address)[4]) {
    SOCKADDR_IN& in = mIPv4.emplace_back();
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    memcpy(&in.sin_addr, address, 4);
    return Unicast(reinterpret_cast<SOCKADDR*>(&in), sizeof(in));
  }
  // A scope of 0 means none and leaves no trace in the text; scope 11 appears as %11 at its end.
  AdapterList& IPv6(const BYTE (&address)[16], ULONG scopeId = 0) {
    SOCKADDR_IN6& in6 = mIPv6.emplace_back();
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    memcpy(&in6.sin6_addr, address, 16);
    in6.sin6_scope_id = scopeId;
    return Unicast(reinterpret_cast<SOCKADDR*>(&in6), sizeof(in6));
  }
  // An address whose length does not match its family: the conversion refuses it.
  AdapterList& Malformed() {
    SOCKADDR_IN& in = mIPv4.emplace_back();
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    // The family says IPv4, but 3 bytes are fewer than a SOCKADDR_IN takes.
    return Unicast(reinterpret_cast<SOCKADDR*>(&in), 3);
  }
  // The pointer is borrowed and valid only while this object lives. An empty list gives null, as
  // GetAdaptersAddresses callers would see with no adapter, and the selection must accept it.
  const IP_ADAPTER_ADDRESSES* First() const { return mAdapters.empty() ? nullptr : &mAdapters.front(); }

 private:
  // Appends to the chain of the newest adapter, so addresses keep the order of the calls, with
  // IPv4 and IPv6 mixed as they were added.
  AdapterList& Unicast(SOCKADDR* address, INT length) {
    IP_ADAPTER_UNICAST_ADDRESS& unicast = mUnicast.emplace_back();
    memset(&unicast, 0, sizeof(unicast));
    unicast.Address.lpSockaddr = address;
    unicast.Address.iSockaddrLength = length;
    if (mLastUnicast != nullptr)
      mLastUnicast->Next = &unicast;
    else
      mAdapters.back().FirstUnicastAddress = &unicast;
    mLastUnicast = &unicast;
    return *this;
  }

  // Deques, because emplace_back on a deque leaves existing elements where they are. A vector
  // would move them when it grows, and the stored Next, FirstUnicastAddress and lpSockaddr
  // pointers would dangle.
  std::deque<IP_ADAPTER_ADDRESSES> mAdapters;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> mUnicast;
  std::deque<SOCKADDR_IN> mIPv4;
  std::deque<SOCKADDR_IN6> mIPv6;
  // Null while the newest adapter has no address yet.
  IP_ADAPTER_UNICAST_ADDRESS* mLastUnicast = nullptr;
};

constexpr BYTE kLanIPv4[4] = {192, 168, 1, 20};
constexpr BYTE kOtherIPv4[4] = {10, 0, 0, 7};
// Its text is 2001:db8::1: the leading zero of 0db8 is dropped and the run of zero groups shrinks
// to "::".
constexpr BYTE kGlobalIPv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
constexpr BYTE kLinkLocalIPv6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d};
constexpr BYTE kLoopbackIPv6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr BYTE kLoopbackIPv4[4] = {127, 0, 0, 1};

// The list is built by a function because AdapterList cannot be copied into a table; the test
// creates it and passes it in by reference.
struct AddressCase {
  const char* name;
  std::function<void(AdapterList&)> build;
  std::vector<std::string> expected;
};

// Only an adapter that is both of the Ethernet type and up contributes addresses. Most of the
// cases change one of these two conditions while keeping an address that would otherwise be taken.
std::vector<AddressCase> AddressCases() {
  std::vector<AddressCase> cases;
  cases.push_back({"IPv4",
                   [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp).IPv4(kLanIPv4); },
                   {"192.168.1.20"}});
  cases.push_back({"IPv6WithoutScope",
                   [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp).IPv6(kGlobalIPv6); },
                   {"2001:db8::1"}});
  cases.push_back({"IPv6WithScope",
                   [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp).IPv6(kLinkLocalIPv6, 11); },
                   {"fe80::1c2d:3e4f:5a6b:7c8d%11"}});
  cases.push_back(
      {"OneIPv4AndTwoIPv6InListOrder",
       [](AdapterList& l) {
         l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp).IPv6(kLinkLocalIPv6, 4).IPv4(kLanIPv4).IPv6(kGlobalIPv6);
       },
       {"fe80::1c2d:3e4f:5a6b:7c8d%4", "192.168.1.20", "2001:db8::1"}});
  cases.push_back({"AdapterThatIsDown",
                   [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown).IPv4(kLanIPv4); },
                   {}});
  cases.push_back(
      {"AdapterWithLowerLayerDown",
       [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusLowerLayerDown).IPv4(kLanIPv4); },
       {}});
  cases.push_back({"Loopback",
                   [](AdapterList& l) {
                     l.Adapter(IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp).IPv4(kLoopbackIPv4).IPv6(kLoopbackIPv6);
                   },
                   {}});
  cases.push_back(
      {"OnlyWireless", [](AdapterList& l) { l.Adapter(IF_TYPE_IEEE80211, IfOperStatusUp).IPv4(kLanIPv4); }, {}});
  cases.push_back({"Tunnel", [](AdapterList& l) { l.Adapter(IF_TYPE_TUNNEL, IfOperStatusUp).IPv6(kGlobalIPv6); }, {}});
  cases.push_back({"AdaptersInListOrderSkippingTheOnesNotTaken",
                   [](AdapterList& l) {
                     l.Adapter(IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp)
                         .IPv4(kLoopbackIPv4)
                         .Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp)
                         .IPv4(kOtherIPv4)
                         .Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown)
                         .IPv4(kLanIPv4)
                         .Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp)
                         .IPv4(kLanIPv4);
                   },
                   {"10.0.0.7", "192.168.1.20"}});
  cases.push_back(
      {"UpEthernetWithoutAddresses", [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp); }, {}});
  cases.push_back(
      {"AnAddressThatCannotBeConvertedIsPassedOver",
       [](AdapterList& l) { l.Adapter(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp).Malformed().IPv4(kLanIPv4); },
       {"192.168.1.20"}});
  cases.push_back({"NoAdapters", [](AdapterList&) {}, {}});
  return cases;
}

// Converting an address to text needs Winsock started. The start is counted, so the destructor has
// to balance it, or the test below that expects Winsock to be stopped would fail.
class WinsockForTest {
 public:
  WinsockForTest() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  ~WinsockForTest() { WSACleanup(); }
};

TEST(NetworkAddressText, TakesEveryUnicastAddressOfTheRunningEthernetAdaptersInOrder) {
  WinsockForTest winsock;
  for (const AddressCase& c : AddressCases()) {
    AdapterList adapters;
    c.build(adapters);
    CWideStringList addresses;
    AppendRunningEthernetAddresses(adapters.First(), addresses);
    std::vector<std::string> texts;
    for (const CWideString& address : addresses) texts.push_back(platform::ToUtf8(address));
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}


// Compares with the system's own tool on purpose: these are the machine's real adapters.
TEST(NetworkAddresses, AreTheAddressesTheSystemReportsForItsUpEthernetInterfaces) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();

  ASSERT_EQ(FillNetworkAddresses(indication.get()), WBEM_S_NO_ERROR);

  // The two readings are made one after the other, so an address that changes in between fails the
  // test.
  EXPECT_EQ(Render(indication.get(), "NetworkAddresses"), alerttest::UpEthernetAddressesText());
  const std::vector<alerttest::RecordedPut> expectedPuts = {{"NetworkAddresses", VT_ARRAY | VT_BSTR}};
  EXPECT_EQ(indication->Puts(), expectedPuts);
}

TEST(NetworkAddresses, ARefusedWriteIsReturnedAsItIs) {
  com_ptr<CRecordingObject> indication = CRecordingObject::Make();
  indication->Refuse("NetworkAddresses", WBEM_E_TYPE_MISMATCH);

  EXPECT_EQ(FillNetworkAddresses(indication.get()), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(Render(indication.get(), "NetworkAddresses"), "NULL");
}

TEST(NetworkAddresses, LeaveWinsockAsTheyFoundIt) {
  // Winsock is counted: a call that forgot its WSACleanup would leave it started.
  ASSERT_EQ(FillNetworkAddresses(CRecordingObject::Make().get()), WBEM_S_NO_ERROR);
  // The error is the wanted result: with no start outstanding, WSACleanup has nothing to undo.
  // This also relies on every earlier test in the process having balanced its own start.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
