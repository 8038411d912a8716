// A whole system in the test's process, as WMI runs it: the module registered with
// DllRegisterServer and loaded by the WMI service stand-in through HKCR\CLSID, the
// deployment's root\QXQ (its machine classes made static) and thresholds, a disk C: served
// by a provider whose used space the caller sets, the permanent subscription that feeds the
// module's consumer provider, and a temporary subscriber of QX_DiskThresholdIndication.
// Needs a machine root of its own, made before it.
#pragma once

#include <memory>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <wbemcli.h>

#include <holders.h>

namespace moduletest {

class CEndToEndMachine {
 public:
  CEndToEndMachine();
  ~CEndToEndMachine();
  CEndToEndMachine(const CEndToEndMachine&) = delete;
  CEndToEndMachine& operator=(const CEndToEndMachine&) = delete;

  // Empty when everything is set up and running; otherwise what went wrong.
  const std::string& Error() const { return mError; }

  // One reading of C: (percent used): polled, and its event handed to the consumer provider.
  void Reading(unsigned used);
  // The next indication the subscriber receives, or null after 30 s without one.
  com_ptr<IWbemClassObject> NextIndication();

 private:
  struct State;
  std::unique_ptr<State> mState;
  std::string mError;
};

// A property's value as text: the string, the decimal number of a VT_I4, "NULL", "<missing>".
std::string PropertyText(IWbemClassObject* object, const char16_t* name);

}  // namespace moduletest
