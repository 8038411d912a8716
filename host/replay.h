// Replay files: recorded disk readings that stand in for the real disks, so the whole chain
// can be exercised deterministically.
//
//   # comment
//   C:\ 50          one reading: disk name, then percent free, 0..100 (the last blank-separated field)
//   /srv/data 15
//   --              ends a polling round
//
// Names may hold blanks, backslashes and quotes; they are trimmed of surrounding blanks. Bytes
// that are not UTF-8 are written as DiskNameOfText does (disks.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ReplayReading {
  std::string disk;
  uint32_t percentFree = 0;
  bool operator==(const ReplayReading&) const = default;
};

using ReplayRound = std::vector<ReplayReading>;

struct ReplayError {
  size_t line = 0;  // 1-based
  std::string message;
};

struct ReplayScript {
  std::vector<ReplayRound> rounds;  // empty rounds are dropped
  std::optional<ReplayError> error;  // set: the script must not be played at all
};

ReplayScript ParseReplay(std::string_view text);

// Reads and parses a file; an unreadable file is reported as an error on line 0.
ReplayScript LoadReplayFile(const std::string& path);

}  // namespace host
