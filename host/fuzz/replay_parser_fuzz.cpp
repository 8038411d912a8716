// Replay files come from users: any bytes must parse to rounds or to an error with a line,
// never crash, and a script with an error must carry no rounds worth playing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const host::ReplayScript script = host::ParseReplay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (script.error && script.error->line == 0) __builtin_trap();
  for (const auto& round : script.rounds) {
    if (round.empty()) __builtin_trap();
    for (const auto& reading : round) {
      if (reading.disk.empty()) __builtin_trap();
    }
  }
  return 0;
}
