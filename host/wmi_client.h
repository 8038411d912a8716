// The host's side of WMI: connecting to a namespace and reading and writing class objects
// through the platform's WMI interfaces, with UTF-8 text for the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

namespace host {

using ObjectList = std::vector<com_ptr<IWbemClassObject>>;

// "0x80041010 (WBEM_E_INVALID_CLASS)" or just the number for an unnamed code; a full disk
// also says what is full.
std::string HResultText(HRESULT hr);

// A write failed for want of space under the machine root.
bool IsDiskFull(HRESULT hr);

// Connects through the locator that the WMI service registered with COM.
HRESULT ConnectNamespace(std::string_view ns, com_ptr<IWbemServices>& out);

// Runs a WQL query and collects every object; the first failure of the query or of the
// enumeration is returned.
HRESULT QueryObjects(IWbemServices* services, std::string_view wql, ObjectList& out);
// The same through ExecQueryAsync, which completes with the service's explanation of a refusal:
// on a failure `explanation` is its __ExtendedStatus (Description says what and where, for a
// query with the position; ParameterInfo the name it was about), null when it gave none.
HRESULT QueryObjectsExplained(IWbemServices* services, std::string_view wql, ObjectList& out,
                              com_ptr<IWbemClassObject>& explanation);

HRESULT GetObjectByPath(IWbemServices* services, std::string_view path, com_ptr<IWbemClassObject>& out);

// Property readers: nullopt when the property is missing, NULL or of another type.
std::optional<std::string> GetString(IWbemClassObject* object, std::u16string_view name);
std::optional<uint32_t> GetUInt32(IWbemClassObject* object, std::u16string_view name);
std::optional<bool> GetBool(IWbemClassObject* object, std::u16string_view name);
std::optional<std::vector<std::string>> GetStringArray(IWbemClassObject* object, std::u16string_view name);

HRESULT PutString(IWbemClassObject* object, std::u16string_view name, std::string_view value);
HRESULT PutUInt32(IWbemClassObject* object, std::u16string_view name, uint32_t value);
// As WMI carries 64-bit integers: decimal text.
HRESULT PutUInt64(IWbemClassObject* object, std::u16string_view name, uint64_t value);
HRESULT PutBool(IWbemClassObject* object, std::u16string_view name, bool value);
HRESULT PutStringArray(IWbemClassObject* object, std::u16string_view name, const std::vector<std::string>& values);
HRESULT PutObject(IWbemClassObject* object, std::u16string_view name, IWbemClassObject* value);

// The object's non-system property names, in the class's order.
std::vector<std::u16string> PropertyNames(IWbemClassObject* object);

// GetObjectText in MOF form, as UTF-8.
std::string ObjectText(IWbemClassObject* object);

// A string key value in an object path: backslash and double quote are escaped, so a disk
// name cannot change which instance the path selects.
std::string PathStringLiteral(std::string_view value);
// A string literal for WQL in single quotes, with backslash and quote escaped.
std::string WqlStringLiteral(std::string_view value);

// A BSTR from UTF-8 text.
unique_bstr MakeBstr(std::string_view text);

}  // namespace host
