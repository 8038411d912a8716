// Classes of one namespace for the event tests: the __Event tree, a disk class polled for
// changes and an indication class, with helpers that make instances and analyse queries.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "wbem/events/event_objects.h"
#include "wbem/object/object.h"
#include "wbem/wql/event_query.h"

namespace wbem::events::testing {

class EventClasses {
 public:
  // __Event (TIME_CREATED uint64) > __InstanceOperationEvent (TargetInstance object) >
  // creation, deletion, modification (+ PreviousInstance); __Event > __ExtrinsicEvent > QX_Alert
  // (Severity uint16, Text string) > QX_DiskAlert (Disk string); QX_Disk (Name key,
  // PercentFreeSpace uint32, Size uint64, Label string); __EventConsumer; QX_TestConsumer (Name key).
  EventClasses();

  ClassPtr find(std::u16string_view name) const;  // null when unknown
  ClassPtr get(std::u16string_view name) const;   // must exist
  ClassLookup lookup() const;

  ObjectPtr disk(std::u16string_view name, uint32_t percentFree, std::u16string_view label = u"") const;
  ObjectPtr alert(uint16_t severity, std::u16string_view text, std::u16string_view cls = u"QX_Alert") const;
  ObjectPtr modification(ObjectPtr previous, ObjectPtr current) const;
  // Analysed against these classes; fails the test on an error.
  std::shared_ptr<const wql::EventQuery> query(std::u16string_view text) const;

 private:
  void add(ClassDecl decl);
  std::map<std::u16string, ClassPtr, std::less<>> mClasses;  // folded names
};

}  // namespace wbem::events::testing
