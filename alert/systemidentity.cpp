/*
 * Works out which computer an alert comes from and writes its name, class and package data to an
 * indication. The computer name is the shared piece: it becomes a key in the computer-system path
 * and is also written as SystemName, so both fills take a holder that looks it up once. The
 * package fill builds that path, checks that the single package association points at it, follows
 * the association to the package and copies three values. Overloads without a holder create one
 * for a single call.
 */
#include "alert/systemidentity.h"

#include <memory>
#include <new>

#include "alert/alertproperties.h"

namespace {

constexpr WCHAR kQxNamespace[] = TEXT("root\\QXQ");
constexpr WCHAR kComputerSystemClass[] = TEXT("QX_WinComputerSystem");
constexpr DWORD kNameBufferChars = 4096;

// One GetComputerNameExW attempt with one name format, with a second call when the first
// buffer is too small.
DWORD TryComputerNameFormat(COMPUTER_NAME_FORMAT format, CWideString& name) {
  // The nothrow form makes a failed allocation a null pointer, which can then be reported as a
  // Win32 error code like the other failures here.
  std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[kNameBufferChars]);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD size = kNameBufferChars;
  if (GetComputerNameExW(format, buffer.get(), &size)) {
    // On success size counts the characters without the terminator, so assign takes exactly the
    // name.
    name.assign(buffer.get(), size);
    return ERROR_SUCCESS;
  }
  DWORD error = GetLastError();
  // Only a buffer that is too small is worth a second attempt; another error goes back to the
  // caller, which moves on to the next name format.
  if (error != ERROR_MORE_DATA) return error;

  // The reported size counts the terminator; one character more is room to spare.
  const DWORD required = size;
  buffer.reset(new (std::nothrow) WCHAR[required + 1]);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  size = required;
  if (!GetComputerNameExW(format, buffer.get(), &size)) return GetLastError();
  name.assign(buffer.get(), size);
  return ERROR_SUCCESS;
}

bool HoldsExactlyOne(const CWmiObjectList& rows) { return rows.size() == 1; }

DWORD GetLocalComputerNameOrThrow(CWideString& name) {
  name.clear();
  static constexpr COMPUTER_NAME_FORMAT kFormats[] = {ComputerNameDnsFullyQualified, ComputerNameDnsHostname,
                                                      ComputerNameNetBIOS};
  DWORD error = ERROR_SUCCESS;
  for (COMPUTER_NAME_FORMAT format : kFormats) {
    // The first format that succeeds wins. If all three fail, the caller gets the error of the
    // last one, the NetBIOS attempt.
    error = TryComputerNameFormat(format, name);
    if (error == ERROR_SUCCESS) return ERROR_SUCCESS;
    name.clear();
  }
  // A failure must never read as success, even if the system left no error code.
  return error != ERROR_SUCCESS ? error : ERROR_INVALID_FUNCTION;
}

HRESULT BuildComputerSystemPathOrThrow(CWideString& path, CCompositionComputerName& computerNames) {
  path.clear();
  CWideString query = TEXT("SELECT * FROM meta_class WHERE __CLASS = ");
  query += QuoteWqlString(kComputerSystemClass, TEXT('"'));
  CWmiObjectList classes;
  const HRESULT queryResult = ExecWmiQuery(kQxNamespace, query.data(), classes);
  // Classes are counted before anything else is judged, so a query that yields no row fails with
  // WBEM_E_FAILED whatever code it returned.
  if (!HoldsExactlyOne(classes)) return WBEM_E_FAILED;

  CWideString classPath;
  // The path is still empty here, and the package fill takes that emptiness as its sign to stop
  // without writing anything. The computer name has not been looked up yet in this case.
  if (FAILED(GetStringProperty(classes.front().get(), TEXT("__PATH"), classPath))) return queryResult;

  CWideString computerName;
  if (computerNames.Get(computerName) != ERROR_SUCCESS) return WBEM_E_FAILED;

  path = FormatComputerSystemPath(classPath, computerName);
  return queryResult;
}

