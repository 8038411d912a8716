// IPv6 socket addresses and address text.
#pragma once

#include "winsock2.h"

typedef struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;
#define s6_addr u.Byte

// 28 bytes: family, port (network order), flow info, 16 address bytes, scope id.
typedef struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

extern "C" {

// The text of an IN_ADDR (AF_INET) or IN6_ADDR (AF_INET6), without port or scope. NULL with
// WSAEAFNOSUPPORT for another family, ERROR_INVALID_PARAMETER when the buffer is too small.
PCWSTR WINAPI InetNtopW(INT Family, const VOID* pAddr, PWSTR pStringBuf, size_t StringBufSize);

}  // extern "C"
