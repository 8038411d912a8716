/*
 * Turns a parsed query into a Plan: names are checked against the schema, literals are converted
 * to the types of the properties they are compared with, and a narrower access than a scan is
 * chosen where the condition allows it. Class definition queries and instance queries take
 * separate paths, but both have Binder make a checked copy of the condition first, because the
 * search for an exact class or for key values reads the converted literals. The chosen access only
 * limits the candidates; the whole filter stays in the plan. Errors travel as a thrown Refusal up
 * to the two public functions, which return them.
 */
#include "wbem/wql/planner.h"

#include <map>
#include <new>

#include "wbem/wql/status.h"

namespace wbem::wql {
namespace {

const char* type_name(PropertyType t) {
  if (t.is_array) return "array";
  switch (t.type) {
    case PropType::Unknown: return "untyped";
    case PropType::Boolean: return "boolean";
    case PropType::Signed: return "signed integer";
    case PropType::Unsigned: return "unsigned integer";
    case PropType::Char16: return "char16";
    case PropType::Real: return "real";
    case PropType::String: return "string";
    case PropType::DateTime: return "datetime";
    case PropType::Reference: return "reference";
    case PropType::Object: return "object";
  }
  return "?";
}

// Unknown counts as text because such a path gets its type only when values arrive. Refusing it
// would reject LIKE on an embedded object's property whenever no ISA names the object's class.
bool is_text(PropType t) {
  return t == PropType::String || t == PropType::DateTime || t == PropType::Reference || t == PropType::Unknown;
}

struct Refusal {
  QueryError error;
};

[[noreturn]] void refuse(HRESULT code, size_t position, std::u16string token, std::string message) {
  throw Refusal{QueryError{code, position, std::move(token), std::move(message)}};
}

// `cls` has no property `name`, which the query names at `position`.
[[noreturn]] void refuse_missing(const std::u16string& cls, size_t position, const std::u16string& name) {
  throw Refusal{QueryError{WBEM_E_INVALID_QUERY, position, name,
                           "class " + to_utf8(cls) + " has no property " + to_utf8(name), cls}};
}

// Resolves the properties a condition names against a class and the classes its ISA
// conjuncts give to embedded objects.
class Binder {
 public:
  Binder(const ClassInfo& cls, Schema& schema) : mClass(cls), mSchema(schema) {}

  // ISA facts are gathered from the whole condition before any name is checked, so a test on
  // TargetInstance.Name binds the same whether it stands before or after the ISA that gives its
  // class. Literals are rewritten in the clone, and the caller's tree stays as it was.
  ExprPtr bind(const Expr& condition) {
    collect_isa_facts(condition);
    ExprPtr bound = clone(condition);
    visit(*bound);
    return bound;
  }

  // The type of a path, refusing names the class does not have.
  PropertyType type_of(const PropertyPath& path) {
    const std::u16string& first = path.names[0];
    if (path.is_this()) refuse(WBEM_E_INVALID_QUERY, path.position, first, "__THIS can only be used with ISA");
    // For a path of one name, a system property takes precedence over a class property spelled the
    // same.
    if (path.names.size() == 1) {
      if (auto sys = system_property_type(first)) return *sys;
    }
    const PropertyInfo* p = mClass.find(first);
    if (!p) refuse_missing(mClass.name, path.position, first);
    if (path.names.size() == 1) return p->type;
    if (p->type.type != PropType::Object || p->type.is_array)
      refuse(WBEM_E_INVALID_QUERY, path.position, path.text(), to_utf8(first) + " is not an embedded object");
    const ClassInfo* embedded = embedded_class(first);
    if (!embedded) return PropertyType{};  // checked when the values arrive
    const std::u16string& second = path.names[1];
    if (auto sys = system_property_type(second); sys && path.names.size() == 2) return *sys;
    const PropertyInfo* q = embedded->find(second);
    if (!q) refuse(WBEM_E_INVALID_QUERY, path.position, path.text(),
                   "class " + to_utf8(embedded->name) + " has no property " + to_utf8(second));
    // Only the first two names are checked against a class. A longer path comes back as Unknown,
    // like one whose embedded class is not given.
    return path.names.size() == 2 ? q->type : PropertyType{};
  }

