// Enumerators with WMI's batch and time-out semantics. An ObjectQueue is filled by a
// producer (a finished query result, or events as they arrive) and drained by the
// IEnumWbemClassObject made over it:
//   Next(timeout, n): WBEM_S_NO_ERROR with n objects; WBEM_S_FALSE with fewer when the
//   queue has ended; WBEM_S_TIMEDOUT with fewer when the time ran out first; a failure (and
//   no objects) when the producer ended with one. Timeouts in ms, WBEM_INFINITE to wait.
#pragma once

#include <wbemcli.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "wbem/object/object.h"

namespace wbem {

class ObjectQueue {
 public:
  // False once the consumer is gone: producers may stop.
  bool push(ObjectPtr object);
  bool push_all(std::vector<ObjectPtr> objects);
  // No more objects; `status` is what Next reports after the last one (a failure, or
  // success). Later calls change nothing.
  void finish(HRESULT status = WBEM_S_NO_ERROR);
  void close();  // the consumer is gone: later pushes are dropped
  bool closed() const;

  // Waits until `count` objects are available, the queue ended, or the deadline passed
  // (timeoutMs as Next takes it), then takes up to `count` from position `cursor` on.
  // `consume` removes the taken objects (forward-only); otherwise *cursor advances.
  struct Batch {
    std::vector<ObjectPtr> objects;
    HRESULT status;  // WBEM_S_NO_ERROR, WBEM_S_FALSE, WBEM_S_TIMEDOUT or a failure
  };
  Batch take(LONG timeoutMs, ULONG count, size_t* cursor, bool consume);

  bool finished() const;
  std::vector<ObjectPtr> snapshot() const;  // everything still held, in order

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<ObjectPtr> mObjects;
  bool mFinished = false;
  bool mClosed = false;
  HRESULT mStatus = WBEM_S_NO_ERROR;
};

struct EnumeratorOptions {
  bool forward_only = true;    // WBEM_FLAG_FORWARD_ONLY: Reset and Clone refused, objects dropped once read
  std::function<void()> on_close;  // runs once when the enumerator's last reference goes
};

// *out gets one reference to a new enumerator over `queue`.
HRESULT MakeEnumerator(std::shared_ptr<ObjectQueue> queue, EnumeratorOptions options, IEnumWbemClassObject** out);

// An IWbemObjectSink that feeds `queue`: Indicate pushes (objects of other implementations
// are refused with WBEM_E_INVALID_PARAMETER), SetStatus(WBEM_STATUS_COMPLETE, hr) finishes
// it. Indicate answers WBEM_E_CALL_CANCELLED once the consumer is gone.
HRESULT MakeQueueSink(std::shared_ptr<ObjectQueue> queue, IWbemObjectSink** out);

}  // namespace wbem
