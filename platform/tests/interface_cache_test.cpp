// The interface list cache: read once, served while nothing changes, read again after the
// kernel announces a link or an address change. Runs in a child with a network namespace of
// its own, so bringing its loopback up and giving it an address touches nothing else.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/src/sysinfo/host.h"

namespace {

using platform::sysinfo::Interface;
using platform::sysinfo::InterfaceCache;

constexpr int kNoNamespace = 77;

bool HasAddress(const std::vector<Interface>& interfaces, const char* text) {
  for (const Interface& itf : interfaces) {
    for (const auto& a : itf.addresses) {
      if (!a.ipv6 && platform::sysinfo::AddressText(false, a.bytes) == text) return true;
    }
  }
  return false;
}

bool SetLoopbackUp(int s) {
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
}

bool AddAlias(int s, const char* label, const char* address) {
  ifreq request{};
  std::strcpy(request.ifr_name, label);
  auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &in->sin_addr);
  return ::ioctl(s, SIOCSIFADDR, &request) == 0;
}

// The child's steps; its exit status is the number of the first one that failed.
int CacheScenario() {
  if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  InterfaceCache cache;
  if (HasAddress(cache.Get(), "127.0.0.1")) return 1;  // a new namespace's loopback is down
  cache.Get();
  if (cache.Reads() != 1) return 2;  // nothing changed: served from the cache
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0 || !SetLoopbackUp(s)) return 3;
  if (!HasAddress(cache.Get(), "127.0.0.1") || cache.Reads() != 2) return 4;  // the link change
  if (!AddAlias(s, "lo:1", "127.0.0.2")) return 5;
  if (!HasAddress(cache.Get(), "127.0.0.2")) return 6;  // the address change
  const unsigned reads = cache.Reads();
  cache.Get();
  if (cache.Reads() != reads) return 7;
  ::close(s);
  return 0;
}

TEST(InterfaceCache, ReadsAgainOnlyAfterALinkOrAddressChange) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(CacheScenario());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  const char* steps[] = {"passed",
                         "a new namespace's loopback already has 127.0.0.1",
                         "an unchanged list was read again",
                         "cannot bring the loopback up",
                         "the loopback coming up was not seen, or not read once",
                         "cannot add 127.0.0.2 to the loopback",
                         "the added address was not seen",
                         "an unchanged list was read again after the changes"};
  const int failed = WEXITSTATUS(status);
  EXPECT_EQ(failed, 0) << (failed < 8 ? steps[failed] : "unexpected exit status");
}

}  // namespace
