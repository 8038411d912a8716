// libFuzzer target for the WQL front end: any bytes, read as UTF-8 or as UTF-16, go through
// the parser; a query that parses is also planned against a small schema and evaluated against
// one object, so the later stages meet every tree the parser can build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wbem/wql/evaluator.h"
#include "wbem/wql/event_query.h"
#include "wbem/wql/parser.h"
#include "wbem/wql/planner.h"
#include "wbem/wql/status.h"

namespace {

using namespace wbem::wql;

// Serves as both the schema in which the planner looks up classes and the object a filter is
// evaluated against. A property added in the constructor needs a matching value in get(), or it
// reads as null.
class OneClass : public Schema, public ValueSource {
 public:
  OneClass() {
    mClass.name = u"F";
    auto add = [&](const char16_t* n, PropType t, bool key = false, bool array = false) {
      mClass.properties.push_back({n, PropertyType{t, array}, key});
    };
    add(u"K", PropType::String, true);
    add(u"U", PropType::Unsigned);
    add(u"S", PropType::Signed);
    add(u"R", PropType::Real);
    add(u"B", PropType::Boolean);
    add(u"D", PropType::DateTime);
    add(u"C", PropType::Char16);
    add(u"A", PropType::String, false, true);
    add(u"O", PropType::Object);
    mEvent.name = u"__InstanceModificationEvent";
    mEvent.derivation = {u"__InstanceOperationEvent", u"__Event"};
    mEvent.properties = {{u"TargetInstance", PropertyType{PropType::Object, false}, false},
                         {u"PreviousInstance", PropertyType{PropType::Object, false}, false}};
  }
  HRESULT find_class(std::u16string_view name, ClassInfo& out) override {
    if (iequals(name, mClass.name)) out = mClass;
    else if (iequals(name, mEvent.name)) out = mEvent;
    else return WBEM_E_NOT_FOUND;
    return S_OK;
  }
  // Keeps two answers apart: a declared property without a case of its own, such as D or C, is
  // null, while a name the class does not have gives nullopt.
  std::optional<Value> get(std::u16string_view name) const override {
    if (iequals(name, u"K")) return Value::string(u"key");
    if (iequals(name, u"U")) return Value::unsigned_integer(7);
    if (iequals(name, u"S")) return Value::integer(-7);
    if (iequals(name, u"R")) return Value::real(0.5);
    if (iequals(name, u"B")) return Value::boolean(true);
    if (iequals(name, u"A")) return Value::array({Value::string(u"x")});
    if (iequals(name, u"O") || iequals(name, u"TargetInstance")) return Value::object(mSelf);
    if (iequals(name, u"__CLASS")) return Value::string(u"F");
    return mClass.find(name) ? std::optional<Value>(Value::null()) : std::nullopt;
  }
  bool is_a(std::u16string_view cls) const override { return iequals(cls, u"F"); }

  std::shared_ptr<const ValueSource> mSelf;  // the object embeds a (non-owning) twin of itself

 private:
  ClassInfo mClass, mEvent;
};

// The embedded object. It offers no object property itself, so nesting ends after one step, and
// its U is 8 where the outer U is 7.
struct Twin : ValueSource {
  std::optional<Value> get(std::u16string_view name) const override {
    if (iequals(name, u"U")) return Value::unsigned_integer(8);
    return std::nullopt;
  }
  bool is_a(std::u16string_view cls) const override { return iequals(cls, u"F"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::u16string text;
  // The low bit of the first byte picks the encoding and the query starts at the second byte. In
  // UTF-16 a last unpaired byte is dropped.
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
  } else {
    text = from_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  auto r = parse(text);
  if (!r.ok()) {
    // A refused query must carry a real error whose position lies in the text; a position equal to
    // the size is the end of the text and is allowed.
    if (r.error().ok() || r.error().position > text.size()) std::abort();
    (void)r.error().describe();
    return 0;
  }
  if (!(*r == *r)) std::abort();
  (void)dump(*r);
  // A copied condition must print the same text as the tree it was copied from.
  if (r->where && dump(*clone(*r->where)) != dump(*r->where)) std::abort();

  OneClass schema;
  // Set before any evaluation, because get() hands this pointer out for O and TargetInstance.
  schema.mSelf = std::make_shared<Twin>();
  if (auto plan = plan_query(*r, schema); plan.ok()) {
    (void)plan->describe();
    if (plan->filter) (void)evaluate(*plan->filter, schema);
  } else if (plan.error().position > text.size()) {
    std::abort();
  }
  // Works from the text rather than the parsed tree, and runs whether or not planning succeeded.
  if (auto eq = analyze_event_query(text, schema); eq.ok() && eq->filter) (void)evaluate(*eq->filter, schema);
  return 0;
}
