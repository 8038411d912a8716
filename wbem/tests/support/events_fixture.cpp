/*
 * Builds a small class schema in memory and makes instances, events and analysed queries from it.
 * The constructor resolves each declaration against its parent and stores the result under its
 * folded name; the helpers then reach the classes through find, get or the lookup function. A
 * missing class or a rejected value shows up as a failure of the running test.
 */
#include "wbem/tests/support/events_fixture.h"

#include <gtest/gtest.h>

#include "wbem/object/names.h"
#include "wbem/wql/object_row.h"

namespace wbem::events::testing {
namespace {

PropertyDecl prop(std::u16string name, CIMTYPE type, bool key = false) {
  PropertyDecl p;
  p.name = std::move(name);
  p.type = type;
  if (key) p.qualifiers.set(Qualifier{u"key"});
  return p;
}

// `props` holds only what the class adds itself; inherited properties come from the parent when
// add() resolves the declaration.
ClassDecl decl(std::u16string name, std::u16string parent, std::vector<PropertyDecl> props) {
  ClassDecl d;
  d.name = std::move(name);
  d.superclass = std::move(parent);
  d.properties = std::move(props);
  return d;
}

}  // namespace

// Parents stand before their children, because add() looks the superclass up among the classes
// already stored.
EventClasses::EventClasses() {
  add(decl(u"__Event", u"", {prop(u"TIME_CREATED", CIM_UINT64)}));
  add(decl(u"__InstanceOperationEvent", u"__Event", {prop(u"TargetInstance", CIM_OBJECT)}));
  add(decl(u"__InstanceCreationEvent", u"__InstanceOperationEvent", {}));
  add(decl(u"__InstanceDeletionEvent", u"__InstanceOperationEvent", {}));
  add(decl(u"__InstanceModificationEvent", u"__InstanceOperationEvent", {prop(u"PreviousInstance", CIM_OBJECT)}));
  add(decl(u"__ExtrinsicEvent", u"__Event", {}));
  add(decl(u"__EventConsumer", u"", {}));
  add(decl(u"QX_Alert", u"__ExtrinsicEvent", {prop(u"Severity", CIM_UINT16), prop(u"Text", CIM_STRING)}));
  add(decl(u"QX_DiskAlert", u"QX_Alert", {prop(u"Disk", CIM_STRING)}));
  add(decl(u"QX_Disk", u"",
           {prop(u"Name", CIM_STRING, true), prop(u"PercentFreeSpace", CIM_UINT32), prop(u"Size", CIM_UINT64),
            prop(u"Label", CIM_STRING)}));
  add(decl(u"QX_TestConsumer", u"__EventConsumer", {prop(u"Name", CIM_STRING, true)}));
}

void EventClasses::add(ClassDecl d) {
  ClassPtr parent = d.superclass.empty() ? nullptr : get(d.superclass);
  // Taken now because `d` is moved from on the next line.
  std::u16string key = FoldCase(d.name);
  auto resolved = ClassDef::Resolve(std::move(d), parent, u"root\\QXTest", true);
  // A failure here returns from add() alone: the class stays out of the map and the constructor
  // goes on with the next one.
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  mClasses[key] = resolved.value();
}

ClassPtr EventClasses::find(std::u16string_view name) const {
  auto it = mClasses.find(FoldCase(name));
  return it == mClasses.end() ? nullptr : it->second;
}

ClassPtr EventClasses::get(std::u16string_view name) const {
  ClassPtr cls = find(name);
  EXPECT_TRUE(cls) << ToUtf8(name);
  return cls;
}

ClassLookup EventClasses::lookup() const {
  // The returned function holds `this`, so it must not outlive this object.
  return [this](std::u16string_view name) { return find(name); };
}

ObjectPtr EventClasses::disk(std::u16string_view name, uint32_t percentFree, std::u16string_view label) const {
  Object o = Object::MakeInstance(get(u"QX_Disk"));
  EXPECT_TRUE(o.put(u"Name", Value::String(std::u16string(name))).ok());
  EXPECT_TRUE(o.put(u"PercentFreeSpace", Value::Unsigned(percentFree)).ok());
  // With an empty label nothing is put, so Label stays as MakeInstance left it instead of becoming
  // an empty string.
  if (!label.empty()) {
    EXPECT_TRUE(o.put(u"Label", Value::String(std::u16string(label))).ok());
  }
  return Share(std::move(o));
}

ObjectPtr EventClasses::alert(uint16_t severity, std::u16string_view text, std::u16string_view cls) const {
  Object o = Object::MakeInstance(get(cls));
  EXPECT_TRUE(o.put(u"Severity", Value::Unsigned(severity)).ok());
  EXPECT_TRUE(o.put(u"Text", Value::String(std::u16string(text))).ok());
  return Share(std::move(o));
}

ObjectPtr EventClasses::modification(ObjectPtr previous, ObjectPtr current) const {
  // MakeInstanceEvent takes the current object before the previous one, the reverse of this
  // method's parameters.
  auto e = MakeInstanceEvent(lookup()(EventClassName(InstanceChange::Modification)), InstanceChange::Modification,
                             std::move(current), std::move(previous), 1);
  EXPECT_TRUE(e.ok()) << e.error().message;
  return e.ok() ? e.value() : nullptr;
}

std::shared_ptr<const wql::EventQuery> EventClasses::query(std::u16string_view text) const {
  wql::ClassSchema schema(lookup());
  auto q = wql::analyze_event_query(text, schema);
  EXPECT_TRUE(q.ok()) << q.error().describe();
  // After an error the caller gets a default query, not null, so the test can go on to report its
  // failure.
  return std::make_shared<const wql::EventQuery>(q.ok() ? std::move(q).value() : wql::EventQuery{});
}

}  // namespace wbem::events::testing
