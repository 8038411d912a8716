// NTEventLogEventConsumer: SourceName, EventID, EventType, Category and the expanded
// InsertionStringTemplates become one system log entry per event.
#include "wbem/consumers/event_log_consumer.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

class JournalOrSyslog final : public SystemLog {
 public:
  // Turns the entry into NAME=value strings, the three fixed fields first and the entry's own
  // fields after them.
  Status write(const SystemLogEntry& e) override {
    std::vector<std::string> lines = {"MESSAGE=" + e.message, "PRIORITY=" + std::to_string(e.priority),
                                      "SYSLOG_IDENTIFIER=" + e.identifier};
    for (const auto& [name, value] : e.fields) lines.push_back(name + "=" + value);
    // The iovecs point into the strings of lines, so lines must be complete before this loop: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<iovec> iov;
    for (auto& l : lines) iov.push_back({l.data(), l.size()});
    const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (rc == 0) return Ok();
    // No journal on this machine (no socket to send to): syslog has the entry instead.
    std::string text = e.message;
    // Only the EVENT_ fields are appended, because the insertion strings already make up the
    // message: "disk full" becomes "disk full EVENT_ID=7 EVENT_CATEGORY=0".
    for (const auto& [name, value] : e.fields)
      if (name.rfind("EVENT_", 0) == 0) text += " " + name + "=" + value;
    std::lock_guard lock(mMutex);  // openlog's identifier is the process's
    // openlog keeps the identifier's pointer rather than a copy, so e must stay alive until
    // closelog.
    openlog(e.identifier.c_str(), LOG_PID, LOG_USER);
    // The "%s" matters: event values may contain percent signs, which syslog would otherwise read
    // as format directives.
    syslog(e.priority, "%s", text.c_str());
    closelog();
    return Ok();
  }

 private:
  std::mutex mMutex;
};

// Holds the log by reference, so the log must outlive the consumer.
class EventLogConsumer final : public StandardConsumer {
 public:
  EventLogConsumer(SystemLogEntry base, std::vector<StringTemplate> strings, SystemLog& log)
      : mBase(std::move(base)), mStrings(std::move(strings)), mLog(log) {}

  Status deliver(const Object& event) override {
    // Works on a copy, so mBase keeps its empty message and its two EVENT_ fields for the next
    // event.
    SystemLogEntry entry = mBase;
    for (size_t i = 0; i < mStrings.size(); ++i) {
      const std::string text = ToUtf8(mStrings[i].expand(event));
      // Templates expanding to "disk" and "full" give the message "disk full" and the fields
      // INSERTION_STRING_1=disk and INSERTION_STRING_2=full. An empty expansion still adds its
      // blank and its field, so the numbers stay tied to the template positions.
      if (i) entry.message += ' ';
      entry.message += text;
      entry.fields.emplace_back("INSERTION_STRING_" + std::to_string(i + 1), text);
    }
    return mLog.write(entry);
  }

 private:
  SystemLogEntry mBase;
  std::vector<StringTemplate> mStrings;
  SystemLog& mLog;
};

}  // namespace

int PriorityOfEventType(uint64_t eventType) {
  switch (eventType) {
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

SystemLog& MachineSystemLog() {
  static JournalOrSyslog log;
  return log;
}

Result<std::unique_ptr<StandardConsumer>> MakeEventLogConsumerFor(const Object& instance, SystemLog& log) {
  SystemLogEntry base;
  base.identifier = ToUtf8(StringProperty(instance, u"SourceName"));
  if (base.identifier.empty()) return MakeError(WBEM_E_ILLEGAL_NULL, "SourceName: a system log consumer needs a source name");
  // A missing EventType counts as 1 and so logs as an error, while an explicit 0 falls to the
  // information level.
  base.priority = PriorityOfEventType(UnsignedProperty(instance, u"EventType", 1));
  base.fields.emplace_back("EVENT_ID", std::to_string(UnsignedProperty(instance, u"EventID")));
  base.fields.emplace_back("EVENT_CATEGORY", std::to_string(UnsignedProperty(instance, u"Category")));
  std::vector<std::u16string> texts = StringArrayProperty(instance, u"InsertionStringTemplates");
  const uint64_t count = UnsignedProperty(instance, u"NumberOfInsertionStrings", texts.size());
  // With three templates and a count of 2 the third is dropped before parsing, so a mistake in it
  // is not reported. A count above the number of templates changes nothing.
  if (count && count < texts.size()) texts.resize(count);  // 0 or NULL: all of them
  std::vector<StringTemplate> strings;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto t = StringTemplate::Parse(texts[i]);
    if (!t.ok()) {
      return MakeError(WBEM_E_INVALID_PARAMETER,
                  DescribeTemplateError(u"InsertionStringTemplates[" + FromUtf8(std::to_string(i)) + u"]", t.error()));
    }
    strings.push_back(std::move(*t));
  }
  return std::unique_ptr<StandardConsumer>(new EventLogConsumer(std::move(base), std::move(strings), log));
}

Result<std::unique_ptr<StandardConsumer>> MakeEventLogConsumer(const Object& instance, Diagnostics) {
  return MakeEventLogConsumerFor(instance, MachineSystemLog());
}

}  // namespace wbem::consumers
