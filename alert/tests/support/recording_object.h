// An indication instance that records every write made to it: the property name and the
// VARIANT type, in call order. It either keeps the values itself (a bag that takes any
// property and any value) or passes every call on to a real instance of the WMI service,
// so the same test can check what was written, in which order and in which form. A test
// can make it refuse the writes of one property with a given result.
#pragma once

#include <comobject.h>
#include <holders.h>
#include <objbase.h>
#include <wbemcli.h>
#include <windows.h>

#include <atomic>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "testing/wbem_object_stub.h"

namespace alerttest {

struct RecordedPut {
  std::string property;
  VARTYPE type;
  bool operator==(const RecordedPut&) const = default;
};
inline void PrintTo(const RecordedPut& put, std::ostream* out) { *out << put.property << " (vt " << put.type << ")"; }

class CRecordingObject : public ComObject<qxtesting::WbemClassObjectStub> {
 public:
  // A bag of its own, or a recorder in front of `inner`.
  static com_ptr<CRecordingObject> Make(IWbemClassObject* inner = nullptr);
  explicit CRecordingObject(IWbemClassObject* inner) : mInner(inner) {}

  // Writes of `property` (any letter case) answer `result` and store nothing.
  void Refuse(const std::string& property, HRESULT result);
  const std::vector<RecordedPut>& Puts() const { return mPuts; }
  std::vector<std::string> PutNames() const;
  LONG References() const { return static_cast<LONG>(RefCount()); }

  STDMETHODIMP Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
  STDMETHODIMP Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) override;

 private:
  ~CRecordingObject() override = default;

  com_ptr<IWbemClassObject> mInner;
  std::vector<std::pair<std::u16string, unique_variant>> mValues;
  std::vector<std::pair<std::string, HRESULT>> mRefused;
  std::vector<RecordedPut> mPuts;
};

// A property's value as text: "NULL", the text, the decimal number (unsigned CIM types as
// unsigned), "{a|b}" for arrays; "<missing>" when the object has no such property.
std::string Render(IWbemClassObject* object, const std::string& property);

}  // namespace alerttest
