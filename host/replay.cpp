/*
 * Turns replay text into rounds of readings, all or nothing: the first bad line discards the
 * rounds gathered so far and leaves only an error. A file is read whole and goes through the same
 * parser, which trims each line before it is split into name and percent.
 */
#include "host/replay.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "host/disks.h"

namespace host {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// One reading line: "<name> <percent>". Returns the error text, or nothing when it parsed.
std::optional<std::string> ParseReading(std::string_view line, ReplayReading& reading) {
  // Splitting at the last blank lets a name hold blanks: "My Disk 15" gives "My Disk" and "15".
  const size_t split = line.find_last_of(kBlanks);
  if (split == std::string_view::npos)
    return "expected a disk name followed by the percent free, found only '" + std::string(line) + "'";
  const std::string_view name = Trim(line.substr(0, split));
  const std::string_view percent = line.substr(split + 1);
  if (name.empty()) return "the disk name is empty";
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(percent.data(), percent.data() + percent.size(), value);
  if (ec == std::errc::result_out_of_range)
    return "percent free '" + std::string(percent) + "' does not fit in 32 bits";
  // Parsing stops at the first character that is no digit, so "50%" yields 50 but ends short of
  // the text and is refused here.
  if (ec != std::errc() || end != percent.data() + percent.size())
    return "percent free '" + std::string(percent) + "' is not an unsigned integer";
  if (value > 100) return "percent free '" + std::string(percent) + "' is over 100";
  reading.disk = DiskNameOfText(name);
  reading.percentFree = value;
  return std::nullopt;
}

}  // namespace

ReplayScript ParseReplay(std::string_view text) {
  ReplayScript script;
  ReplayRound round;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a newline this is one past the size, which still ends the loop.
    pos = end + 1;
    // Counts blank lines and comments too, so an error names the line's real place in the file.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line == "--") {
      if (!round.empty()) script.rounds.push_back(std::move(round));
      // A moved-from vector has unspecified contents; clearing it makes the next round start
      // empty.
      round.clear();
      continue;
    }
    ReplayReading reading;
    if (auto error = ParseReading(line, reading)) {
      script.rounds.clear();
      script.error = ReplayError{lineNumber, *error};
      return script;
    }
    round.push_back(std::move(reading));
  }
  // The last round needs no closing "--".
  if (!round.empty()) script.rounds.push_back(std::move(round));
  return script;
}

ReplayScript LoadReplayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ReplayScript script;
    script.error = ReplayError{0, "cannot open replay file '" + path + "'"};
    return script;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseReplay(text.str());
}

}  // namespace host
