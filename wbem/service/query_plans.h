// Plans of data queries already parsed and planned, by namespace, query text and flags. A
// plan depends only on the namespace's classes, so it is kept with the classes' version
// (Repository::classes_version) and found again only while that version is the same.
#pragma once

#include <winerror.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wbem/repository/repository.h"
#include "wbem/wql/planner.h"

namespace wbem {

// A plan with its key look-ups worked out for the same classes: one per plan.lookups, empty
// where a look-up goes the ordinary way each time (a key no path carries, values the keys
// cannot hold, a class a provider serves).
struct KeptPlan {
  wql::Plan plan;
  std::vector<std::optional<Repository::KeptKey>> keys;
};

class QueryPlans {
 public:
  using PlanPtr = std::shared_ptr<const KeptPlan>;

  // The plan kept for this query over classes of `version`; null when there is none.
  PlanPtr find(std::u16string_view ns, std::u16string_view text, LONG flags, uint64_t version);
  void keep(std::u16string_view ns, std::u16string_view text, LONG flags, uint64_t version, PlanPtr plan);

  // Every disk's queries (a reading asks two per disk) are kept for thousands of disks: at
  // 4,096 plans, 3,000 disks emptied the map every round and planned every query anew.
  // About 0.8 KiB a plan; emptied whole when full.
  static constexpr size_t kLimit = 16384;

 private:
  struct Entry {
    uint64_t version;
    PlanPtr plan;
  };
  static std::u16string Key(std::u16string_view ns, std::u16string_view text, LONG flags);

  std::mutex mMutex;
  // Hashed: the keys of one namespace's queries share long beginnings, which an ordered map
  // compares again at every level.
  std::unordered_map<std::u16string, Entry> mPlans;
};

}  // namespace wbem
