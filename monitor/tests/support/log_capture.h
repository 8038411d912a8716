// The diagnostic log as the monitor's tests see it: configured through the registry of the
// test's machine root, and read back from its file as (level, function, message) entries.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace monitortest {

struct LogEntry {
  std::u16string level;     // "Verbose", "Information", "Warning", ...
  std::u16string function;  // "CEventConsumerSink::IndicateToConsumer"
  std::u16string message;
  bool operator==(const LogEntry&) const = default;
};

// Sets LogLevel under HKLM\Software\Quexal\WBEM and (re)configures g_Log as the module does.
void ConfigureLog(DWORD level);

// The entries in the log file whose function is `function`, in file order.
std::vector<LogEntry> LogEntriesOf(const std::u16string& function);

std::string Utf8(const std::u16string& text);

}  // namespace monitortest