HRESULT FillSystemPackageIdentityOrThrow(IWbemClassObject* indication, CCompositionComputerName& computerNames) {
  CWideString systemPath;
  const HRESULT pathResult = BuildComputerSystemPathOrThrow(systemPath, computerNames);
  if (FAILED(pathResult)) return pathResult;
  // Without a path there is no computer system an association could name.
  if (systemPath.empty()) return pathResult;

  CWideString query = TEXT("select * from QX_ComputerSystemPackage");
  CWmiObjectList associations;
  ExecWmiQuery(kQxNamespace, query.data(), associations);
  if (!HoldsExactlyOne(associations)) return pathResult;

  CWideString dependent;
  if (FAILED(GetStringProperty(associations.front().get(), TEXT("Dependent"), dependent))) return pathResult;
  // The comparison is on the whole text, so the association must spell the path as
  // FormatComputerSystemPath builds it, including key order and quoting. A package that belongs to
  // another computer is left alone.
  if (dependent != systemPath) return pathResult;

  CWideString antecedent;
  if (FAILED(GetStringProperty(associations.front().get(), TEXT("Antecedent"), antecedent))) return pathResult;

  com_ptr<IWbemClassObject> package;
  // The association holds only the package's object path; this call fetches the object itself. If
  // that fails, the three properties stay unset and the fill still succeeds.
  if (FAILED(GetWmiObject(kQxNamespace, antecedent.c_str(), package))) return pathResult;

  struct PackageCopy {
    LPCWSTR packageProperty;
    LPCWSTR indicationProperty;
  };
  static constexpr PackageCopy kCopies[] = {
      {TEXT("SerialNumber"), AlertProperty::SystemSerialNumber},
      {TEXT("ProductID"), AlertProperty::SystemProductID},
      {TEXT("Model"), AlertProperty::SystemModel},
  };
  for (const PackageCopy& copy : kCopies) {
    CWideString value;
    // Each value stands alone: a package without a serial number still supplies its product ID and
    // model.
    if (FAILED(GetStringProperty(package.get(), copy.packageProperty, value))) continue;
    if (FAILED(PutStringProperty(indication, copy.indicationProperty, value))) return WBEM_E_FAILED;
  }
  return pathResult;
}

HRESULT FillSystemNameOrThrow(IWbemClassObject* indication, CCompositionComputerName& computerNames) {
  HRESULT hr = PutStringProperty(indication, AlertProperty::SystemCreationClassName, kComputerSystemClass);
  if (FAILED(hr)) return WBEM_E_FAILED;

  CWideString computerName;
  // Without a name, SystemName stays unset and the result of the class-name write is returned. In
  // a full composition the name has normally been looked up by the package fill, which fails first
  // if there is none.
  if (computerNames.Get(computerName) == ERROR_SUCCESS) {
    hr = PutStringProperty(indication, AlertProperty::SystemName, computerName);
    if (FAILED(hr)) return WBEM_E_FAILED;
  }
  return hr;
}

}  // namespace

DWORD CCompositionComputerName::Get(CWideString& name) {
  if (!mLookedUp) {
    mError = GetLocalComputerNameOrThrow(mName);
    // Set only after the look-up has returned, so an exception leaves the holder untouched and the
    // next call tries again. A returned error code, by contrast, is kept and repeated.
    mLookedUp = true;
  }
  name = mName;
  return mError;
}

CWideString FormatComputerSystemPath(const CWideString& classPath, const CWideString& computerName) {
  // For the name "pc1.example" the result is the class path followed by
  // .CreationClassName="QX_WinComputerSystem",Name="pc1.example".
  CWideString path = classPath;
  path += TEXT(".CreationClassName=");
  path += QuoteWqlString(kComputerSystemClass, TEXT('"'));
  path += TEXT(",Name=");
  path += QuoteWqlString(computerName, TEXT('"'));
  return path;
}

DWORD GetLocalComputerName(CWideString& name) {
  // This function returns Win32 codes, not HRESULTs, so it translates exceptions itself instead of
  // using the COM barrier.
  try {
    return GetLocalComputerNameOrThrow(name);
  } catch (...) {
    name.clear();
    return platform::Win32ErrorFromCaughtException();
  }
}

HRESULT BuildComputerSystemPath(CWideString& path) {
  CCompositionComputerName computerName;
  const HRESULT hr = platform::ComBarrier([&] { return BuildComputerSystemPathOrThrow(path, computerName); });
  // A failure, including an exception part way through, must not hand back a half-built path.
  if (FAILED(hr)) path.clear();
  return hr;
}

HRESULT FillSystemPackageIdentity(IWbemClassObject* indication) {
  CCompositionComputerName computerName;
  return FillSystemPackageIdentity(indication, computerName);
}

HRESULT FillSystemPackageIdentity(IWbemClassObject* indication, CCompositionComputerName& computerName) {
  if (indication == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillSystemPackageIdentityOrThrow(indication, computerName); });
}

HRESULT FillSystemName(IWbemClassObject* indication) {
  CCompositionComputerName computerName;
  return FillSystemName(indication, computerName);
}

HRESULT FillSystemName(IWbemClassObject* indication, CCompositionComputerName& computerName) {
  if (indication == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillSystemNameOrThrow(indication, computerName); });
}
