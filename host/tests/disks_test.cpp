#include "host/disks.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace host {
namespace {

constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "29 28 0:26 / /run rw - tmpfs tmpfs rw\n"
    "30 28 254:0 /srv /srv/bind rw - ext4 /dev/vda rw\n"
    "31 28 8:17 / /mnt/My\\040Disk rw shared:5 - xfs /dev/sdb1 rw\n"
    "32 28 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
    "33 28 0:41 / /net/home rw - nfs4 server:/home rw\n"
    "34 28 0:42 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "garbage line\n";

TEST(SelectDisks, KeepsStorageBackedMountsOncePerDevice) {
  const auto disks = SelectDisks(ParseMountInfo(kMountInfo));
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.mountPoint);
  EXPECT_EQ(names, (std::vector<std::string>{"/", "/mnt/My Disk", "/net/home"}));
}

struct SpaceCase {
  DiskSpace space;
  uint32_t percentFree;
};

TEST(PercentFree, AgreesWithDfRoundingUp) {
  const SpaceCase cases[] = {
      {{17134980, 83202208, 1024}, 82},  // df: 18% used
      {{0, 1000, 4096}, 100},
      {{1000, 0, 4096}, 0},
      {{1, 999, 4096}, 99},  // 0.1% used shows as 1%
      {{0, 0, 4096}, 100},
      {{500, 500, 4096}, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentFree(c.space), c.percentFree) << c.space.blocksUsed;
}

// Compares with df on purpose: the host's reading of the root file system must agree with
// what an administrator sees.
TEST(ReadDisks, RootAgreesWithDf) {
  std::unique_ptr<FILE, int (*)(FILE*)> df(popen("df -P / | tail -n 1", "r"), pclose);
  ASSERT_TRUE(df);
  char line[512] = {};
  ASSERT_TRUE(fgets(line, sizeof line, df.get()));
  char fs[256], mount[256];
  unsigned long long blocks, used, avail;
  unsigned pct;
  ASSERT_EQ(sscanf(line, "%255s %llu %llu %llu %u%% %255s", fs, &blocks, &used, &avail, &pct, mount), 6);
  for (const auto& d : ReadDisks()) {
    if (d.name != "/") continue;
    EXPECT_EQ(d.percentFree, 100 - pct);
    return;
  }
  GTEST_SKIP() << "/ is not a storage-backed mount here";
}

}  // namespace
}  // namespace host
