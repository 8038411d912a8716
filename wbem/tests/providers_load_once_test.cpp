// Providers are loaded once per key without a lock held across the load: callers of one key
// share the first load, a load may load other providers, a provider asking for itself while it
// loads gets an error (not a deadlock), and a failed load is tried again.
#include "wbem/providers/load_once.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace wbem::providers {
namespace {

TEST(LoadOnce, CallersOfOneKeyShareTheFirstLoad) {
  LoadOnce<int> loaded;
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto load = [&]() -> Result<int> {
    ++loads;
    released.wait();
    return 7;
  };
  auto first = std::async(std::launch::async, [&] { return loaded.get(u"ns:p", load).value(); });
  auto second = std::async(std::launch::async, [&] { return loaded.get(u"ns:p", load).value(); });
  release.set_value();
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(loads, 1);
}

TEST(LoadOnce, ALoadMayLoadAnotherKeyButNotItself) {
  LoadOnce<int> loaded;
  auto outer = loaded.get(u"ns:a", [&]() -> Result<int> {
    auto other = loaded.get(u"ns:b", []() -> Result<int> { return 2; });
    EXPECT_TRUE(other.ok());
    auto self = loaded.get(u"ns:a", []() -> Result<int> { return 3; });
    EXPECT_FALSE(self.ok());
    EXPECT_EQ(self.code(), WBEM_E_PROVIDER_LOAD_FAILURE);
    return 1;
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(*outer, 1);
  EXPECT_EQ(*loaded.get(u"ns:b", []() -> Result<int> { return 0; }), 2);
}

TEST(LoadOnce, AFailedLoadIsTriedAgain) {
  LoadOnce<int> loaded;
  int loads = 0;
  auto failing = [&]() -> Result<int> {
    ++loads;
    return MakeError(WBEM_E_PROVIDER_LOAD_FAILURE, "not yet");
  };
  EXPECT_FALSE(loaded.get(u"ns:p", failing).ok());
  EXPECT_FALSE(loaded.get(u"ns:p", failing).ok());
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(*loaded.get(u"ns:p", []() -> Result<int> { return 5; }), 5);
  EXPECT_EQ(loaded.take().size(), 1u);
  EXPECT_TRUE(loaded.take().empty());
}

}  // namespace
}  // namespace wbem::providers
