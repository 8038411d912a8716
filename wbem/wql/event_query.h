// Event query analysis: which event class a notification query asks for, whether it is an
// intrinsic instance event (creation, deletion, modification) and of which target class
// (TargetInstance ISA 'Class'), how often to poll (WITHIN), and its condition bound to the
// event class so it can be evaluated against each event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wbem/wql/ast.h"
#include "wbem/wql/error.h"
#include "wbem/wql/source.h"

namespace wbem::wql {

struct EventQuery {
  enum class Kind {
    Creation,      // __InstanceCreationEvent
    Deletion,      // __InstanceDeletionEvent
    Modification,  // __InstanceModificationEvent
    AnyOperation,  // __InstanceOperationEvent: all three
    Extrinsic,     // __ExtrinsicEvent and its subclasses (indications)
    Other,         // other intrinsic events (__ClassOperationEvent, __TimerEvent ...)
  };
  Kind kind = Kind::Other;
  std::u16string text;            // the query as given
  std::u16string event_class;     // schema spelling
  std::u16string target_class;    // instance events: the ISA class; empty otherwise
  std::optional<double> within;   // seconds
  ExprPtr filter;                 // bound condition; null = every event of the class

  bool is_instance_event() const { return kind <= Kind::AnyOperation; }
  // Whether an event of class `cls` (schema spelling) can satisfy this query's FROM.
  bool wants_event_class(const ClassInfo& cls) const { return cls.derives_from(event_class); }
};

// Parses and analyses an event query. Errors: the parser's; WBEM_E_INVALID_CLASS (unknown event
// or target class); WBEM_E_NOT_EVENT_CLASS (FROM names a class not derived from __Event);
// WBEM_E_INVALID_QUERY (an instance event query without TargetInstance ISA 'Class' at the top
// level, unknown properties, mistyped literals).
QueryResult<EventQuery> analyze_event_query(std::u16string_view text, Schema& schema);

}  // namespace wbem::wql