 private:
  // Only an ISA that must hold whenever the condition holds is a fact, so the walk goes through
  // AND but not into OR or NOT. With 'P ISA 'X' OR P ISA 'Y'' neither class can be assumed for P.
  // If two facts name the same property, emplace keeps the first.
  void collect_isa_facts(const Expr& e) {
    if (auto isa = std::get_if<IsA>(&e.node)) {
      if (isa->property.names.size() == 1 && !isa->property.is_this()) mIsa.emplace(isa->property.names[0], isa->class_name);
    } else if (auto l = std::get_if<Logical>(&e.node); l && l->op == LogicalOp::And) {
      for (const auto& o : l->operands) collect_isa_facts(*o);
    }
  }

  const ClassInfo* embedded_class(const std::u16string& property) {
    auto fact = mIsa.find(property);
    // PreviousInstance without an ISA of its own borrows the class of TargetInstance: in a
    // modification event the two are the earlier and the current state of one instance.
    if (fact == mIsa.end() && iequals(property, u"PreviousInstance")) fact = mIsa.find(u"TargetInstance");
    if (fact == mIsa.end()) return nullptr;
    return &load_class(fact->second, 0);
  }

  // Loads each class at most once per binder. The returned reference stays valid while further
  // classes are loaded, because inserting into a std::map does not move its elements.
  const ClassInfo& load_class(const std::u16string& name, size_t position) {
    auto it = mLoaded.find(name);
    if (it != mLoaded.end()) return it->second;
    ClassInfo info;
    HRESULT hr = mSchema.find_class(name, info);
    if (hr == WBEM_E_NOT_FOUND) refuse(WBEM_E_INVALID_CLASS, position, name, "unknown class " + to_utf8(name));
    // Other failures keep their own code, so a schema that could not be read is not mistaken for
    // an unknown class.
    if (FAILED(hr)) refuse(hr, position, name, "could not read class " + to_utf8(name));
    return mLoaded.emplace(name, std::move(info)).first->second;
  }

  void visit(Expr& e) {
    if (auto c = std::get_if<Comparison>(&e.node)) return bind_comparison(*c);
    if (auto n = std::get_if<NullTest>(&e.node)) {
      type_of(n->property);
      return;
    }
    if (auto i = std::get_if<IsA>(&e.node)) {
      if (!i->property.is_this()) {
        PropertyType t = type_of(i->property);
        if (t.type != PropType::Object && t.type != PropType::Unknown)
          refuse(WBEM_E_INVALID_QUERY, i->property.position, i->property.text(),
                 "ISA needs an embedded object or __THIS, not a " + std::string(type_name(t)) + " property");
      }
      // Loaded for the check alone. An ISA under OR or NOT, or on __THIS, supplies no fact, but
      // its class must still exist.
      load_class(i->class_name, e.position);
      return;
    }
    if (auto n = std::get_if<Not>(&e.node)) return visit(*n->operand);
    for (auto& o : std::get<Logical>(e.node).operands) visit(*o);
  }

  void bind_comparison(Comparison& c) {
    std::optional<PropertyType> lhsType, rhsType;
    if (auto p = c.lhs.property()) lhsType = type_of(*p);
    if (auto p = c.rhs.property()) rhsType = type_of(*p);
    // The parser refuses a comparison of two literals, so when lhsType is unset rhsType is set.
    // With a property on both sides, the left one's type decides the checks below.
    PropertyType t = lhsType ? *lhsType : *rhsType;
    // The parser accepts LIKE only with a property on the left, so lhs.property() can be
    // dereferenced. Arrays skip this test and are refused by the next one, since a LIKE pattern is
    // a string and not NULL.
    if (c.op == CompareOp::Like && !t.is_array && !is_text(t.type))
      refuse(WBEM_E_INVALID_QUERY, c.lhs.position, c.lhs.property()->text(),
             "LIKE needs a text property, not a " + std::string(type_name(t)) + " one");
    bool ordering = c.op != CompareOp::Equal && c.op != CompareOp::NotEqual && c.op != CompareOp::Like;
    // Arrays and embedded objects can be tested with = or <> against NULL or against another
    // property. For an array A, 'A = NULL' and 'A = B' pass, while 'A = 1' and 'A < B' are
    // refused.
    if ((t.is_array || t.type == PropType::Object) && (ordering || !(lhsType && rhsType))) {
      Operand& literal = lhsType ? c.rhs : c.lhs;
      if (!(literal.literal() && literal.literal()->is_null() && !ordering)) {
        const Operand& prop = lhsType ? c.lhs : c.rhs;
        refuse(WBEM_E_INVALID_QUERY, prop.position, prop.property()->text(),
               std::string(type_name(t)) + " properties can only be tested for NULL");
      }
    }
    type_literal(lhsType ? c.rhs : c.lhs, t);
  }

