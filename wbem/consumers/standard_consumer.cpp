/*
 * Maps a logical consumer instance to the builder for its class and guards the storing and
 * deleting of subscription objects. A write passes the owner check first and is then tried out by
 * building the consumer, so storing and running apply the same rules. The property readers at the
 * end give the builders a default instead of an error when a value is missing or has another type.
 */
#include "wbem/consumers/standard_consumer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <machine.h>

#include "wbem/object/class_def.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

struct Kind {
  std::u16string_view cls;
  Result<std::unique_ptr<StandardConsumer>> (*make)(const Object&, Diagnostics);
};

// KindOf takes the first entry that matches, so a class derived from another one listed here would
// have to stand before it.
constexpr Kind kKinds[] = {
    {u"LogFileEventConsumer", MakeLogFileConsumer},
    {u"CommandLineEventConsumer", MakeCommandLineConsumer},
    {u"NTEventLogEventConsumer", MakeEventLogConsumer},
    {u"SMTPEventConsumer", MakeSmtpConsumer},
    {u"QX_AlertmanagerEventConsumer", MakeAlertmanagerConsumer},
};

const Kind* KindOf(const ClassDef& cls) {
  for (const Kind& k : kKinds)
    if (cls.derives_from(k.cls)) return &k;
  return nullptr;
}

// Wider than the table above: consumer classes without a builder and the bindings need the owner
// as well.
bool IsSubscriptionClass(const ClassDef& cls) {
  return cls.derives_from(u"__EventConsumer") || cls.derives_from(u"__FilterToConsumerBinding");
}

}  // namespace

bool IsStandardConsumerClass(const ClassDef& cls) { return KindOf(cls) != nullptr; }

Result<std::unique_ptr<StandardConsumer>> MakeStandardConsumer(const Object& instance, Diagnostics log) {
  const Kind* kind = KindOf(instance.cls());
  if (!kind) return MakeError(WBEM_E_INVALID_CLASS, ToUtf8(instance.class_name()) + " is no standard consumer class");
  return kind->make(instance, std::move(log));
}

bool CallerOwnsMachine() {
  struct stat st {};
  // If the root cannot be examined the answer is no, so writes and deletes are refused.
  if (stat(platform::MachineRoot().c_str(), &st) != 0) return false;
  return st.st_uid == geteuid();
}

Status CheckSubscriptionWrite(const Object& instance) {
  if (!IsSubscriptionClass(instance.cls())) return Ok();
  if (!CallerOwnsMachine())
    return MakeError(WBEM_E_ACCESS_DENIED, "only the machine's owner may store " + ToUtf8(instance.class_name()) +
                                          " instances: a consumer runs as the service");
  if (!IsStandardConsumerClass(instance.cls())) return Ok();
  // Built only for its checks and then discarded. The log passed is an empty function, which
  // throws when called, so a builder must not write to it unchecked.
  auto made = MakeStandardConsumer(instance, nullptr);
  if (!made.ok()) return made.error();
  return Ok();
}

Status CheckSubscriptionDelete(const ClassDef& cls) {
  if (!IsSubscriptionClass(cls) || CallerOwnsMachine()) return Ok();
  return MakeError(WBEM_E_ACCESS_DENIED, "only the machine's owner may delete " + ToUtf8(cls.name()) + " instances");
}

std::u16string StringProperty(const Object& o, std::u16string_view name) {
  const Value* v = o.find_value(name);
  return v && v->as_string() ? *v->as_string() : std::u16string();
}

uint64_t UnsignedProperty(const Object& o, std::u16string_view name, uint64_t fallback) {
  const Value* v = o.find_value(name);
  if (v && v->as_unsigned()) return *v->as_unsigned();
  // A signed value counts if it is not negative; -1 gives the fallback rather than a huge number.
  if (v && v->as_signed() && *v->as_signed() >= 0) return static_cast<uint64_t>(*v->as_signed());
  return fallback;
}

bool BoolProperty(const Object& o, std::u16string_view name) {
  const Value* v = o.find_value(name);
  return v && v->as_bool() && *v->as_bool();
}

std::vector<std::u16string> StringArrayProperty(const Object& o, std::u16string_view name) {
  std::vector<std::u16string> out;
  const Value* v = o.find_value(name);
  if (!v || !v->as_array()) return out;
  // An item that is not a string becomes an empty one instead of being left out, so the positions
  // still match the stored array.
  for (const Value& item : *v->as_array()) out.push_back(item.as_string() ? *item.as_string() : std::u16string());
  return out;
}

}  // namespace wbem::consumers
