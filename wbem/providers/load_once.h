// Providers loaded once per key ("ns:name"), shared by every later caller. A load runs outside
// the lock, so a provider's Initialize may call back into the service (and load other
// providers); callers asking for a key being loaded wait for that load. A provider whose own
// load asks for itself gets an error instead of a deadlock. A failed load is not kept: the next
// caller tries again.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wbem/object/result.h"

namespace wbem::providers {

template <class T>
class LoadOnce {
 public:
  template <class Load>
  Result<T> get(const std::u16string& key, Load&& load) {
    std::unique_lock lock(mMutex);
    for (;;) {
      if (auto it = mLoaded.find(key); it != mLoaded.end()) return it->second;
      auto busy = mLoading.find(key);
      if (busy == mLoading.end()) break;
      if (busy->second == std::this_thread::get_id())
        return MakeError(WBEM_E_PROVIDER_LOAD_FAILURE, "the provider asked for itself while it was being loaded");
      mDone.wait(lock);
    }
    mLoading.emplace(key, std::this_thread::get_id());
    lock.unlock();
    struct Finish {
      LoadOnce& self;
      const std::u16string& key;
      ~Finish() {
        std::lock_guard l(self.mMutex);
        self.mLoading.erase(key);
        self.mDone.notify_all();
      }
    } finish{*this, key};
    Result<T> loaded = load();
    if (loaded.ok()) {
      std::lock_guard l(mMutex);
      mLoaded.emplace(key, loaded.value());
    }
    return loaded;
  }

  // Everything loaded so far, left in place.
  std::vector<T> loaded() const {
    std::lock_guard lock(mMutex);
    std::vector<T> out;
    for (const auto& [key, value] : mLoaded) out.push_back(value);
    return out;
  }

  // Everything loaded so far, handed over (the service ends them as it goes).
  std::map<std::u16string, T> take() {
    std::lock_guard lock(mMutex);
    return std::exchange(mLoaded, {});
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mDone;
  std::map<std::u16string, T> mLoaded;
  std::map<std::u16string, std::thread::id> mLoading;
};

}  // namespace wbem::providers
