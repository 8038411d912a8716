// Whether the module's diagnostic log can be written. The module turns its log off when neither
// the configured nor the default file can be opened (the name taken by a folder, an immutable
// file), and then cannot say so itself; the host says it instead.
#pragma once

#include <string>

namespace host {

// The file status shows for the log: in "LogFolder" as the module reads it, else in the
// default folder.
std::string DiagnosticLogFile();

// "logging is off: <file> cannot be written (error N)", or empty while the log can be written.
std::string DiagnosticLogOffReason();

}  // namespace host
