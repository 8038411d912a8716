/*
 * Keeps plans in one map under a mutex; find and keep build the same key, and the shared pointers
 * let a plan stay in use after its entry has gone.
 */
#include "wbem/service/query_plans.h"

namespace wbem {

std::u16string QueryPlans::Key(std::u16string_view ns, std::u16string_view text, LONG flags) {
  // The namespace cannot hold a NUL; the flags take two fixed units.
  std::u16string key;
  key.reserve(ns.size() + text.size() + 3);
  key.append(ns);
  key.push_back(u'\0');
  const auto bits = static_cast<uint32_t>(flags);
  // Flags 0x00010020 become the units 0x0001 and 0x0020.
  key.push_back(static_cast<char16_t>(bits >> 16));
  key.push_back(static_cast<char16_t>(bits & 0xFFFF));
  key.append(text);
  return key;
}

QueryPlans::PlanPtr QueryPlans::find(std::u16string_view ns, std::u16string_view text, LONG flags, uint64_t version) {
  const std::u16string key = Key(ns, text, flags);
  std::lock_guard guard(mMutex);
  auto it = mPlans.find(key);
  // An entry of another version stays until keep replaces it or the map is emptied.
  if (it == mPlans.end() || it->second.version != version) return nullptr;
  return it->second.plan;
}

void QueryPlans::keep(std::u16string_view ns, std::u16string_view text, LONG flags, uint64_t version, PlanPtr plan) {
  std::u16string key = Key(ns, text, flags);
  std::lock_guard guard(mMutex);
  if (mPlans.size() >= kLimit) mPlans.clear();
  mPlans.insert_or_assign(std::move(key), Entry{version, std::move(plan)});
}

}  // namespace wbem
