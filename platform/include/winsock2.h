// Winsock, the part that names addresses: address families and socket addresses in the
// platform's layout, WSAStartup/WSACleanup and WSAAddressToStringW. No sockets.
#pragma once

#include "winnt.h"
#include "winerror.h"

typedef USHORT ADDRESS_FAMILY;

// The platform's values (AF_INET6 is 23, not Linux's 10).
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define SOCKET_ERROR (-1)
#define INVALID_SOCKET (~(UINT_PTR)0)

typedef struct sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
#define s_addr S_un.S_addr

// 16 bytes: family, port and address in network order, 8 zero bytes.
typedef struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;  // bytes
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  CHAR* lpVendorInfo;
  CHAR szDescription[WSADESCRIPTION_LEN + 1];
  CHAR szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

extern "C" {

// Versions 1.0 to 2.2 are supported (a higher request gets 2.2). Each success is counted and
// needs its WSACleanup. Returns 0 or the error (WSAVERNOTSUPPORTED, WSAEFAULT).
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when there is no WSAStartup left to balance.
int WINAPI WSACleanup();
int WINAPI WSAGetLastError();
void WINAPI WSASetLastError(int iError);

// IPv4 "192.168.1.20" (":port" added when the port is not 0); IPv6 in compressed lower-case
// form, "%scope" added when the scope id is not 0, "[...]:port" when the port is not 0.
// *lpdwAddressStringLength: in, the buffer's size in characters; out, the characters written
// with the terminator. Errors (SOCKET_ERROR, WSAGetLastError): WSANOTINITIALISED, WSAEINVAL
// (no address, an unknown family or a length too short for it), WSAEFAULT (the buffer is too
// small: the length is set to the size needed, with the terminator).
INT WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                               LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength);

}  // extern "C"
