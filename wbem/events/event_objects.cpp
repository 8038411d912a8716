// TIME_CREATED is the creation time in FILETIME units (100 ns since 1601-01-01 UTC), as WMI
// stamps the events it makes itself.
#include "wbem/events/event_objects.h"

#include "wbem/object/names.h"

namespace wbem::events {

// Turns one instance change into an event object: the kind of change gives the class name the
// caller looks up, and that class comes back to MakeInstanceEvent with the instances and a time
// stamp from FileTimeOf.
std::u16string_view EventClassName(InstanceChange change) {
  switch (change) {
    case InstanceChange::Creation: return u"__InstanceCreationEvent";
    case InstanceChange::Deletion: return u"__InstanceDeletionEvent";
    case InstanceChange::Modification: return u"__InstanceModificationEvent";
  }
  // Reached only by a value outside the three enumerators.
  return u"__InstanceOperationEvent";
}

uint64_t FileTimeOf(std::chrono::system_clock::time_point t) {
  // 11644473600 s lie between 1601-01-01 and the Unix epoch.
  constexpr int64_t kEpochDifference = 11644473600LL * 10000000LL;
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch());
  // The Unix epoch itself gives 116444736000000000; one second later gives 116444736010000000.
  return static_cast<uint64_t>(ticks.count() + kEpochDifference);
}

Result<ObjectPtr> MakeInstanceEvent(ClassPtr eventClass, InstanceChange change, ObjectPtr target, ObjectPtr previous,
                                    uint64_t timeCreated) {
  if (!eventClass) return MakeError(WBEM_E_NOT_FOUND, "the namespace has no class " + ToUtf8(EventClassName(change)));
  Object event = Object::MakeInstance(std::move(eventClass));
  WBEM_RETURN_IF_ERROR(event.put(u"TargetInstance", Value::Embedded(std::move(target))));
  // `previous` is ignored for the other two kinds. A put that fails returns its error at once, so
  // a half-filled event is never shared.
  if (change == InstanceChange::Modification)
    WBEM_RETURN_IF_ERROR(event.put(u"PreviousInstance", Value::Embedded(std::move(previous))));
  WBEM_RETURN_IF_ERROR(event.put(u"TIME_CREATED", Value::Unsigned(timeCreated)));
  return Share(std::move(event));
}

}  // namespace wbem::events
