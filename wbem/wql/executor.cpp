/*
 * Runs a plan by picking the RowSource call that fits its target and access, passing one wrapper
 * callback that applies the filter and remembers whether the caller stopped.
 */
#include "wbem/wql/executor.h"

#include "wbem/wql/evaluator.h"

namespace wbem::wql {

HRESULT execute(const Plan& plan, RowSource& source, const RowCallback& emit) {
  bool stopped = false;
  RowCallback filtered = [&](const ValueSource& row) {
    if (plan.filter && !evaluate(*plan.filter, row)) return true;
    if (!emit(row)) stopped = true;
    return !stopped;
  };
  if (plan.access == Plan::Access::Nothing) return S_OK;
  if (plan.target == Plan::Target::Classes) {
    if (plan.access == Plan::Access::KeyLookup) return source.find_class_definition(plan.class_name, filtered);
    return source.scan_classes(filtered);
  }
  if (plan.access == Plan::Access::Scan) return source.scan_instances(plan.class_name, plan.deep, filtered);
  for (const auto& keys : plan.lookups) {
    HRESULT hr = source.find_instance(plan.class_name, keys, filtered);
    if (FAILED(hr)) return hr;
    // A false return reaches only the current find_instance call; the flag keeps the remaining key
    // sets from being looked up.
    if (stopped) break;
  }
  return S_OK;
}

}  // namespace wbem::wql
