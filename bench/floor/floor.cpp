// The floor for bench/load-replay.sh: the least a disk watcher must do with a replay file.
// It reads the same format (name, percent free; "--" ends a round), applies the same
// hysteresis rule against the default thresholds (warning 80, critical 90 % used) and writes
// one flushed JSON line per crossing. Nothing else: no WMI, no repository, no log.
// `replay_floor REPLAY [TIMES]` plays the file TIMES times over (the flags carry on), so the
// script can time small replays above the noise of starting a process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct Flags {
  bool warning = false;
  bool critical = false;
};

// 0: no crossing, 1: critical, 2: warning (the EventID values wmihost prints).
int Apply(unsigned used, unsigned warn, unsigned crit, Flags& f) {
  if (used < warn) {
    if (used < warn - 2) f.warning = false;
    f.critical = false;
    return 0;
  }
  if (used > crit) {
    if (used > crit + 2) f.warning = false;
    if (f.critical) return 0;
    f.critical = true;
    return 1;
  }
  if (used > warn) {
    if (used < crit - 2) f.critical = false;
    if (f.warning) return 0;
    f.warning = true;
    return 2;
  }
  return 0;
}

void Play(std::FILE* in, std::unordered_map<std::string, Flags>& disks) {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = getline(&line, &capacity, in)) > 0) {
    std::string_view text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text[0] == '#' || text == "--") continue;
    const size_t split = text.find_last_of(" \t");
    if (split == std::string_view::npos) continue;
    const std::string name(text.substr(0, split));
    const unsigned used = 100u - static_cast<unsigned>(std::atoi(line + split + 1));
    const int kind = Apply(used, 80, 90, disks[name]);
    if (kind == 0) continue;
    std::printf("{\"Description\":\"%s has crossed a threshold\",\"EventID\":\"%d\",\"ThresholdValue\":%u,"
                "\"ObservedValue\":%u}\n",
                name.c_str(), kind, kind == 1 ? 90u : 80u, used);
    std::fflush(stdout);
  }
  std::free(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: replay_floor REPLAY [TIMES]\n");
    return 2;
  }
  const int times = argc == 3 ? std::atoi(argv[2]) : 1;
  std::FILE* in = std::fopen(argv[1], "r");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::unordered_map<std::string, Flags> disks;
  for (int pass = 0; pass < times; ++pass) {
    std::rewind(in);
    Play(in, disks);
  }
  std::fclose(in);
  return 0;
}
