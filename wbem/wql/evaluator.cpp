// WHERE evaluation over a ValueSource.
#include "wbem/wql/evaluator.h"

namespace wbem::wql {
namespace {

Value operand_value(const Operand& o, const ValueSource& object) {
  if (auto lit = o.literal()) return *lit;
  return read_path(*o.property(), object);
}

// A literal the planner could not type (its property's class was unknown) meets the value's
// own type here.
Value adapt_literal(const Value& literal, const Value& other) {
  // Converts text only, and only towards a number or boolean on the other side: '30' against an
  // integer becomes the number 30. A literal that doesn't convert stays text.
  if (!literal.is_string() || !(other.is_number() || other.is_bool())) return literal;
  PropType t = other.is_bool() ? PropType::Boolean : other.is_real() ? PropType::Real : PropType::Signed;
  auto v = coerce_literal(literal, t);
  return v ? *v : literal;
}

// The flags say which side was written in the query, since that is lost once the operands are
// read. Two properties are thus compared as they are, with no text turned into a number.
bool compare_values(const Value& lhsIn, CompareOp op, const Value& rhsIn, bool lhsLiteral, bool rhsLiteral) {
  Value lhs = lhsLiteral ? adapt_literal(lhsIn, rhsIn) : lhsIn;
  Value rhs = rhsLiteral ? adapt_literal(rhsIn, lhsIn) : rhsIn;
  switch (op) {
    case CompareOp::Equal: return same_value(lhs, rhs);
    case CompareOp::NotEqual: return !same_value(lhs, rhs);
    case CompareOp::Like: return lhs.is_string() && rhs.is_string() && like(lhs.as_string(), rhs.as_string());
    default: break;
  }
  // No order exists between, say, NULL and a number, and then all four ordering operators fail:
  // neither Free < 5 nor Free >= 5 holds.
  auto order = compare(lhs, rhs);
  if (!order) return false;
  switch (op) {
    case CompareOp::Less: return *order < 0;
    case CompareOp::LessEqual: return *order <= 0;
    case CompareOp::Greater: return *order > 0;
    case CompareOp::GreaterEqual: return *order >= 0;
    default: return false;
  }
}

struct Evaluator {
  const ValueSource& object;

  bool operator()(const Comparison& c) const {
    return compare_values(operand_value(c.lhs, object), c.op, operand_value(c.rhs, object), c.lhs.literal() != nullptr,
                          c.rhs.literal() != nullptr);
  }
  // The inequality works as an exclusive or: a NULL value with IS NOT NULL gives true != true, so
  // false.
  bool operator()(const NullTest& n) const { return read_path(n.property, object).is_null() != n.negated; }
  bool operator()(const IsA& i) const {
    // read_path yields NULL for __THIS, so the object itself has to be asked.
    if (i.property.is_this()) return object.is_a(i.class_name);
    Value v = read_path(i.property, object);
    return v.is_object() && v.as_object()->is_a(i.class_name);
  }
  // Logic is two-valued, so a comparison that failed because of NULL turns true here: NOT Free < 5
  // accepts an object without Free.
  bool operator()(const Not& n) const { return !evaluate(*n.operand, object); }
  bool operator()(const Logical& l) const {
    for (const auto& o : l.operands) {
      bool v = evaluate(*o, object);
      if (l.op == LogicalOp::And && !v) return false;
      if (l.op == LogicalOp::Or && v) return true;
    }
    // No operand settled the result: an AND then holds and an OR doesn't, which also covers an
    // empty list.
    return l.op == LogicalOp::And;
  }
};

// One element of a LIKE pattern.
struct PatternItem {
  enum Kind { Any, One, Literal, Set };
  PatternItem(Kind k, char16_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char16_t ch = 0;
  std::vector<std::pair<char16_t, char16_t>> ranges;  // Set: folded ranges
  bool negated = false;

  bool matches(char16_t c) const {
    char16_t f = fold_case(c);
    switch (kind) {
      case One: return true;
      case Literal: return fold_case(ch) == f;
      case Set: {
        bool in = false;
        for (auto [lo, hi] : ranges)
          if ((f >= lo && f <= hi) || (c >= lo && c <= hi)) in = true;
        return in != negated;
      }
      case Any: return true;
    }
    return false;
  }
};

std::vector<PatternItem> compile_pattern(std::u16string_view pattern) {
  std::vector<PatternItem> items;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    if (c == u'%') {
      // %%b%% compiles to three items, %, b and %; a repeated % would match nothing more.
      if (items.empty() || items.back().kind != PatternItem::Any) items.emplace_back(PatternItem::Any);
    } else if (c == u'_') {
      items.emplace_back(PatternItem::One);
    } else if (c == u'[') {
      size_t close = pattern.find(u']', i + 2);  // "[]x]" has ']' as its first member
      // Just the [ turns literal; the characters after it are compiled as usual, so in [% the %
      // still matches any run.
      if (close == std::u16string_view::npos) {
        items.emplace_back(PatternItem::Literal, c);
        continue;
      }
      PatternItem set(PatternItem::Set);
      size_t j = i + 1;
      if (pattern[j] == u'^') {
        set.negated = true;
        ++j;
      }
      for (; j < close; ++j) {
        char16_t lo = pattern[j], hi = lo;
        // The upper end must lie before the closing bracket. [a-c] gives one range, but in [a-]
        // the test 1 + 2 < 3 fails, and a and - become two single members.
        if (j + 2 < close && pattern[j + 1] == u'-') {
          hi = pattern[j + 2];
          j += 2;
        }
        set.ranges.emplace_back(fold_case(lo), fold_case(hi));
      }
      items.push_back(std::move(set));
      i = close;
    } else {
      items.emplace_back(PatternItem::Literal, c);
    }
  }
  return items;
}

}  // namespace

Value read_path(const PropertyPath& path, const ValueSource& object) {
  if (path.is_this()) return Value::null();  // __THIS is only meaningful with ISA
  const ValueSource* current = &object;
  ObjectRef hold;
  for (size_t i = 0; i < path.names.size(); ++i) {
    std::optional<Value> v = current->get(path.names[i]);
    if (!v) return Value::null();
    if (i + 1 == path.names.size()) return *v;
    if (!v->is_object()) return Value::null();
    // v ends with this turn of the loop, so hold keeps the embedded object that current points to
    // for the next one.
    hold = v->as_object();
    current = hold.get();
  }
  return Value::null();
}

bool evaluate(const Expr& condition, const ValueSource& object) { return std::visit(Evaluator{object}, condition.node); }

bool like(std::u16string_view text, std::u16string_view pattern) {
  std::vector<PatternItem> items = compile_pattern(pattern);
  // Greedy match with backtracking to the last %: linear in practice, O(n*m) at worst.
  size_t t = 0, p = 0;
  size_t starItem = SIZE_MAX, starText = 0;
  while (t < text.size()) {
    if (p < items.size() && items[p].kind == PatternItem::Any) {
      starItem = p++;
      starText = t;
    } else if (p < items.size() && items[p].matches(text[t])) {
      ++p;
      ++t;
    } else if (starItem != SIZE_MAX) {
      // Lets the latest % take one more character and retries what follows. For aab and %ab, b
      // fails on the second a, so matching restarts at offset 1, where ab fits.
      p = starItem + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].kind == PatternItem::Any) ++p;
  return p == items.size();
}

}  // namespace wbem::wql
