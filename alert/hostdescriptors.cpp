/*
 * Reads facts about the running machine and the installed provider and writes them to an
 * indication. The three public fills share one pattern: a null check, then a private worker run
 * inside the exception barrier. The operating system comes from the Windows version call, the
 * addresses from the adapter list with Winsock started for the time of the conversion, and the
 * provider version from a WMI query. Unavailable source data mostly yields a default, an empty
 * array or an unset property instead of a failure.
 */
#include "alert/hostdescriptors.h"

#include <holders.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "alert/alertproperties.h"

namespace {

constexpr WCHAR kQxNamespace[] = TEXT("root\\QXQ");
constexpr WCHAR kProviderModule[] = TEXT("qxwmiver.dll");

// Adapters with their unicast addresses only: no anycast, multicast, DNS servers or names.
constexpr ULONG kAdapterFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
constexpr ULONG kFirstAdapterBufferBytes = 184;
constexpr DWORD kAddressTextChars = 1025;

bool NamesProviderModule(const CWideStringList& identityValues) {
  for (const CWideString& value : identityValues) {
    // The module name may stand anywhere in the value, so text around it, such as a directory in
    // front, does not prevent a match.
    if (value.find(kProviderModule) != CWideString::npos) return true;
  }
  return false;
}

HRESULT FillOperatingSystemOrThrow(IWbemClassObject* indication) {
  // Left at zero if the version cannot be read: "0.0.0", type 18.
  OSVERSIONINFOW version{};
  // GetVersionExW uses this size to tell which structure it was given and fails if it is not set
  // first.
  version.dwOSVersionInfoSize = sizeof(version);
  // In a process whose manifest does not declare support for newer systems, Windows 8.1 and later
  // answer 6.2 here, which gives "6.2.9200" and type 18.
  GetVersionExW(&version);

  WCHAR text[64];
  swprintf_s(text, TEXT("%d.%d.%d"), static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
             static_cast<int>(version.dwBuildNumber));
  HRESULT hr = PutStringProperty(indication, AlertProperty::OSVersion, text);
  if (FAILED(hr)) return hr;
  return PutSInt32Property(indication, AlertProperty::OSType,
                           OSTypeForVersion(version.dwMajorVersion, version.dwMinorVersion));
}

IP_ADAPTER_ADDRESSES* AllocateAdapterBuffer(ULONG bytes) {
  return static_cast<IP_ADAPTER_ADDRESSES*>(HeapAlloc(GetProcessHeap(), 0, bytes));
}

HRESULT FillNetworkAddressesOrThrow(IWbemClassObject* indication) {
  CWideStringList addresses;
  WSADATA data;
  // The holder tests true only when WSAStartup succeeded, and it ends the Winsock use on the early
  // returns below as well.
  unique_wsacleanup winsock(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  if (!winsock) return WBEM_E_NOT_SUPPORTED;

  // The first call only sizes the buffer; the second one, whatever the first answered, is
  // the one whose list is used.
  ULONG size = kFirstAdapterBufferBytes;
  unique_process_heap_ptr<IP_ADAPTER_ADDRESSES> buffer(AllocateAdapterBuffer(size));
  if (!buffer) return WBEM_E_FAILED;
  ULONG status = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, buffer.get(), &size);
  if (status == ERROR_BUFFER_OVERFLOW) {
    // On overflow the call has put the needed byte count into size, so the new buffer is made to
    // that measure. On any other answer the first buffer is used again.
    buffer.reset(AllocateAdapterBuffer(size));
    if (!buffer) return WBEM_E_FAILED;
  }
  status = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, buffer.get(), &size);
  // Any other status leaves the list empty, and the empty array is still written below.
  if (status == NO_ERROR) AppendRunningEthernetAddresses(buffer.get(), addresses);
  // Winsock must last until the addresses have been turned into text, because WSAAddressToStringW
  // depends on it; the write below needs only the finished strings.
  winsock.reset();

  return PutStringArrayProperty(indication, AlertProperty::NetworkAddresses, addresses);
}

HRESULT FillProviderVersionOrThrow(IWbemClassObject* indication) {
  CWideString query = TEXT("select * from QX_SoftwareIdentity");
  CWmiObjectList identities;
  // The result is not needed: if the query delivers no rows, the loop does not run and
  // ProviderVersion stays unset with S_OK.
  ExecWmiQuery(kQxNamespace, query.data(), identities);

  for (const com_ptr<IWbemClassObject>& identity : identities) {
    CWideStringList identityValues;
    if (FAILED(GetStringArrayProperty(identity.get(), TEXT("IdentityInfoValue"), identityValues))) continue;
    if (!NamesProviderModule(identityValues)) continue;

    UINT16 major = 0, minor = 0, revision = 0, build = 0;
    // An identity that lacks one of the four numbers is passed over, and a later one that names
    // the module can still supply the version.
    if (FAILED(GetUInt16Property(identity.get(), TEXT("MajorVersion"), major)) ||
        FAILED(GetUInt16Property(identity.get(), TEXT("MinorVersion"), minor)) ||
        FAILED(GetUInt16Property(identity.get(), TEXT("RevisionNumber"), revision)) ||
        FAILED(GetUInt16Property(identity.get(), TEXT("BuildNumber"), build))) {
      continue;
    }
    WCHAR text[64];
    swprintf_s(text, TEXT("%d.%d.%d.%d"), major, minor, revision, build);
    return FAILED(PutStringProperty(indication, AlertProperty::ProviderVersion, text)) ? WBEM_E_FAILED : S_OK;
  }
  return S_OK;
}

}  // namespace

LONG OSTypeForVersion(DWORD majorVersion, DWORD minorVersion) {
  struct VersionType {
    DWORD major;
    DWORD minor;
    LONG osType;
  };
  static constexpr VersionType kTypes[] = {
      {6, 1, 103},  // Windows Server 2008 R2
      {6, 0, 77},   // Windows Server 2008, 64-bit
      {5, 2, 70},   // Windows Server 2003, 64-bit
      {5, 1, 67},   // Windows XP
      {5, 0, 58},   // Windows 2000
  };
  for (const VersionType& entry : kTypes) {
    // Both numbers must match exactly. Version 6.1 gives 103, while 6.2 matches no entry and falls
    // through to 18.
    if (entry.major == majorVersion && entry.minor == minorVersion) return entry.osType;
  }
  return 18;  // Windows NT
}

void AppendRunningEthernetAddresses(const IP_ADAPTER_ADDRESSES* adapters, CWideStringList& addresses) {
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    // Loopback, tunnel and Wi-Fi adapters have other interface types and are left out even when
    // they are up.
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType != IF_TYPE_ETHERNET_CSMACD) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      WCHAR text[kAddressTextChars];
      // The conversion overwrites length with the number of characters it produced, so it is set
      // to the full buffer size again for each address.
      DWORD length = kAddressTextChars;
      const INT converted =
          WSAAddressToStringW(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength, nullptr, text, &length);
      if (converted == 0) addresses.push_back(text);
    }
  }
}

HRESULT FillOperatingSystem(IWbemClassObject* indication) {
  if (indication == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillOperatingSystemOrThrow(indication); });
}

HRESULT FillNetworkAddresses(IWbemClassObject* indication) {
  if (indication == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillNetworkAddressesOrThrow(indication); });
}

HRESULT FillProviderVersion(IWbemClassObject* indication) {
  if (indication == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillProviderVersionOrThrow(indication); });
}
