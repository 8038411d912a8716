// The standard event consumers the service runs itself (log file, command line, system log,
// mail, Alertmanager): each is built from its logical consumer instance, checked when that instance is
// stored, and given the events of its bindings one at a time on its own delivery thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "wbem/object/object.h"
#include "wbem/object/result.h"

namespace wbem::consumers {

// Where a consumer writes what it did that a person may want to read (a command's exit
// status and error output); failures are returned, not written here.
using Diagnostics = std::function<void(const std::string& line)>;

class StandardConsumer {
 public:
  virtual ~StandardConsumer() = default;
  // Delivers one event; a failure says what went wrong for the diagnostic log.
  virtual Status deliver(const Object& event) = 0;
  // Called from another thread when the service stops and a delivery is still under way after
  // the drain limit: the delivery ends as soon as it can (a command is killed, a mail given up).
  virtual void cancel() {}
};

// Whether the class is (or derives from) one of the standard consumer classes.
bool IsStandardConsumerClass(const ClassDef& cls);

// Builds the consumer of a logical consumer instance; refuses (with the property and what is
// wrong) an instance it could not run: a broken template, a missing program, a log file in a
// folder that cannot be written, a malformed mail address.
Result<std::unique_ptr<StandardConsumer>> MakeStandardConsumer(const Object& instance, Diagnostics log);

// The checks a permanent subscription object passes before it is stored or deleted in `ns`:
// only the owner of the machine root may write consumers and bindings (a consumer runs
// commands as the service), and a standard consumer must be one that MakeStandardConsumer
// accepts.
Status CheckSubscriptionWrite(const Object& instance);
Status CheckSubscriptionDelete(const ClassDef& cls);

// The caller's account: the process's effective user, the owner of the machine root.
// Tests replace the caller through a seam of their own process (seteuid in a child).
bool CallerOwnsMachine();

// Per-class builders, one file each.
Result<std::unique_ptr<StandardConsumer>> MakeLogFileConsumer(const Object& instance, Diagnostics log);
Result<std::unique_ptr<StandardConsumer>> MakeCommandLineConsumer(const Object& instance, Diagnostics log);
Result<std::unique_ptr<StandardConsumer>> MakeEventLogConsumer(const Object& instance, Diagnostics log);
Result<std::unique_ptr<StandardConsumer>> MakeSmtpConsumer(const Object& instance, Diagnostics log);
Result<std::unique_ptr<StandardConsumer>> MakeAlertmanagerConsumer(const Object& instance, Diagnostics log);

// Property readers shared by the consumers: NULL or missing reads as the default.
std::u16string StringProperty(const Object& o, std::u16string_view name);
uint64_t UnsignedProperty(const Object& o, std::u16string_view name, uint64_t fallback = 0);
bool BoolProperty(const Object& o, std::u16string_view name);
std::vector<std::u16string> StringArrayProperty(const Object& o, std::u16string_view name);

}  // namespace wbem::consumers
