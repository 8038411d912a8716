// The WQL syntax tree: what the parser produces and the later stages read. Plain data with a
// text dump (for golden tests and diagnostics) and an equality that ignores source positions
// and the case of names, as WQL does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wbem/wql/value.h"

namespace wbem::wql {

// A property, a path into embedded objects (TargetInstance.Name), or a system name
// (__CLASS, __THIS). Never empty.
struct PropertyPath {
  std::vector<std::u16string> names;
  size_t position = 0;

  bool is_this() const;                  // __THIS
  std::u16string text() const;           // names joined with '.'
};

struct Operand {
  std::variant<PropertyPath, Value> item;
  size_t position = 0;

  const PropertyPath* property() const { return std::get_if<PropertyPath>(&item); }
  const Value* literal() const { return std::get_if<Value>(&item); }
};

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Like };
const char* compare_op_text(CompareOp op);  // "=", "<>", "<", "<=", ">", ">=", "LIKE"
// The operator that holds after swapping the operands (a < b  <=>  b > a).
CompareOp mirrored(CompareOp op);

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Comparison {
  Operand lhs;
  CompareOp op = CompareOp::Equal;
  Operand rhs;
};
struct NullTest {       // prop IS [NOT] NULL
  PropertyPath property;
  bool negated = false;
};
struct IsA {            // prop ISA 'Class'
  PropertyPath property;
  std::u16string class_name;
};
struct Not {
  ExprPtr operand;
};
enum class LogicalOp { And, Or };
struct Logical {        // n-ary: a AND b AND c is one node with three operands
  LogicalOp op = LogicalOp::And;
  std::vector<ExprPtr> operands;
};

struct Expr {
  std::variant<Comparison, NullTest, IsA, Not, Logical> node;
  size_t position = 0;
};

struct Query {
  bool select_all = false;
  std::vector<PropertyPath> properties;      // when !select_all
  std::u16string class_name;                 // FROM; meta_class is a name like any other here
  size_t class_position = 0;
  std::optional<double> within;              // WITHIN seconds
  ExprPtr where;                             // null without WHERE

  bool is_meta_class() const;
};

bool operator==(const PropertyPath& a, const PropertyPath& b);
bool operator==(const Operand& a, const Operand& b);
bool operator==(const Expr& a, const Expr& b);
bool operator==(const Query& a, const Query& b);

// One-line Lisp-like form:
// (select * (from Cls) (within 5) (where (and (= Name "C:") (isa TargetInstance "X"))))
std::string dump(const Expr& e);
std::string dump(const Query& q);

// A deep copy (trees are move-only).
ExprPtr clone(const Expr& e);

}  // namespace wbem::wql
