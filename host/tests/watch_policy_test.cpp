// Watch policies: which mounts are watched (a pattern left out, a memory file system brought
// in, Watch = FALSE winning over a type) and whose thresholds a disk without its own row gets,
// the most specific policy winning.
#include "watch_policy.h"

#include <gtest/gtest.h>

namespace host {
namespace {

constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "29 28 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
    "30 28 0:27 / /run rw - tmpfs tmpfs rw\n"
    "31 28 8:17 / /data rw - xfs /dev/sdb1 rw\n"
    "32 28 8:33 / /srv/cache rw - ext4 /dev/sdc1 rw\n"
    "33 28 8:49 / /Srv/Other rw - ext4 /dev/sdd1 rw\n"
    "34 28 8:65 / /archive rw - xfs /dev/sde1 rw\n";

WatchPolicy Policy(std::string name, std::string pattern, std::vector<std::string> types, bool watch,
                   std::optional<ThresholdPair> pair) {
  return {std::move(name), std::move(pattern), std::move(types), watch, pair};
}

std::vector<std::string> Watched(const std::vector<WatchPolicy>& policies) {
  std::vector<std::string> names;
  for (const auto& m : SelectDisks(ParseMountInfo(kMountInfo),
                                   [&](const MountEntry& mount) { return WatchDecision(policies, mount); })) {
    names.push_back(m.mountPoint);
  }
  return names;
}

const WatchPolicy kDefault = Policy("default", "*", {}, true, ThresholdPair{80, 90});

TEST(WatchPolicyTest, WhichMountsAreWatched) {
  struct Case {
    const char* name;
    std::vector<WatchPolicy> policies;
    std::vector<std::string> watched;
  };
  const Case cases[] = {
      {"TheDefaultLeavesPseudoAndMemoryOut", {kDefault}, {"/", "/data", "/srv/cache", "/Srv/Other", "/archive"}},
      // Names compare without regard to case, so the pattern takes /Srv/Other too.
      {"APatternLeavesDisksOut",
       {kDefault, Policy("no-srv", "/srv/*", {}, false, std::nullopt)},
       {"/", "/data", "/archive"}},
      {"ATypedPolicyBringsATmpfsIn",
       {kDefault, Policy("shm", "/dev/shm", {"tmpfs"}, true, ThresholdPair{50, 60})},
       {"/", "/dev/shm", "/data", "/srv/cache", "/Srv/Other", "/archive"}},
      // A pattern alone does not bring in a memory file system: only naming its type does.
      {"APatternAloneDoesNotBringATmpfsIn",
       {kDefault, Policy("shm", "/dev/shm", {}, true, ThresholdPair{50, 60})},
       {"/", "/data", "/srv/cache", "/Srv/Other", "/archive"}},
      {"TheMostSpecificWinsOverAType",
       {kDefault, Policy("xfs-off", "*", {"xfs"}, false, std::nullopt),
        Policy("data", "/data", {}, true, std::nullopt)},
       {"/", "/data", "/srv/cache", "/Srv/Other"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Watched(c.policies), c.watched) << c.name;
}

TEST(WatchPolicyTest, ThresholdsOfTheMostSpecificPolicyThatHasThem) {
  const std::vector<WatchPolicy> policies = {
      kDefault,
      Policy("xfs", "*", {"xfs"}, true, ThresholdPair{70, 85}),
      Policy("data", "/data", {}, true, ThresholdPair{60, 75}),
      Policy("data-watch-only", "/data/*", {}, true, std::nullopt),
  };
  struct Case {
    const char* disk;
    const char* fsType;
    ThresholdPair pair;
    const char* policy;
  };
  const Case cases[] = {
      {"/", "ext4", {80, 90}, "default"},
      {"/archive", "xfs", {70, 85}, "xfs"},
      {"/data", "xfs", {60, 75}, "data"},
      // The most specific match has no thresholds: the next one's apply.
      {"/data/sub", "xfs", {70, 85}, "xfs"},
  };
  for (const Case& c : cases) {
    std::string policy;
    EXPECT_EQ(PolicyThresholds(policies, c.disk, c.fsType, &policy), c.pair) << c.disk;
    EXPECT_EQ(policy, c.policy) << c.disk;
  }
  std::string policy;
  EXPECT_EQ(PolicyThresholds({}, "/", "ext4", &policy), (ThresholdPair{80, 90}));
  EXPECT_EQ(policy, "default");
}

// Patterns and disks compare by the platform's case rule, ASCII or not, whichever side has
// the other case, and a non-ASCII unit anywhere in the text.
TEST(WatchPolicyTest, PatternsMatchWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* disk;
    bool matches;
  };
  const Case cases[] = {
      {"/data", "/DATA", true},         {"/SRV/*", "/srv/cache", true},   {"/a?c", "/ABC", true},
      {"/Ärchiv*", "/ärchiv/2026", true}, {"/archiv-ä", "/ARCHIV-Ä", true}, {"/ÄRCHIV", "/archiv", false},
      {"/data", "/daten", false},       {"/data/*", "/data", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MountPatternMatches(c.pattern, c.disk), c.matches) << c.pattern << " " << c.disk;
  }
}

}  // namespace
}  // namespace host
