// The in-memory namespace behind the WQL tests.
#include "wql_fixture.h"

#include "wbem/wql/parser.h"
#include "wbem/wql/status.h"

namespace wbem::wql::testing {
namespace {

PropertyType t(PropType type, bool array = false) { return PropertyType{type, array}; }

}  // namespace

FakeObject::FakeObject(const ClassInfo& cls, std::map<std::u16string, Value, ILess> values, bool isClass)
    : mClass(cls), mValues(std::move(values)), mIsClass(isClass) {}

// Tells two kinds of absence apart: nullopt means the class has no such property, a null Value
// means the property is declared but unset. Label on disk E: gives null, while Rpm on C: gives
// nullopt, as QX_Disk does not declare it.
std::optional<Value> FakeObject::get(std::u16string_view name) const {
  if (iequals(name, u"__CLASS")) return Value::string(mClass.name);
  // The derivation runs from the nearest ancestor to the root, so its front is the direct parent.
  if (iequals(name, u"__SUPERCLASS"))
    return mClass.derivation.empty() ? Value::null() : Value::string(mClass.derivation.front());
  if (iequals(name, u"__GENUS")) return Value::integer(mIsClass ? 1 : 2);
  if (iequals(name, u"__DERIVATION")) {
    std::vector<Value> items;
    for (const auto& d : mClass.derivation) items.push_back(Value::string(d));
    return Value::array(std::move(items));
  }
  // A class row answers only the system names above; its declared properties have no values to
  // give.
  if (mIsClass) return std::nullopt;
  const PropertyInfo* p = mClass.find(name);
  if (!p) return std::nullopt;
  // Searched under the declared name, which find() has already matched to the caller's spelling.
  auto it = mValues.find(p->name);
  return it == mValues.end() ? Value::null() : it->second;
}

bool FakeObject::is_a(std::u16string_view cls) const { return mClass.derives_from(cls); }

// Joins the key values in the order keys() gives them, whatever the query selected, so tests can
// name rows briefly.
std::u16string FakeObject::label() const {
  if (mIsClass) return mClass.name;
  auto keys = mClass.keys();
  std::u16string out;
  for (const auto* k : keys) {
    if (!out.empty()) out += u",";
    auto v = get(k->name);
    // String keys appear without quotes and other types as query text; a key that get() does not
    // know becomes "?".
    out += v && v->is_string() ? v->as_string() : from_utf8(v ? v->to_query_text() : "?");
  }
  return out;
}

// Each class lists its inherited properties and its whole derivation itself, since nothing here
// merges them from a parent.
FakeNamespace::FakeNamespace() {
  add_class({u"QX_Disk",
             {},
             {{u"Name", t(PropType::String), true},
              {u"Size", t(PropType::Unsigned)},
              {u"Free", t(PropType::Unsigned)},
              {u"Label", t(PropType::String)},
              {u"Ready", t(PropType::Boolean)},
              {u"Ratio", t(PropType::Real)},
              {u"Tags", t(PropType::String, true)}}});
  // Starts from a copy of QX_Disk, so the key and the other properties carry over before Rpm is
  // added.
  ClassInfo fast = cls(u"QX_Disk");
  fast.name = u"QX_FastDisk";
  fast.derivation = {u"QX_Disk"};
  fast.properties.push_back({u"Rpm", t(PropType::Unsigned)});
  add_class(fast);
  add_class({u"QX_Pair", {}, {{u"A", t(PropType::String), true}, {u"B", t(PropType::Signed), true}}});
  add_class({u"__Event", {}, {{u"TIME_CREATED", t(PropType::Unsigned)}}});
  add_class({u"__InstanceOperationEvent",
             {u"__Event"},
             {{u"TIME_CREATED", t(PropType::Unsigned)}, {u"TargetInstance", t(PropType::Object)}}});
  for (auto name : {u"__InstanceCreationEvent", u"__InstanceDeletionEvent"})
    add_class({name,
               {u"__InstanceOperationEvent", u"__Event"},
               {{u"TIME_CREATED", t(PropType::Unsigned)}, {u"TargetInstance", t(PropType::Object)}}});
  add_class({u"__InstanceModificationEvent",
             {u"__InstanceOperationEvent", u"__Event"},
             {{u"TIME_CREATED", t(PropType::Unsigned)},
              {u"TargetInstance", t(PropType::Object)},
              {u"PreviousInstance", t(PropType::Object)}}});
  add_class({u"__ExtrinsicEvent", {u"__Event"}, {{u"TIME_CREATED", t(PropType::Unsigned)}}});
  add_class({u"QX_Alert",
             {u"__ExtrinsicEvent", u"__Event"},
             {{u"TIME_CREATED", t(PropType::Unsigned)}, {u"Severity", t(PropType::Unsigned)}, {u"Text", t(PropType::String)}}});

  add_instance(u"QX_Disk", {{u"Name", Value::string(u"C:")},
                            {u"Size", Value::unsigned_integer(10000000000ull)},
                            {u"Free", Value::unsigned_integer(30)},
                            {u"Label", Value::string(u"System")},
                            {u"Ready", Value::boolean(true)},
                            {u"Ratio", Value::real(0.3)},
                            {u"Tags", Value::array({Value::string(u"os")})}});
  add_instance(u"QX_FastDisk", {{u"Name", Value::string(u"D:")},
                                {u"Size", Value::unsigned_integer(500)},
                                {u"Free", Value::unsigned_integer(90)},
                                {u"Label", Value::string(u"Data")},
                                {u"Ready", Value::boolean(false)},
                                {u"Ratio", Value::real(0.9)},
                                {u"Rpm", Value::unsigned_integer(7200)}});
  // Size and Free hold the largest 64-bit and 32-bit unsigned values, to exercise comparisons at
  // the limits; Label, Ratio and Tags are unset and read as null.
  add_instance(u"QX_FastDisk", {{u"Name", Value::string(u"E:")},
                                {u"Size", Value::unsigned_integer(18446744073709551615ull)},
                                {u"Free", Value::unsigned_integer(4294967295u)},
                                {u"Ready", Value::boolean(true)},
                                {u"Rpm", Value::unsigned_integer(15000)}});
  add_instance(u"QX_Pair", {{u"A", Value::string(u"x")}, {u"B", Value::integer(1)}});
  add_instance(u"QX_Pair", {{u"A", Value::string(u"x")}, {u"B", Value::integer(2)}});
  add_instance(u"QX_Pair", {{u"A", Value::string(u"y")}, {u"B", Value::integer(-1)}});
}

// A class whose name is already present replaces the old one. Existing instances keep the
// definition they were made with, because FakeObject stores its own copy.
void FakeNamespace::add_class(ClassInfo c) {
  std::u16string name = c.name;
  mClasses[name] = std::move(c);
}

// The class must have been added: there is no check for an unknown name. Use find_class where the
// name may be missing.
const ClassInfo& FakeNamespace::cls(std::u16string_view name) const { return mClasses.find(name)->second; }

// The object is not stored in the namespace, so scans and lookups do not see it until add_instance
// puts one there.
std::shared_ptr<FakeObject> FakeNamespace::make_instance(std::u16string_view c,
                                                         std::map<std::u16string, Value, ILess> values) const {
  return std::make_shared<FakeObject>(cls(c), std::move(values));
}

// The result shares ownership with the namespace: it is the same object that scans hand out.
std::shared_ptr<FakeObject> FakeNamespace::add_instance(std::u16string_view c, std::map<std::u16string, Value, ILess> values) {
  mInstances.push_back(make_instance(c, std::move(values)));
  return mInstances.back();
}

HRESULT FakeNamespace::find_class(std::u16string_view name, ClassInfo& out) {
  auto it = mClasses.find(name);
  if (it == mClasses.end()) return WBEM_E_NOT_FOUND;
  out = it->second;
  return S_OK;
}

// Visits instances in the order they were added until the callback returns false. A shallow scan
// wants the exact class: for QX_Disk it yields C: but not D: or E:, which are QX_FastDisk. Finding
// nothing is still S_OK.
HRESULT FakeNamespace::scan_instances(std::u16string_view c, bool deep, const RowCallback& each) {
  // Counts calls, not rows, so a test can tell whether a query was answered by scanning or by key.
  ++scans;
  for (const auto& i : mInstances) {
    bool match = deep ? i->class_info().derives_from(c) : iequals(i->class_info().name, c);
    if (match && !each(*i)) break;
  }
  return S_OK;
}

// Serves the first instance whose values equal all the given keys. For QX_Pair with A = "x" and B
// = 2, (x,1) fails on B and (x,2) is passed on. No match is S_OK without a callback.
HRESULT FakeNamespace::find_instance(std::u16string_view c, const KeyValues& keys, const RowCallback& each) {
  ++lookups;
  for (const auto& i : mInstances) {
    if (!i->class_info().derives_from(c)) continue;
    bool all = true;
    // Each key must name a property the class declares, because the result of get() is
    // dereferenced unchecked.
    for (const auto& [name, value] : keys) all = all && same_value(*i->get(name), value);
    // Nothing follows the first match, so the callback's return value is not needed.
    if (all) {
      each(*i);
      break;
    }
  }
  return S_OK;
}

// Passes each class as a temporary row, in the map's case-insensitive name order. The row lives
// only for the callback, which must copy what it wants to keep.
HRESULT FakeNamespace::scan_classes(const RowCallback& each) {
  ++scans;
  for (const auto& [name, c] : mClasses)
    if (!each(FakeObject(c, {}, true))) break;
  return S_OK;
}

// Counts as a lookup even when the class is unknown; that case gives S_OK and no row, unlike
// find_class, which returns WBEM_E_NOT_FOUND.
HRESULT FakeNamespace::find_class_definition(std::u16string_view c, const RowCallback& each) {
  ++lookups;
  auto it = mClasses.find(c);
  if (it != mClasses.end()) each(FakeObject(it->second, {}, true));
  return S_OK;
}

// Stops at the first stage that fails. A parse or plan failure fills code and error and leaves
// plan and rows empty; an execution failure shows in code alone, and rows keeps what arrived
// before it.
RunResult run(FakeNamespace& ns, std::u16string_view query) {
  RunResult result;
  auto parsed = parse(query);
  if (!parsed.ok()) {
    result.code = parsed.code();
    result.error = parsed.error();
    return result;
  }
  auto planned = plan_query(*parsed, ns);
  result.code = planned.code();
  if (!planned.ok()) {
    result.error = planned.error();
    return result;
  }
  const Plan& plan = *planned;
  // Described before execution, so the plan text is there even when execute fails.
  result.plan = plan.describe();
  result.code = execute(plan, ns, [&](const ValueSource& row) {
    // The cast relies on execute passing on the rows it got from the namespace, which are all
    // FakeObjects; a row of another type would break it.
    result.rows.push_back(static_cast<const FakeObject&>(row).label());
    return true;
  });
  return result;
}

}  // namespace wbem::wql::testing
