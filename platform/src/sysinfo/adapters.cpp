// GetAdaptersAddresses: lays the interfaces host.cpp reads out as the platform's records, all
// inside the caller's buffer.
#include <cstring>
#include <string>

#include "iphlpapi.h"
#include "platform/src/sysinfo/host.h"
#include "utf.h"

namespace {

using platform::sysinfo::Interface;
using platform::sysinfo::InterfaceAddress;

// Builds the adapter list as linked records, strings and socket addresses packed one after another
// in the caller's memory. LayOut runs twice over one interface list: first with a Layout that has
// no buffer and just adds up sizes, then, if the caller's buffer is large enough, with one that
// writes. Both passes must make the same Take calls, because the first one's total is the only
// bounds check for the second. Sizes are rounded up to a multiple of 8, 13 becoming 16, so each
// item keeps the alignment of the base.
size_t Align(size_t n) { return (n + 7) & ~size_t{7}; }

// The entry point has already limited family to AF_UNSPEC, AF_INET or AF_INET6, so a specific
// family other than AF_INET6 means IPv4 here.
bool Wanted(const InterfaceAddress& a, ULONG family) {
  return family == AF_UNSPEC || (family == AF_INET6) == a.ipv6;
}

// Writes into a buffer, or only counts when there is none.
class Layout {
 public:
  explicit Layout(char* base) : mBase(base) {}
  template <class T>
  T* Take(size_t bytes = sizeof(T)) {
    T* p = mBase ? reinterpret_cast<T*>(mBase + mUsed) : nullptr;
    if (p) std::memset(static_cast<void*>(p), 0, bytes);
    // Advances in the counting pass too, where the returned pointer is null. Callers must test the
    // pointer before writing, but must not skip a Take because of it.
    mUsed += Align(bytes);
    return p;
  }
  PWCHAR Wide(const std::u16string& text) {
    auto* p = Take<WCHAR>((text.size() + 1) * sizeof(WCHAR));
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
  }
  PCHAR Narrow(const std::string& text) {
    auto* p = Take<CHAR>(text.size() + 1);
    if (p) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
  }
  size_t Used() const { return mUsed; }

 private:
  char* mBase;
  size_t mUsed = 0;
};

LPSOCKADDR SocketAddress(Layout& out, const InterfaceAddress& a, INT* length) {
  if (a.ipv6) {
    auto* in6 = out.Take<SOCKADDR_IN6>();
    *length = sizeof(SOCKADDR_IN6);
    if (in6) {
      in6->sin6_family = AF_INET6;
      std::memcpy(in6->sin6_addr.u.Byte, a.bytes, 16);
      in6->sin6_scope_id = a.scopeId;
    }
    return reinterpret_cast<LPSOCKADDR>(in6);
  }
  auto* in = out.Take<SOCKADDR_IN>();
  *length = sizeof(SOCKADDR_IN);
  if (in) {
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, a.bytes, 4);
  }
  return reinterpret_cast<LPSOCKADDR>(in);
}

void LayOut(Layout& out, const std::vector<Interface>& interfaces, ULONG family, ULONG flags) {
  PIP_ADAPTER_ADDRESSES previous = nullptr;
  for (const Interface& itf : interfaces) {
    auto* rec = out.Take<IP_ADAPTER_ADDRESSES>();
    if (rec) {
      rec->Length = sizeof(IP_ADAPTER_ADDRESSES);
      rec->IfIndex = itf.index;
      rec->Ipv6IfIndex = itf.index;
      rec->IfType = itf.ifType;
      rec->OperStatus = static_cast<IF_OPER_STATUS>(itf.operStatus);
      rec->Mtu = itf.mtu;
      rec->TransmitLinkSpeed = rec->ReceiveLinkSpeed = itf.speedBits;
      rec->PhysicalAddressLength = static_cast<ULONG>(itf.hardwareAddress.size());
      if (!itf.hardwareAddress.empty())
        std::memcpy(rec->PhysicalAddress, itf.hardwareAddress.data(), itf.hardwareAddress.size());
      rec->Luid.Value = static_cast<ULONG64>(itf.ifType) << 48 | itf.index;
      if (previous) previous->Next = rec;
      previous = rec;
    }
    // The strings are taken outside the check of rec so that the counting pass includes them.
    PCHAR adapterName = out.Narrow(itf.name);
    PWCHAR dnsSuffix = out.Wide(u"");
    PWCHAR description = out.Wide(platform::ToUtf16(itf.name));
    // With the skip flag the name is an empty string, not a null pointer, and still takes its
    // space.
    PWCHAR friendly = out.Wide((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? u"" : platform::ToUtf16(itf.name));
    if (rec) {
      rec->AdapterName = adapterName;
      rec->DnsSuffix = dnsSuffix;
      rec->Description = description;
      rec->FriendlyName = friendly;
    }
    // Gathered from every address before the filters below, so the enabled flags describe the
    // interface even when Family or Flags leave its addresses out.
    bool v4 = false, v6 = false;
    PIP_ADAPTER_UNICAST_ADDRESS last = nullptr;
    for (const InterfaceAddress& a : itf.addresses) {
      (a.ipv6 ? v6 : v4) = true;
      if ((flags & GAA_FLAG_SKIP_UNICAST) || !Wanted(a, family)) continue;
      auto* u = out.Take<IP_ADAPTER_UNICAST_ADDRESS>();
      INT length = 0;
      LPSOCKADDR sa = SocketAddress(out, a, &length);
      // Null only in the counting pass, which has to go through SocketAddress first so that the
      // socket address is counted.
      if (!u) continue;
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      u->Address.lpSockaddr = sa;
      u->Address.iSockaddrLength = length;
      u->PrefixOrigin = IpPrefixOriginOther;
      u->SuffixOrigin = IpSuffixOriginOther;
      u->DadState = IpDadStatePreferred;
      u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFF;
      u->OnLinkPrefixLength = a.prefixLength;
      if (last) last->Next = u;
      else rec->FirstUnicastAddress = u;
      last = u;
    }
    if (rec) rec->Flags = (v4 ? IP_ADAPTER_IPV4_ENABLED : 0) | (v6 ? IP_ADAPTER_IPV6_ENABLED : 0);
  }
}

}  // namespace

extern "C" ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                             PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  if (Reserved || !SizePointer || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  try {
    // Both passes use this one list; a second read in between could return more interfaces than
    // were counted.
    const std::vector<Interface> interfaces = platform::sysinfo::ReadInterfaces();
    if (interfaces.empty()) return ERROR_NO_DATA;
    Layout count(nullptr);
    LayOut(count, interfaces, Family, Flags);
    // Passing a null buffer is how a caller asks for the size. When the buffer is large enough,
    // *SizePointer keeps the value passed in.
    if (!AdapterAddresses || *SizePointer < count.Used()) {
      *SizePointer = static_cast<ULONG>(count.Used());
      return ERROR_BUFFER_OVERFLOW;
    }
    Layout write(reinterpret_cast<char*>(AdapterAddresses));
    LayOut(write, interfaces, Family, Flags);
    return NO_ERROR;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_PARAMETER;
  }
}
