// A running service on a machine root of the test's own, with a small schema compiled in,
// reached the way a client reaches WMI: CoCreateInstance of the locator, ConnectServer.
#pragma once

#include <objbase.h>
#include <wbemcli.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "holders.h"
#include "testing/machine_root.h"
#include "wbem/service/service.h"

namespace wbem::testing {

// root\QXQ: QX_Disk (key Name; Size uint64, Free uint32, Label, Ready, Ratio real64,
// Tags string[]), QX_FastDisk : QX_Disk (+ Rpm uint16), [singleton] QX_Settings (Level sint32).
// Instances: disks C: and D:, fast disk F:.
extern const char16_t kServiceSchema[];

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects to a namespace through the locator; the HRESULT of ConnectServer.
  HRESULT Connect(const std::u16string& ns, com_ptr<IWbemServices>& out);
  // Every object of an enumerator, read in batches of `batch`.
  std::vector<com_ptr<IWbemClassObject>> Drain(IEnumWbemClassObject* e, ULONG batch = 10);
  // The text of a string property (or "<null>", "<error>").
  static std::u16string StringOf(IWbemClassObject* o, const char16_t* name);
  com_ptr<IWbemClassObject> GetObject(const std::u16string& path, HRESULT* hr = nullptr);

  qxtesting::ScopedMachineRoot root;
  bool comInitialized = false;
  std::unique_ptr<ScopedService> running;
  com_ptr<IWbemServices> qxq;
};

// BSTR holder for call arguments.
class Bstr {
 public:
  explicit Bstr(const std::u16string& s) : mB(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  operator BSTR() const { return mB.get(); }  // NOLINT: argument convenience

 private:
  unique_bstr mB;
};

}  // namespace wbem::testing
