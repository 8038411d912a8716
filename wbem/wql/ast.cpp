// The WQL syntax tree: equality, dump and copy.
#include "wbem/wql/ast.h"

#include <cstdio>

namespace wbem::wql {

// Holds for a path of exactly one name, so a __THIS inside a longer path doesn't count.
bool PropertyPath::is_this() const { return names.size() == 1 && iequals(names[0], u"__THIS"); }

std::u16string PropertyPath::text() const {
  std::u16string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += u'.';
    out += names[i];
  }
  return out;
}

bool Query::is_meta_class() const { return iequals(class_name, u"meta_class"); }

const char* compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Equal: return "=";
    case CompareOp::NotEqual: return "<>";
    case CompareOp::Less: return "<";
    case CompareOp::LessEqual: return "<=";
    case CompareOp::Greater: return ">";
    case CompareOp::GreaterEqual: return ">=";
    case CompareOp::Like: return "LIKE";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets compilers
  // warn when a new operator has no text.
  return "?";
}

// Swaps the sides, it doesn't negate: 5 < Size becomes Size > 5, not Size >= 5. Equal and NotEqual
// hold either way round and come back unchanged.
CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessEqual: return CompareOp::GreaterEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterEqual: return CompareOp::LessEqual;
    default: return op;
  }
}

bool operator==(const PropertyPath& a, const PropertyPath& b) {
  if (a.names.size() != b.names.size()) return false;
  for (size_t i = 0; i < a.names.size(); ++i)
    if (!iequals(a.names[i], b.names[i])) return false;
  return true;
}

// Variant equality looks at the alternative first, so a property never equals a literal, and the
// position takes no part.
bool operator==(const Operand& a, const Operand& b) { return a.item == b.item; }

namespace {

// Compares structure, not meaning: Name = 'C:' and 'C:' = Name are different nodes, because the
// sides aren't tried in swapped order.
bool same_node(const Comparison& a, const Comparison& b) { return a.op == b.op && a.lhs == b.lhs && a.rhs == b.rhs; }
bool same_node(const NullTest& a, const NullTest& b) { return a.negated == b.negated && a.property == b.property; }
bool same_node(const IsA& a, const IsA& b) { return a.property == b.property && iequals(a.class_name, b.class_name); }
bool same_node(const Not& a, const Not& b) { return *a.operand == *b.operand; }
// Operands are compared in pairs, so a AND b differs from b AND a. The size check comes first
// because the loop indexes both vectors by the length of one.
bool same_node(const Logical& a, const Logical& b) {
  if (a.op != b.op || a.operands.size() != b.operands.size()) return false;
  for (size_t i = 0; i < a.operands.size(); ++i)
    if (!(*a.operands[i] == *b.operands[i])) return false;
  return true;
}

std::string dump_path(const PropertyPath& p) { return to_utf8(p.text()); }

std::string dump_operand(const Operand& o) {
  if (auto p = o.property()) return dump_path(*p);
  return o.literal()->to_query_text();
}

std::string quoted(std::u16string_view s) { return Value::string(std::u16string(s)).to_query_text(); }

}  // namespace

bool operator==(const Expr& a, const Expr& b) {
  // Must come before the visit: std::get<T> below throws when b holds another alternative than a.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return same_node(x, std::get<T>(b.node));
      },
      a.node);
}

bool operator==(const Query& a, const Query& b) {
  if (a.select_all != b.select_all || a.properties != b.properties || !iequals(a.class_name, b.class_name) ||
      a.within != b.within)
    return false;
  // After this check both conditions are present or both are absent, so testing a.where alone is
  // enough before dereferencing the two.
  if (bool(a.where) != bool(b.where)) return false;
  return !a.where || *a.where == *b.where;
}

std::string dump(const Expr& e) {
  struct Dumper {
    std::string operator()(const Comparison& c) const {
      return std::string("(") + compare_op_text(c.op) + " " + dump_operand(c.lhs) + " " + dump_operand(c.rhs) + ")";
    }
    std::string operator()(const NullTest& n) const {
      return std::string(n.negated ? "(is-not-null " : "(is-null ") + dump_path(n.property) + ")";
    }
    std::string operator()(const IsA& i) const { return "(isa " + dump_path(i.property) + " " + quoted(i.class_name) + ")"; }
    std::string operator()(const Not& n) const { return "(not " + dump(*n.operand) + ")"; }
    std::string operator()(const Logical& l) const {
      std::string out = l.op == LogicalOp::And ? "(and" : "(or";
      for (const auto& o : l.operands) out += " " + dump(*o);
      return out + ")";
    }
  };
  return std::visit(Dumper{}, e.node);
}

// SELECT A, B FROM X gives (select (A B) (from X)); the within and where parts appear only when
// the query has them.
std::string dump(const Query& q) {
  std::string out = "(select ";
  if (q.select_all) {
    out += "*";
  } else {
    out += "(";
    for (size_t i = 0; i < q.properties.size(); ++i) {
      if (i) out += " ";
      out += dump_path(q.properties[i]);
    }
    out += ")";
  }
  out += " (from " + to_utf8(q.class_name) + ")";
  if (q.within) out += " (within " + Value::real(*q.within).to_query_text() + ")";
  if (q.where) out += " (where " + dump(*q.where) + ")";
  return out + ")";
}

// Comparison, NullTest and IsA hold plain values and are simply assigned. Not and Logical own
// their children through unique_ptr, which can't be copied, so these recurse; as each child goes
// through clone again, positions are carried over at every level.
ExprPtr clone(const Expr& e) {
  auto copy = std::make_unique<Expr>();
  copy->position = e.position;
  struct Cloner {
    Expr& out;
    void operator()(const Comparison& c) const { out.node = c; }
    void operator()(const NullTest& n) const { out.node = n; }
    void operator()(const IsA& i) const { out.node = i; }
    void operator()(const Not& n) const { out.node = Not{clone(*n.operand)}; }
    void operator()(const Logical& l) const {
      Logical copy{l.op, {}};
      for (const auto& o : l.operands) copy.operands.push_back(clone(*o));
      out.node = std::move(copy);
    }
  };
  std::visit(Cloner{*copy}, e.node);
  return copy;
}

}  // namespace wbem::wql