  // Replaces the literal in the bound tree with its converted form, so the filter and the key
  // values taken from it carry the property's type. When both sides are properties, the operand
  // passed in holds no literal and nothing happens.
  void type_literal(Operand& operand, PropertyType t) {
    Value* literal = std::get_if<Value>(&operand.item);
    if (!literal || t.is_array) return;
    std::optional<Value> typed = coerce_literal(*literal, t.type);
    if (!typed)
      refuse(WBEM_E_INVALID_QUERY, operand.position, from_utf8(literal->to_query_text()),
             literal->to_query_text() + " is not a valid " + type_name(t) + " value");
    *literal = std::move(*typed);
  }

  // Held by reference, as is the schema, so both must outlive the binder.
  const ClassInfo& mClass;
  Schema& mSchema;
  std::map<std::u16string, std::u16string, ILess> mIsa;
  std::map<std::u16string, ClassInfo, ILess> mLoaded;
};

// --- Key equalities ------------------------------------------------------------------------

// For each way the condition can hold, the key values it pins (one slot per key, unset when
// that way leaves the key free). Nothing when there are too many ways to be worth it.
using Assignment = std::vector<std::optional<Value>>;
using Assignments = std::vector<Assignment>;

// OR appends the ways of its operands and AND merges each pair of ways. With keys A and B, '(A = 1
// OR A = 2) AND B = 3' first gives {1, unset} and {2, unset}; merging each with {unset, 3} leaves
// {1, 3} and {2, 3}. Slots follow the order of mKeys.
class KeyCollector {
 public:
  explicit KeyCollector(std::vector<const PropertyInfo*> keys) : mKeys(std::move(keys)) {}

  // nullopt means the search was given up, while an empty list means the condition can never hold.
  // Callers must keep the two apart.
  std::optional<Assignments> collect(const Expr& e) const {
    if (auto c = std::get_if<Comparison>(&e.node)) return {{pinned(*c)}};
    auto l = std::get_if<Logical>(&e.node);
    // NOT, ISA and NULL tests pin no key and count as one way that leaves them all free. That can
    // only widen the set of candidates, and the filter still judges each one.
    if (!l) return {{free()}};
    Assignments result;
    if (l->op == LogicalOp::Or) {
      for (const auto& o : l->operands) {
        auto part = collect(*o);
        if (!part || result.size() + part->size() > kMaxKeyLookups) return std::nullopt;
        result.insert(result.end(), part->begin(), part->end());
      }
      return result;
    }
    // One way with no key set is the neutral start for merging; starting from an empty list would
    // leave every product empty.
    result.push_back(free());
    for (const auto& o : l->operands) {
      auto part = collect(*o);
      if (!part) return std::nullopt;
      Assignments product;
      for (const auto& a : result) {
        for (const auto& b : *part) {
          // A pair that contradicts itself is dropped. If all of them are, the list ends up empty
          // and the plan reads nothing.
          if (auto merged = merge(a, b)) product.push_back(std::move(*merged));
          if (product.size() > kMaxKeyLookups) return std::nullopt;
        }
      }
      result = std::move(product);
    }
    return result;
  }

 private:
  Assignment free() const { return Assignment(mKeys.size()); }

  Assignment pinned(const Comparison& c) const {
    Assignment a = free();
    if (c.op != CompareOp::Equal) return a;
    const PropertyPath* p = c.lhs.property() ? c.lhs.property() : c.rhs.property();
    const Value* v = c.lhs.literal() ? c.lhs.literal() : c.rhs.literal();
    // A NULL, a comparison of two properties or a path such as TargetInstance.Id pins no key and
    // is left to the filter.
    if (!p || !v || v->is_null() || p->names.size() != 1) return a;
    for (size_t k = 0; k < mKeys.size(); ++k)
      if (iequals(mKeys[k]->name, p->names[0])) a[k] = *v;
    return a;
  }

