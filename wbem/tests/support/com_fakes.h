// COM stand-ins for the provider tests: a class object that only carries an Object (the
// bridge's wrap and unwrap), and an object sink that records what it is given.
#pragma once

#include <holders.h>
#include <wbemcli.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/owned_com_object.h"
#include "wbem/object/object.h"
#include "wbem/providers/provider_host.h"

namespace wbem::testing {

// wrap() makes a carrier object; unwrap() gives its Object back (null for anything else).
providers::ComBridge FakeBridge();
// Live carrier objects (to prove every reference handed out was released).
long LiveCarriers();

// Owned by its test.
class RecordingSink : public qxtesting::OwnedComObject<IWbemObjectSink> {
 public:
  // `unwrap` turns what arrives back into Objects (the fake bridge's by default).
  RecordingSink();
  explicit RecordingSink(std::function<ObjectPtr(IWbemClassObject*)> unwrap) : mUnwrap(std::move(unwrap)) {}
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override;
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT hr, BSTR text, IWbemClassObject* object) override;

  // Waits until `n` objects arrived (false after 60 s).
  bool wait_for(size_t n);
  std::vector<ObjectPtr> objects();
  std::vector<HRESULT> statuses();
  ULONG refs() const { return static_cast<ULONG>(ExtraRefs()); }
  // The next `n` Indicate calls fail with WBEM_E_FAILED and record nothing.
  void refuse(int n) { mRefuse = n; }

 private:
  std::function<ObjectPtr(IWbemClassObject*)> mUnwrap;
  std::atomic<int> mRefuse{0};
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<ObjectPtr> mObjects;
  std::vector<HRESULT> mStatuses;
};

}  // namespace wbem::testing
