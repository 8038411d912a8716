// Kernel objects of this process: the reference-counted base every handle points at, and the
// waitable interface the wait functions drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "winnt.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

enum class ObjectType : uint8_t { Mutex, Event, Semaphore, Thread, File };

class KernelObject {
 public:
  explicit KernelObject(ObjectType type) : mType(type) {}
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  ObjectType type() const { return mType; }

  void AddRef() { mRefs.fetch_add(1, std::memory_order_relaxed); }
  // For lookups of objects that may be on their way out: fails once the count reached 0.
  bool TryAddRef() {
    uint32_t refs = mRefs.load(std::memory_order_relaxed);
    while (refs != 0)
      if (mRefs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }
  void Release() {
    if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastRelease();
  }

  // Null for objects that cannot be waited on.
  virtual class Waitable* AsWaitable() { return nullptr; }

 protected:
  // Deletes the object; a mutex still owned by one of this process's threads defers that.
  virtual void OnLastRelease() { delete this; }

 private:
  std::atomic<uint32_t> mRefs{1};
  const ObjectType mType;
};

// An owning reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller already holds.
  static Ref Adopt(T* p) { return Ref(p); }
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Ref(p);
  }
  Ref(const Ref& other) : mPtr(other.mPtr) {
    if (mPtr) mPtr->AddRef();
  }
  Ref(Ref&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : mPtr(other.Detach()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(mPtr, other.mPtr);
    return *this;
  }
  ~Ref() {
    if (mPtr) mPtr->Release();
  }
  T* get() const { return mPtr; }
  T* operator->() const { return mPtr; }
  T& operator*() const { return *mPtr; }
  [[nodiscard]] explicit operator bool() const { return mPtr != nullptr; }
  [[nodiscard]] T* Detach() { return std::exchange(mPtr, nullptr); }

 private:
  explicit Ref(T* p) : mPtr(p) {}
  T* mPtr = nullptr;
};

// What a wait can do with an object: try to take it (consuming an auto-reset signal, a
// semaphore count or mutex ownership), tell whether a take would succeed, undo a take (for
// an all-or-nothing wait that could not get every object), and name the 32-bit futex word
// whose change means the object's state may have changed.
enum class TakeResult { Taken, Abandoned, NotReady, Failed };

class Waitable {
 public:
  virtual ~Waitable() = default;
  // `startWord` is the object's word when the wait began (lets a manual-reset event count
  // a signal that came and went while the waiter slept).
  virtual TakeResult TryTake(uint32_t startWord) = 0;
  virtual bool IsReady() = 0;
  virtual void UndoTake(TakeResult how) = 0;
  virtual std::atomic<uint32_t>* Word() = 0;
  // Makes sure a change of the word will wake a sleeper and returns the value to sleep on,
  // or false when the state moved on already (the caller retries instead of sleeping).
  virtual bool PrepareToSleep(uint32_t observed, uint32_t& expected) = 0;
  virtual void DoneSleeping() {}
  // Called when this object was taken after the waiter had slept.
  virtual void TakenAfterSleep() {}
  // After a sleep in which this object was not taken: passes on a wake-up meant for a
  // single waiter (a released mutex) that this waiter did not use.
  virtual void PassOnWakeUp() {}
};

}  // namespace platform::kernel
#pragma GCC visibility pop
