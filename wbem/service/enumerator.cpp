/*
 * Passes objects from a producer to a COM client through a queue guarded by one mutex. QueueSink
 * turns Indicate and SetStatus into push_all and finish; Enumerator turns Next, NextAsync and Skip
 * into take, which does the waiting and picks the status. Both share ownership of the queue, so
 * either side may go first. A producer has to call finish, or a reader waiting with WBEM_INFINITE
 * for more objects than arrive is not woken. When the enumerator goes it closes the queue, and the
 * producer learns of it from its next push.
 */
#include "wbem/service/enumerator.h"

#include <chrono>

#include <comobject.h>

#include "holders.h"
#include "wbem/service/class_object.h"

namespace wbem {

// A null object is dropped by push_all, so true means that the consumer is still there, not that
// something was queued.
bool ObjectQueue::push(ObjectPtr object) {
  std::vector<ObjectPtr> one;
  one.push_back(std::move(object));
  return push_all(std::move(one));
}

bool ObjectQueue::push_all(std::vector<ObjectPtr> objects) {
  {
    std::lock_guard guard(mMutex);
    if (mClosed) return false;
    // After finish the objects are dropped, yet the answer is true: false is kept for a consumer
    // that has gone, which is why mClosed is tested first.
    if (mFinished) return true;
    for (ObjectPtr& o : objects)
      if (o) mObjects.push_back(std::move(o));
  }
  // Notified after the lock is released, so a woken reader does not run straight into a held
  // mutex.
  mChanged.notify_all();
  return true;
}

void ObjectQueue::finish(HRESULT status) {
  {
    std::lock_guard guard(mMutex);
    // The first status stands. Objects already queued can still be taken.
    if (mFinished) return;
    mFinished = true;
    mStatus = status;
  }
  mChanged.notify_all();
}

void ObjectQueue::close() {
  // ~Enumerator calls this once its last reference is gone, so no take made through that
  // enumerator can still be waiting for a notification.
  std::lock_guard guard(mMutex);
  mClosed = true;
  mObjects.clear();
}

bool ObjectQueue::closed() const {
  std::lock_guard guard(mMutex);
  return mClosed;
}

bool ObjectQueue::finished() const {
  std::lock_guard guard(mMutex);
  return mFinished;
}

std::vector<ObjectPtr> ObjectQueue::snapshot() const {
  std::lock_guard guard(mMutex);
  return {mObjects.begin(), mObjects.end()};
}

ObjectQueue::Batch ObjectQueue::take(LONG timeoutMs, ULONG count, size_t* cursor, bool consume) {
  std::unique_lock lock(mMutex);
  // Consuming readers always start at the front, because what they took has been erased; *cursor
  // is neither read nor changed for them.
  const size_t start = consume ? 0 : *cursor;
  // The comparison keeps the unsigned subtraction from wrapping round when the queue holds fewer
  // objects than the cursor has passed.
  auto available = [&] { return mObjects.size() > start ? mObjects.size() - start : 0; };
  auto ready = [&] { return mFinished || available() >= count; };
  bool timedOut = false;
  if (timeoutMs == WBEM_INFINITE) {
    mChanged.wait(lock, ready);
  } else {
    // A steady clock, so setting the system time does not stretch or cut the wait. With a time-out
    // of 0 the condition is checked and the call returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    timedOut = !mChanged.wait_until(lock, deadline, ready);
  }
  Batch batch;
  // With 10 objects held, a cursor of 3 and a count of 4, objects 3 to 6 are taken and the cursor
  // moves to 7. With a count of 20, n is 7.
  const size_t n = std::min<size_t>(available(), count);
  batch.objects.assign(mObjects.begin() + static_cast<std::ptrdiff_t>(start),
                       mObjects.begin() + static_cast<std::ptrdiff_t>(start + n));
  if (consume) {
    mObjects.erase(mObjects.begin(), mObjects.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    *cursor += n;
  }
  // A full batch is a success even if the queue has ended. With 5 objects in a finished queue,
  // Next for 5 gives WBEM_S_NO_ERROR, and the following call gives none and WBEM_S_FALSE.
  if (n == count) {
    batch.status = WBEM_S_NO_ERROR;
  } else if (timedOut || !mFinished) {
    batch.status = WBEM_S_TIMEDOUT;
  } else if (FAILED(mStatus)) {
    // The objects before the failure come first; the failure itself on the next call.
    batch.status = n > 0 ? WBEM_S_TIMEDOUT : mStatus;
  } else {
    batch.status = WBEM_S_FALSE;
  }
  return batch;
}

namespace {

class Enumerator final : public ComObject<IEnumWbemClassObject> {
 public:
  Enumerator(std::shared_ptr<ObjectQueue> queue, EnumeratorOptions options, size_t cursor = 0)
      : mQueue(std::move(queue)), mOptions(std::move(options)), mCursor(cursor) {}

  STDMETHODIMP Reset() override {
    // A forward-only reader's objects were erased as they were taken, so there is nothing to go
    // back to.
    if (mOptions.forward_only) return WBEM_E_INVALID_OPERATION;
    std::lock_guard guard(mMutex);
    mCursor = 0;
    return WBEM_S_NO_ERROR;
  }

  STDMETHODIMP Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
    if (!puReturned || (uCount > 0 && !apObjects)) return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    // WBEM_INFINITE is itself negative, so it has to be let through by name.
    if (lTimeout < 0 && lTimeout != WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
    if (uCount == 0) return WBEM_S_NO_ERROR;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);  // one reader at a time keeps batches whole
      ObjectQueue::Batch batch = mQueue->take(lTimeout, uCount, &mCursor, mOptions.forward_only);
      ULONG made = 0;
      for (const ObjectPtr& o : batch.objects) {
        if (HRESULT hr = MakeClassObject(o, &apObjects[made]); FAILED(hr)) {
          // A failure hands over no objects: those already made are released and their slots
          // cleared, and *puReturned is still 0.
          for (ULONG i = 0; i < made; ++i) {
            apObjects[i]->Release();
            apObjects[i] = nullptr;
          }
          return hr;
        }
        ++made;
      }
      *puReturned = made;
      return batch.status;
    });
  }