  static std::optional<Assignment> merge(const Assignment& a, const Assignment& b) {
    Assignment out = a;
    for (size_t k = 0; k < b.size(); ++k) {
      if (!b[k]) continue;
      if (out[k] && !same_value(*out[k], *b[k])) return std::nullopt;  // a = 1 AND a = 2
      if (!out[k]) out[k] = b[k];
    }
    return out;
  }

  std::vector<const PropertyInfo*> mKeys;
};

// Switches the plan to key lookups only if every way the condition can hold fixes all the keys. An
// early return leaves plan.access as it was: with key Id, 'Id = 1 OR Size = 5' gives up because
// the second way leaves Id unset.
void choose_key_lookup(const ClassInfo& cls, Plan& plan) {
  std::vector<const PropertyInfo*> keys = cls.keys();
  if (keys.empty() || !plan.filter) return;
  auto assignments = KeyCollector(keys).collect(*plan.filter);
  if (!assignments) return;
  std::vector<KeyValues> lookups;
  for (const auto& a : *assignments) {
    KeyValues kv;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!a[k]) return;  // one way leaves a key free: scan
      kv.emplace_back(keys[k]->name, *a[k]);
    }
    // '(Id = 1 AND Size = 5) OR (Id = 1 AND Size = 6)' pins the same key twice. Each lookup runs
    // on its own, so a repeated one could emit the same instance twice.
    bool duplicate = false;
    for (const auto& seen : lookups) {
      bool same = true;
      for (size_t k = 0; k < kv.size(); ++k) same = same && same_value(seen[k].second, kv[k].second);
      duplicate = duplicate || same;
    }
    if (!duplicate) lookups.push_back(std::move(kv));
  }
  plan.access = lookups.empty() ? Plan::Access::Nothing : Plan::Access::KeyLookup;
  plan.lookups = std::move(lookups);
}

// WHERE __CLASS = 'X' at the top level: only instances of X itself.
const Value* exact_class(const Expr* filter) {
  if (!filter) return nullptr;
  // Only the operands of a top-level AND are examined, because a __CLASS test under OR or NOT does
  // not bind the whole condition. Any other filter is its own single conjunct. The returned
  // pointer points into the filter and lives only as long as it does.
  std::vector<const Expr*> conjuncts;
  if (auto l = std::get_if<Logical>(&filter->node); l && l->op == LogicalOp::And)
    for (const auto& o : l->operands) conjuncts.push_back(o.get());
  else
    conjuncts.push_back(filter);
  for (const Expr* e : conjuncts) {
    auto c = std::get_if<Comparison>(&e->node);
    if (!c || c->op != CompareOp::Equal) continue;
    const PropertyPath* p = c->lhs.property() ? c->lhs.property() : c->rhs.property();
    const Value* v = c->lhs.literal() ? c->lhs.literal() : c->rhs.literal();
    if (p && v && v->is_string() && p->names.size() == 1 && iequals(p->names[0], u"__CLASS")) return v;
  }
  return nullptr;
}

void plan_schema_query(const Query& query, Schema& schema, Plan& plan) {
  plan.target = Plan::Target::Classes;
  // This class has no properties, so binding against it accepts system properties and ISA on
  // __THIS and refuses other property names.
  ClassInfo metaClass{u"meta_class", {}, {}};
  if (query.where) plan.filter = Binder(metaClass, schema).bind(*query.where);
  for (const auto& p : query.properties)
    if (p.names.size() != 1 || !system_property_type(p.names[0]))
      refuse(WBEM_E_INVALID_QUERY, p.position, p.text(), "a schema query selects only system properties");
  // A fixed __CLASS needs a single definition instead of a walk over them all. A name the schema
  // does not know gives an empty result, not an error.
  if (const Value* cls = exact_class(plan.filter.get())) {
    ClassInfo info;
    HRESULT hr = schema.find_class(cls->as_string(), info);
    if (hr == WBEM_E_NOT_FOUND) {
      plan.access = Plan::Access::Nothing;
      return;
    }
    if (FAILED(hr)) refuse(hr, query.class_position, cls->as_string(), "could not read class " + to_utf8(cls->as_string()));
    plan.class_name = info.name;
    plan.access = Plan::Access::KeyLookup;
  }
}

