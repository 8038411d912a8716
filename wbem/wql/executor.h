// Stage 4 of the WQL engine: runs a plan. It asks a RowSource for candidates (a key lookup,
// a class scan, or class definitions), filters each through the evaluator and hands the ones
// that pass to the caller, stopping early when the caller says so.
#pragma once

#include <functional>
#include <string_view>

#include "wbem/wql/planner.h"
#include "wbem/wql/source.h"

namespace wbem::wql {

// Receives each candidate or result. Returning false stops the run (not an error).
using RowCallback = std::function<bool(const ValueSource&)>;

// Where candidates come from: the repository, an instance provider, or a test fixture. Each
// callback's row is passed on to the executor's own callback unchanged (the same object), so
// a source may hand out a richer type and its caller downcast the rows it gets back.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual HRESULT scan_instances(std::u16string_view cls, bool deep, const RowCallback& each) = 0;
  // The instance of `cls` (or a subclass) with exactly these keys; no call when there is none.
  virtual HRESULT find_instance(std::u16string_view cls, const KeyValues& keys, const RowCallback& each) = 0;
  virtual HRESULT scan_classes(const RowCallback& each) = 0;
  // The definition of `cls`; no call when there is none.
  virtual HRESULT find_class_definition(std::u16string_view cls, const RowCallback& each) = 0;
};

// S_OK, or the source's failure.
HRESULT execute(const Plan& plan, RowSource& source, const RowCallback& emit);

}  // namespace wbem::wql