  STDMETHODIMP NextAsync(ULONG uCount, IWbemObjectSink* pSink) override {
    if (!pSink) return WBEM_E_INVALID_PARAMETER;
    // Delivered on the calling thread, so only once every object is at hand.
    if (!mQueue->finished()) return WBEM_E_NOT_SUPPORTED;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // The queue has finished, so a time-out of 0 cuts nothing short.
      ObjectQueue::Batch batch = mQueue->take(0, uCount, &mCursor, mOptions.forward_only);
      // Having fewer objects than asked for is no error to the sink; the return value below tells
      // the caller about it.
      HRESULT status = FAILED(batch.status) ? batch.status : WBEM_S_NO_ERROR;
      for (const ObjectPtr& o : batch.objects) {
        com_ptr<IWbemClassObject> obj;
        if (HRESULT hr = MakeClassObject(o, obj.put()); FAILED(hr)) {
          status = hr;
          break;
        }
        IWbemClassObject* one = obj.get();
        // The reference belongs to obj and goes at the end of this round, so a sink that keeps the
        // object must add its own.
        pSink->Indicate(1, &one);
      }
      pSink->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
      return batch.objects.size() == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    });
  }

  STDMETHODIMP Clone(IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (mOptions.forward_only || !mQueue->finished()) return WBEM_E_INVALID_OPERATION;
    return platform::ComBarrier([&]() -> HRESULT {
      // The clone gets a queue of its own because closing an enumerator empties its queue. Without
      // forward-only nothing is erased, so the snapshot starts at the first object and mCursor
      // means the same position in it. on_close stays with the original alone.
      auto copy = std::make_shared<ObjectQueue>();
      (void)copy->push_all(mQueue->snapshot());
      copy->finish();
      std::lock_guard guard(mMutex);
      *ppEnum = MakeComObject<Enumerator>(std::move(copy), EnumeratorOptions{false, {}}, mCursor).detach();
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP Skip(LONG lTimeout, ULONG nCount) override {
    if (lTimeout < 0 && lTimeout != WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // The batch is thrown away; only the cursor, or the erased front of the queue, has moved.
      // WBEM_S_NO_ERROR means that all nCount were skipped.
      return mQueue->take(lTimeout, nCount, &mCursor, mOptions.forward_only).status;
    });
  }

 private:
  ~Enumerator() override {
    // Closed before on_close runs, so pushes are already refused by then.
    mQueue->close();
    if (mOptions.on_close) {
      // An exception leaving a destructor would end the process.
      try {
        mOptions.on_close();
      } catch (...) {
      }
    }
  }

  std::shared_ptr<ObjectQueue> mQueue;
  EnumeratorOptions mOptions;
  std::mutex mMutex;
  // Position of the next object to read; it stays 0 when forward-only.
  size_t mCursor;
};

class QueueSink final : public ComObject<IWbemObjectSink> {
 public:
  explicit QueueSink(std::shared_ptr<ObjectQueue> queue) : mQueue(std::move(queue)) {}

  STDMETHODIMP Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
    if (lObjectCount < 0 || (lObjectCount > 0 && !apObjArray)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::vector<ObjectPtr> objects;
      objects.reserve(static_cast<size_t>(lObjectCount));
      for (LONG i = 0; i < lObjectCount; ++i) {
        ObjectPtr o = ObjectOf(apObjArray[i]);
        // The whole array is checked before anything is pushed, so one foreign object refuses the
        // call and none of its objects are queued.
        if (!o) return WBEM_E_INVALID_PARAMETER;
        objects.push_back(std::move(o));
      }
      return mQueue->push_all(std::move(objects)) ? WBEM_S_NO_ERROR : WBEM_E_CALL_CANCELLED;
    });
  }

  STDMETHODIMP SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) override {
    // Only completion ends the queue; other status reports are accepted and ignored.
    if (lFlags == WBEM_STATUS_COMPLETE) mQueue->finish(hResult);
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<ObjectQueue> mQueue;
};

}  // namespace

HRESULT MakeEnumerator(std::shared_ptr<ObjectQueue> queue, EnumeratorOptions options, IEnumWbemClassObject** out) {
  // Enumerator uses its queue without checking it, so a null one is refused here.
  if (!out || !queue) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<Enumerator>(std::move(queue), std::move(options)).detach();
    return WBEM_S_NO_ERROR;
  });
}

HRESULT MakeQueueSink(std::shared_ptr<ObjectQueue> queue, IWbemObjectSink** out) {
  if (!out || !queue) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<QueueSink>(std::move(queue)).detach();
    return WBEM_S_NO_ERROR;
  });
}

}  // namespace wbem