void plan_data_query(const Query& query, Schema& schema, Plan& plan) {
  ClassInfo cls;
  HRESULT hr = schema.find_class(query.class_name, cls);
  if (hr == WBEM_E_NOT_FOUND)
    refuse(WBEM_E_INVALID_CLASS, query.class_position, query.class_name, "unknown class " + to_utf8(query.class_name));
  if (FAILED(hr)) refuse(hr, query.class_position, query.class_name, "could not read class " + to_utf8(query.class_name));
  if (query.within)
    refuse(WBEM_E_INVALID_QUERY, query.class_position, query.class_name, "WITHIN belongs to event queries");
  plan.class_name = cls.name;
  for (const auto& p : query.properties) {
    if (p.names.size() != 1) refuse(WBEM_E_INVALID_QUERY, p.position, p.text(), "select a property, not a path");
    if (system_property_type(p.names[0])) {
      // System names keep the spelling of the query, while the class's own properties below take
      // the schema's.
      plan.selected.push_back(p.names[0]);
      continue;
    }
    const PropertyInfo* info = cls.find(p.names[0]);
    if (!info) refuse_missing(cls.name, p.position, p.names[0]);
    plan.selected.push_back(info->name);
  }
  if (query.where) plan.filter = Binder(cls, schema).bind(*query.where);

  const ClassInfo* target = &cls;
  // Declared outside the if because target may point to it until choose_key_lookup() is done.
  ClassInfo narrowed;
  if (const Value* exact = exact_class(plan.filter.get())) {
    HRESULT hr2 = schema.find_class(exact->as_string(), narrowed);
    // No instance of the FROM class can have a __CLASS that is unknown or lies outside its
    // subtree, so the result is empty. This differs from an unknown class in FROM, which is an
    // error.
    if (hr2 == WBEM_E_NOT_FOUND || (SUCCEEDED(hr2) && !narrowed.derives_from(cls.name))) {
      plan.access = Plan::Access::Nothing;
      return;
    }
    if (FAILED(hr2)) refuse(hr2, query.class_position, exact->as_string(), "could not read class " + to_utf8(exact->as_string()));
    plan.class_name = narrowed.name;
    // Instances of subclasses would fail the __CLASS test, so a scan need not visit them.
    plan.deep = false;
    target = &narrowed;
  }
  choose_key_lookup(*target, plan);
}

}  // namespace

// Gives only the binding step, without choosing an access, for a condition that is evaluated
// against objects of a known class.
QueryResult<ExprPtr> bind_condition(const Expr& condition, const ClassInfo& cls, Schema& schema) {
  try {
    return Binder(cls, schema).bind(condition);
  } catch (Refusal& r) {
    return std::move(r.error);
  } catch (const std::bad_alloc&) {
    return QueryError{WBEM_E_OUT_OF_MEMORY, 0, {}, "out of memory while planning the query"};
  }
}

QueryResult<Plan> plan_query(const Query& query, Schema& schema) {
  try {
    Plan plan;
    if (query.is_meta_class())
      plan_schema_query(query, schema, plan);
    else
      plan_data_query(query, schema, plan);
    return plan;
  } catch (Refusal& r) {
    return std::move(r.error);
  } catch (const std::bad_alloc&) {
    return QueryError{WBEM_E_OUT_OF_MEMORY, 0, {}, "out of memory while planning the query"};
  }
}

// Access::Nothing is tested first because it applies to both targets. Two key sets on Id come out
// as 'lookup C (Id=1) (Id=2)', and the keys within one set are joined by commas.
std::string Plan::describe() const {
  if (access == Access::Nothing) return "nothing";
  if (target == Target::Classes) return class_name.empty() ? "classes" : "class " + to_utf8(class_name);
  if (access == Access::Scan) return "scan " + to_utf8(class_name) + (deep ? " deep" : " shallow");
  std::string out = "lookup " + to_utf8(class_name);
  for (const auto& kv : lookups) {
    out += " (";
    for (size_t i = 0; i < kv.size(); ++i) {
      if (i) out += ",";
      out += to_utf8(kv[i].first) + "=" + kv[i].second.to_query_text();
    }
    out += ")";
  }
  return out;
}

}  // namespace wbem::wql
