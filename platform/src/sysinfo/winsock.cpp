// WSAStartup/WSACleanup (a counted session) and the address-to-text functions.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "errhandlingapi.h"
#include "platform/src/sysinfo/host.h"
#include "utf.h"
#include "winsock2.h"
#include "ws2tcpip.h"

namespace {

// Keeps a process-wide count of open Winsock sessions and turns binary addresses into text.
// WSAStartup raises the count, WSACleanup lowers it, and WSAAddressToStringW refuses to work while
// it is zero; InetNtopW does not look at it. Both text functions get the address from AddressText,
// convert it to UTF-16 and copy it only when it fits with its terminator. Failures are reported
// through the last error, except in WSAStartup, which returns its code directly.
std::atomic<long> g_startups{0};

// On a little-endian machine port 80 is read as 0x5000; swapping the bytes gives 0x0050, which is
// 80.
USHORT FromNetwork(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

// The text of a socket address, or empty when the address is not one we know.
std::string SocketAddressText(const SOCKADDR* sa, DWORD length) {
  if (sa->sa_family == AF_INET && length >= sizeof(SOCKADDR_IN)) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(sa);
    std::string text = platform::sysinfo::AddressText(false, reinterpret_cast<const uint8_t*>(&in->sin_addr));
    if (in->sin_port) {
      text += ':';
      text += std::to_string(FromNetwork(in->sin_port));
    }
    return text;
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(SOCKADDR_IN6)) {
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(sa);
    std::string text = platform::sysinfo::AddressText(true, in6->sin6_addr.u.Byte);
    if (in6->sin6_scope_id) {
      text += '%';
      text += std::to_string(in6->sin6_scope_id);
    }
    // Brackets keep the port's colon apart from those of the address, and the scope goes inside
    // them: fe80::1 with scope 2 and port 443 becomes [fe80::1%2]:443.
    if (in6->sin6_port) {
      std::string bracketed(1, '[');
      bracketed += text;
      bracketed += "]:";
      bracketed += std::to_string(FromNetwork(in6->sin6_port));
      text = std::move(bracketed);
    }
    return text;
  }
  return {};
}

}  // namespace

extern "C" int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  const unsigned major = wVersionRequested & 0xFF, minor = wVersionRequested >> 8;
  if (major == 0) return WSAVERNOTSUPPORTED;
  if (!lpWSAData) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  // The major version is in the low byte. A request for 3.0 is answered with 2.2, while 1.1 is
  // returned as asked.
  const bool above = major > 2 || (major == 2 && minor > 2);
  lpWSAData->wVersion = above ? MAKEWORD(2, 2) : wVersionRequested;
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  ++g_startups;
  return 0;
}

extern "C" int WINAPI WSACleanup() {
  long n = g_startups.load();
  // A failed exchange reloads n, so concurrent calls are noticed and the count cannot drop below
  // zero. After a success n still holds the old, positive value, which the test below relies on.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

extern "C" int WINAPI WSAGetLastError() { return static_cast<int>(GetLastError()); }
extern "C" void WINAPI WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

extern "C" INT WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW,
                                          LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
  if (g_startups.load() <= 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  if (!lpdwAddressStringLength) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // The family field must be there before SocketAddressText reads it; that function checks the
  // full structure size itself.
  if (!lpsaAddress || dwAddressLength < sizeof(ADDRESS_FAMILY)) {
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  const std::u16string text = platform::ToUtf16(SocketAddressText(lpsaAddress, dwAddressLength));
  if (text.empty()) {
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (!lpszAddressString || *lpdwAddressStringLength < text.size() + 1) {
    *lpdwAddressStringLength = static_cast<DWORD>(text.size() + 1);
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(lpszAddressString, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *lpdwAddressStringLength = static_cast<DWORD>(text.size() + 1);
  return 0;
}

extern "C" PCWSTR WINAPI InetNtopW(INT Family, const VOID* pAddr, PWSTR pStringBuf, size_t StringBufSize) {
  if (Family != AF_INET && Family != AF_INET6) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (!pAddr || !pStringBuf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string text =
      platform::ToUtf16(platform::sysinfo::AddressText(Family == AF_INET6, static_cast<const uint8_t*>(pAddr)));
  // The size is in characters, not bytes. Unlike WSAAddressToStringW, this function has no way to
  // report the size needed.
  if (StringBufSize < text.size() + 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memcpy(pStringBuf, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return pStringBuf;
}
