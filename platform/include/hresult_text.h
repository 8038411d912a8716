// An HRESULT as people read it: "0x80041002", eight upper-case hex digits. Every layer formats
// codes with this one, so the same failure reads the same in a problem report, a log line and
// a command's error.
#pragma once

#include <cstdio>
#include <string>

#include "winnt.h"

namespace platform {

inline std::string HResultHex(HRESULT hr) {
  char text[11];  // "0x" and eight digits
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace platform
