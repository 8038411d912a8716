// The thresholds a round's readings are judged by: one read of every disk's row answers each
// disk as the module's query by name does (names without regard to case, the platform's case
// rule beyond ASCII), and a row changed or removed after a round is seen at the next one.
#include "disk_watch.h"

#include <objbase.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf.h>

#include "testing/machine_root.h"
#include "thresholds.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/service/service.h"
#include "wmi_client.h"

namespace host {
namespace {

constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXQ\\default")
class QXVelDiskThresh {
  [key] string Name;
  uint32 WarningThreshold;
  uint32 CriticalThreshold;
};
instance of QXVelDiskThresh { Name = "/data"; WarningThreshold = 70; CriticalThreshold = 85; };
instance of QXVelDiskThresh { Name = "/SRV"; WarningThreshold = 60; CriticalThreshold = 75; };
instance of QXVelDiskThresh { Name = "/Ärchiv"; WarningThreshold = 50; CriticalThreshold = 65; };
instance of QXVelDiskThresh { Name = "/half"; WarningThreshold = 40; };
)";

// Every name the tests ask about: stored as is, in another case, non-ASCII in another case,
// a row with one threshold only, and disks without a row.
const std::vector<std::string> kDisks = {"/data", "/DATA", "/srv", "/ärchiv", "/ÄRCHIV", "/half", "/none", "/"};

class DiskWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    auto repo = wbem::Repository::ForMachine();
    ASSERT_TRUE(repo) << repo.error().message;
    const wbem::MofLoadResult loaded = wbem::CompileMofText(kSchema, "thresholds.mof", **repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    auto started = wbem::ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
    ASSERT_EQ(ConnectNamespace(kThresholdNamespace, ns_), S_OK);
  }
  void TearDown() override {
    ns_ = nullptr;
    service_.reset();
    CoUninitialize();
  }

  // The module's own query for one disk: its one row, none when there is no row or several.
  std::optional<ThresholdPair> QueryByName(const std::string& disk) {
    ObjectList rows;
    const std::string query = std::string("SELECT * FROM ") + kThresholdClass + " WHERE Name = " + WqlStringLiteral(disk);
    if (FAILED(QueryObjects(ns_.get(), query, rows)) || rows.size() != 1) return std::nullopt;
    return ThresholdPair{GetUInt32(rows.front().get(), u"WarningThreshold").value_or(0),
                         GetUInt32(rows.front().get(), u"CriticalThreshold").value_or(0)};
  }
  void ExpectAsTheQueryByName(const ThresholdLookup& lookup, const char* when) {
    for (const std::string& disk : kDisks) EXPECT_EQ(lookup(disk), QueryByName(disk)) << disk << " " << when;
  }

  qxtesting::ScopedMachineRoot root_;
  std::unique_ptr<wbem::ScopedService> service_;
  com_ptr<IWbemServices> ns_;
};

TEST_F(DiskWatchTest, EachDiskIsAnsweredAsTheQueryByNameAnswersIt) {
  const ThresholdLookup lookup = LookupThresholdsIn(ns_.get());
  ExpectAsTheQueryByName(lookup, "as stored");
  // What the comparison above rests on: the rows are found, in any case.
  EXPECT_EQ(lookup("/DATA"), (ThresholdPair{70, 85}));
  EXPECT_EQ(lookup("/ärchiv"), (ThresholdPair{50, 65}));
  EXPECT_EQ(lookup("/half"), (ThresholdPair{40, 0}));
  EXPECT_EQ(lookup("/none"), std::nullopt);
}

TEST_F(DiskWatchTest, ARowChangedAfterARoundIsSeenAtTheNext) {
  const ThresholdLookup first = LookupThresholdsIn(ns_.get());
  ASSERT_EQ(first("/data"), (ThresholdPair{70, 85}));
  ASSERT_EQ(SetThresholds(ns_.get(), {"/data", 55, 65}), S_OK);
  ASSERT_EQ(SetThresholds(ns_.get(), {"/none", 30, 40}), S_OK);
  ASSERT_EQ(RemoveThresholds(ns_.get(), "/srv"), S_OK);

  const ThresholdLookup next = LookupThresholdsIn(ns_.get());
  ExpectAsTheQueryByName(next, "after the changes");
  EXPECT_EQ(next("/data"), (ThresholdPair{55, 65}));
  EXPECT_EQ(next("/none"), (ThresholdPair{30, 40}));
  EXPECT_EQ(next("/srv"), std::nullopt);
  // A round's readings are one moment: the earlier round keeps what it read.
  EXPECT_EQ(first("/data"), (ThresholdPair{70, 85}));
  EXPECT_EQ(first("/srv"), (ThresholdPair{60, 75}));
}

TEST_F(DiskWatchTest, RowsThatCannotBeReadGiveNoDiskAPair) {
  com_ptr<IWbemServices> other;
  ASSERT_EQ(ConnectNamespace("root", other), S_OK);  // no threshold class there
  const ThresholdLookup lookup = LookupThresholdsIn(other.get());
  for (const std::string& disk : kDisks) EXPECT_EQ(lookup(disk), std::nullopt) << disk;
}

}  // namespace
}  // namespace host
