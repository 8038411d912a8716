// The intrinsic instance events the service makes itself: __InstanceCreationEvent,
// __InstanceDeletionEvent and __InstanceModificationEvent with TargetInstance (and, for a
// modification, PreviousInstance) embedded, and TIME_CREATED in FILETIME units.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "wbem/object/object.h"

namespace wbem::events {

enum class InstanceChange { Creation, Deletion, Modification };

// Finds a class of the event's namespace; null when there is none.
using ClassLookup = std::function<ClassPtr(std::u16string_view name)>;

std::u16string_view EventClassName(InstanceChange change);

// 100-ns intervals since 1601-01-01 UTC, the unit of TIME_CREATED.
uint64_t FileTimeOf(std::chrono::system_clock::time_point t);

// An instance of `eventClass` (the class EventClassName(change) names) for one change.
// `target` is the instance after the change (before it, for a deletion); `previous` only for
// a modification. WBEM_E_NOT_FOUND when there is no event class (null).
Result<ObjectPtr> MakeInstanceEvent(ClassPtr eventClass, InstanceChange change, ObjectPtr target, ObjectPtr previous,
                                    uint64_t timeCreated);

}  // namespace wbem::events
