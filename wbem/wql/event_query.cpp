/*
 * Turns the text of an event query into an EventQuery. The text is parsed, the FROM class is
 * looked up and must derive from __Event, the selected names are checked, and the condition is
 * bound against the event class to become the filter. The first failing step ends the analysis
 * with its error. Queries on instance operations must also name the class of the watched
 * instances, which is taken from the parsed condition before binding.
 */
#include "wbem/wql/event_query.h"

#include <new>

#include "wbem/wql/parser.h"
#include "wbem/wql/planner.h"
#include "wbem/wql/status.h"

namespace wbem::wql {
namespace {

QueryError refusal(HRESULT code, size_t position, std::u16string token, std::string message) {
  return QueryError{code, position, std::move(token), std::move(message)};
}

// The general __InstanceOperationEvent has to be tested after creation, deletion and modification,
// which derive from it and would otherwise be taken for AnyOperation.
EventQuery::Kind kind_of(const ClassInfo& cls) {
  if (cls.derives_from(u"__InstanceCreationEvent")) return EventQuery::Kind::Creation;
  if (cls.derives_from(u"__InstanceDeletionEvent")) return EventQuery::Kind::Deletion;
  if (cls.derives_from(u"__InstanceModificationEvent")) return EventQuery::Kind::Modification;
  if (cls.derives_from(u"__InstanceOperationEvent")) return EventQuery::Kind::AnyOperation;
  if (cls.derives_from(u"__ExtrinsicEvent")) return EventQuery::Kind::Extrinsic;
  return EventQuery::Kind::Other;
}

// TargetInstance ISA 'X' as the condition or one of its top-level conjuncts.
const IsA* target_isa(const Expr* where) {
  if (!where) return nullptr;
  if (auto isa = std::get_if<IsA>(&where->node))
    return isa->property.names.size() == 1 && iequals(isa->property.names[0], u"TargetInstance") ? isa : nullptr;
  // Descends through AND alone: under OR or NOT the test could fail for an event that still passes
  // the condition, so it wouldn't fix the target class.
  if (auto l = std::get_if<Logical>(&where->node); l && l->op == LogicalOp::And)
    for (const auto& o : l->operands)
      if (auto isa = target_isa(o.get())) return isa;
  return nullptr;
}

QueryResult<EventQuery> analyze(std::u16string_view text, Schema& schema) {
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  const Query& q = *parsed;
  ClassInfo cls;
  HRESULT hr = schema.find_class(q.class_name, cls);
  // A missing class is the query's mistake; other failures keep their own code below, so
  // input_invalid can tell the two apart.
  if (hr == WBEM_E_NOT_FOUND) {
    return refusal(WBEM_E_INVALID_CLASS, q.class_position, q.class_name, "unknown class " + to_utf8(q.class_name));
  }
  if (FAILED(hr)) {
    return refusal(hr, q.class_position, q.class_name, "could not read class " + to_utf8(q.class_name));
  }
  if (!cls.derives_from(u"__Event")) {
    return refusal(WBEM_E_NOT_EVENT_CLASS, q.class_position, q.class_name, to_utf8(cls.name) + " is not an event class");
  }
  EventQuery result;
  result.text = std::u16string(text);
  result.kind = kind_of(cls);
  result.event_class = cls.name;
  result.within = q.within;
  for (const auto& p : q.properties) {
    if (p.names.size() == 1 && system_property_type(p.names[0])) continue;
    // For a path such as TargetInstance.Name this looks up TargetInstance only; the rest of the
    // path isn't checked here.
    if (!cls.find(p.names[0])) {
      return refusal(WBEM_E_INVALID_QUERY, p.position, p.text(),
                      "class " + to_utf8(cls.name) + " has no property " + to_utf8(p.names[0]));
    }
  }
  if (result.is_instance_event()) {
    const IsA* isa = target_isa(q.where.get());
    if (!isa) {
      // Points at the condition, or at the end of the text when there is no WHERE.
      size_t at = q.where ? q.where->position : text.size();
      return refusal(WBEM_E_INVALID_QUERY, at, {},
                      "an instance event query needs WHERE TargetInstance ISA 'Class'");
    }
    ClassInfo target;
    HRESULT thr = schema.find_class(isa->class_name, target);
    if (FAILED(thr)) {
      return refusal(thr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : thr, q.where->position, isa->class_name,
                      "unknown class " + to_utf8(isa->class_name));
    }
    result.target_class = target.name;
  }
  if (q.where) {
    auto bound = bind_condition(*q.where, cls, schema);
    if (!bound.ok()) return bound.error();
    result.filter = std::move(bound).value();
  }
  return result;
}

}  // namespace

QueryResult<EventQuery> analyze_event_query(std::u16string_view text, Schema& schema) {
  try {
    return analyze(text, schema);
  } catch (const std::bad_alloc&) {
    return QueryError{WBEM_E_OUT_OF_MEMORY, 0, {}, "out of memory while analysing the event query"};
  }
}

}  // namespace wbem::wql
