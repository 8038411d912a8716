/*
 * Stands in for COM class objects and for the sink that receives them. FakeBridge wraps an Object
 * in a Carrier and recovers it later, while an atomic count follows each Carrier from construction
 * to destruction. RecordingSink unwraps what arrives and stores it under a mutex, so a test thread
 * can wait for objects delivered on other threads.
 */
#include "wbem/tests/support/com_fakes.h"

#include <chrono>

#include "testing/wbem_object_stub.h"

namespace wbem::testing {
namespace {

std::atomic<long> gLiveCarriers{0};

class Carrier final : public ComObject<qxtesting::WbemClassObjectStub> {
 public:
  explicit Carrier(ObjectPtr object) : mObject(std::move(object)) { ++gLiveCarriers; }
  const ObjectPtr& object() const { return mObject; }

 private:
  ~Carrier() override { --gLiveCarriers; }

  ObjectPtr mObject;
};

}  // namespace

providers::ComBridge FakeBridge() {
  return {[](const ObjectPtr& object, IWbemClassObject** out) -> HRESULT {
            *out = MakeComObject<Carrier>(object).detach();
            return S_OK;
          },
          [](IWbemClassObject* object) -> ObjectPtr {
            auto carrier = dynamic_cast<Carrier*>(object);
            return carrier ? carrier->object() : nullptr;
          },
          {}};
}

long LiveCarriers() { return gLiveCarriers.load(); }

RecordingSink::RecordingSink() : mUnwrap(FakeBridge().unwrap) {}

HRESULT RecordingSink::Indicate(LONG count, IWbemClassObject** objects) {
  // The load stops ordinary calls from driving the counter down; fetch_sub settles races. With 1
  // left, two calls may both pass the load, but one gets 1 and fails while the other gets 0 and
  // records.
  if (mRefuse.load() > 0 && mRefuse.fetch_sub(1) > 0) return WBEM_E_FAILED;
  std::lock_guard lock(mMutex);
  for (LONG i = 0; i < count; ++i) mObjects.push_back(mUnwrap(objects[i]));
  mArrived.notify_all();
  return WBEM_S_NO_ERROR;
}

HRESULT RecordingSink::SetStatus(LONG, HRESULT hr, BSTR, IWbemClassObject*) {
  std::lock_guard lock(mMutex);
  mStatuses.push_back(hr);
  return WBEM_S_NO_ERROR;
}

bool RecordingSink::wait_for(size_t n) {
  std::unique_lock lock(mMutex);
  return mArrived.wait_for(lock, std::chrono::seconds(60), [&] { return mObjects.size() >= n; });
}

std::vector<ObjectPtr> RecordingSink::objects() {
  std::lock_guard lock(mMutex);
  return mObjects;
}

std::vector<HRESULT> RecordingSink::statuses() {
  std::lock_guard lock(mMutex);
  return mStatuses;
}

}  // namespace wbem::testing
