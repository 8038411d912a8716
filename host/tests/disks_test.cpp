/*
 * Checks how mounts become the disks the host reports: mountinfo text is parsed and filtered,
 * block counts become a percentage, and the bytes of a mount point become a printable name. Fixed
 * inputs are compared with hand-written results, except for one test that reads the live root file
 * system and holds it against df. The name cases run in both directions, so an escape rule changed
 * on one side alone fails here.
 */
#include "host/disks.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace host {
namespace {

// /srv/bind shares device 254:0 with / and is dropped as a repeat. The nfs4 mount is kept although
// its major number is 0 like that of proc or tmpfs, so the device number alone cannot decide.
// \\040 is the octal escape for a space, and the malformed last line must not cost the lines
// before it.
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

// The used share is rounded up before it is taken from 100: 17134980 of 100337188 blocks is
// 17.08%, so 18 used and 82 free. With no blocks at all the answer is 100, which also keeps the
// division from meeting a zero.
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
    // df prints the used share, so 100 minus it is comparable with percentFree.
    EXPECT_EQ(d.percentFree, 100 - pct);
    return;
  }
  GTEST_SKIP() << "/ is not a storage-backed mount here";
}

struct NameCase {
  const char* label;
  std::string path, name;
};

class DiskNames : public ::testing::TestWithParam<NameCase> {};

// Every mount point gets a name of its own that converts back to its bytes.
TEST_P(DiskNames, EscapeOnlyWhatIsNotTextAndConvertBack) {
  const NameCase& c = GetParam();
  EXPECT_EQ(DiskNameOfPath(c.path), c.name);
  EXPECT_EQ(PathOfDiskName(c.name), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DiskNames,
    ::testing::Values(NameCase{"Text", "/srv/my \"data\"", "/srv/my \"data\""},
                      NameCase{"Utf8", "/mnt/\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba \xf0\x9f\x92\xbe", "/mnt/\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba \xf0\x9f\x92\xbe"},
                      NameCase{"InvalidBytes", "/mnt/nonutf8_\xff\xfe", "/mnt/nonutf8_\\xFF\\xFE"},
                      NameCase{"InvalidBytesSwapped", "/mnt/nonutf8_\xfe\xff", "/mnt/nonutf8_\\xFE\\xFF"},
                      NameCase{"TruncatedSequence", "/mnt/\xd0", "/mnt/\\xD0"},
                      NameCase{"Overlong", "/mnt/\xc0\xaf", "/mnt/\\xC0\\xAF"},
                      NameCase{"Surrogate", "/mnt/\xed\xa0\x80", "/mnt/\\xED\\xA0\\x80"},
                      NameCase{"BackslashNotAnEscape", "C:\\ and \\x1", "C:\\ and \\x1"},
                      NameCase{"BackslashThatWouldReadAsAnEscape", "/mnt/\\xff", "/mnt/\\x5Cxff"},
                      NameCase{"UpperCaseXToo", "/mnt/\\XFF", "/mnt/\\x5CXFF"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// A name typed as shown is that name; a mount point pasted raw gets its escapes.
TEST(DiskNames, TypedNamesAreKeptAndRawBytesEscaped) {
  EXPECT_EQ(DiskNameOfText("/mnt/nonutf8_\\xFF\\xFE"), "/mnt/nonutf8_\\xFF\\xFE");
  EXPECT_EQ(DiskNameOfText("/mnt/\\xff"), "/mnt/\\xff");
  EXPECT_EQ(DiskNameOfText("/mnt/nonutf8_\xff\xfe"), "/mnt/nonutf8_\\xFF\\xFE");
  // One invalid byte makes the whole text count as a raw path, so the typed backslash is escaped
  // as well. Without that byte, as in the second case, the same backslash stays as typed.
  EXPECT_EQ(DiskNameOfText("/mnt/\\xff\xfe"), "/mnt/\\x5Cxff\\xFE");
}

}  // namespace
}  // namespace host
