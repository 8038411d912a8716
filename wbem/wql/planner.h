// Stage 3 of the WQL engine: resolves the FROM class against the schema, checks every
// property the query names and types its literals by the property's CIM type, collects the
// key equalities of the WHERE clause and chooses how to find candidates: the key index when
// every key is pinned with '=', otherwise a scan of the class (and its subclasses).
#pragma once

#include <string>
#include <vector>

#include "wbem/wql/ast.h"
#include "wbem/wql/error.h"
#include "wbem/wql/source.h"

namespace wbem::wql {

// One complete key: (key property, value typed as the property), in the class's key order.
using KeyValues = std::vector<std::pair<std::u16string, Value>>;

struct Plan {
  enum class Target { Instances, Classes };
  enum class Access {
    Scan,       // every instance of `class_name` (and subclasses when `deep`)
    KeyLookup,  // exactly the instances named by `lookups`
    Nothing,    // the condition cannot hold (e.g. __CLASS names an unrelated class)
  };
  Target target = Target::Instances;
  Access access = Access::Scan;
  std::u16string class_name;              // schema spelling; empty: all classes (meta_class)
  bool deep = true;
  std::vector<KeyValues> lookups;         // KeyLookup: one per distinct key
  ExprPtr filter;                         // literals typed; applied to every candidate; null = all pass
  std::vector<std::u16string> selected;   // property names of the select list; empty for '*'

  // "scan Disk deep", "lookup Disk (Name=\"C:\") (Name=\"D:\")", "classes", "class Disk", "nothing".
  std::string describe() const;
};

// More distinct keys than this in one WHERE clause are served by a scan.
inline constexpr size_t kMaxKeyLookups = 64;

// Plans a data or schema query (meta_class). Errors: WBEM_E_INVALID_CLASS (unknown FROM class),
// WBEM_E_INVALID_QUERY (unknown property, a literal the property's type cannot hold, WITHIN on a
// data query), or the schema's own failure.
QueryResult<Plan> plan_query(const Query& query, Schema& schema);

// Binds a condition to a class: checks property names and types literals. Paths into embedded
// objects (TargetInstance.Name) are checked against the class an ISA conjunct names for them
// (TargetInstance ISA 'Disk'), PreviousInstance sharing TargetInstance's class. Used for data
// queries and event filters alike.
QueryResult<ExprPtr> bind_condition(const Expr& condition, const ClassInfo& cls, Schema& schema);

}  // namespace wbem::wql
