/*
 * Keeps the disk figures as JSON text that can be read back into the same structures.
 * DiskStateFileWriter::Write compares the figures with those it last wrote and, when they differ,
 * hands them to WriteDiskStateFile, which renders the text, syncs it to a temporary file and
 * renames that into place. ReadDiskStateFile goes the other way through FiguresOf. AppendFigures
 * and FiguresOf must agree on key names and units, with times held as milliseconds since the
 * epoch.
 */
#include "disk_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <machine.h>
#include <nlohmann/json.hpp>

#include "json_text.h"

namespace host {

namespace {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

// Finer parts than a millisecond are cut off, so a time read back can differ slightly from the one
// written.
int64_t ToMillis(SystemTime t) { return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count(); }
SystemTime FromMillis(int64_t ms) { return SystemTime(std::chrono::duration_cast<SystemTime::duration>(Millis(ms))); }

// Written straight as text: a round where every disk changed rewrites them all.
void AppendFigures(std::string& out, const DiskFigures& f) {
  JsonObjectText j;
  j.SetString("disk", f.disk);
  j.SetString("device", f.device);
  j.SetString("fstype", f.fsType);
  j.SetNumber("size_bytes", f.sizeBytes);
  j.SetNumber("free_bytes", f.freeBytes);
  j.SetNumber("used_percent", f.usedPercent);
  j.SetString("state", DiskStateName(f.state));
  j.SetNumber("last_change_ms", ToMillis(f.lastChange));
  j.SetNumber("warnings", f.warnings);
  j.SetNumber("criticals", f.criticals);
  j.SetNumber("cleared", f.cleared);
  if (f.thresholds) {
    j.SetNumber("warning", f.thresholds->warning);
    j.SetNumber("critical", f.thresholds->critical);
  }
  out += j.Finish();
}

DiskFigures FiguresOf(const Json& j) {
  DiskFigures f;
  // The one key an entry must have: at() throws when it is missing, which ReadDiskStateFile
  // catches. The other keys fall back to a default when absent, but a value of the wrong type
  // throws too.
  f.disk = j.at("disk").get<std::string>();
  f.device = j.value("device", "");
  f.fsType = j.value("fstype", "");
  f.sizeBytes = j.value("size_bytes", uint64_t{0});
  f.freeBytes = j.value("free_bytes", uint64_t{0});
  f.usedPercent = j.value("used_percent", 0u);
  f.state = ParseDiskState(j.value("state", "")).value_or(DiskState::Normal);
  f.lastChange = FromMillis(j.value("last_change_ms", int64_t{0}));
  f.warnings = j.value("warnings", uint64_t{0});
  f.criticals = j.value("criticals", uint64_t{0});
  f.cleared = j.value("cleared", uint64_t{0});
  // AppendFigures writes both thresholds or neither, so one alone counts as no thresholds.
  if (j.contains("warning") && j.contains("critical")) {
    f.thresholds = ThresholdPair{j.at("warning").get<uint32_t>(), j.at("critical").get<uint32_t>()};
  }
  return f;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was taken; a call
    // interrupted by a signal is repeated.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string DiskStateFilePath() { return platform::MachineRoot() + "/wmihost-disk-state.json"; }

bool WriteDiskStateFile(const std::string& path, const DiskStateFile& state, std::string& error) {
  JsonObjectText file;
  file.SetNumber("written_ms", ToMillis(state.written));
  file.Set("disks", [&](std::string& out) {
    out.push_back('[');
    for (size_t i = 0; i < state.disks.size(); ++i) {
      if (i != 0) out.push_back(',');
      AppendFigures(out, state.disks[i]);
    }
    out.push_back(']');
  });
  const std::string text = file.Finish() + "\n";
  const std::string temporary = path + ".new";
  // Owner-only like everything under the root; O_NOFOLLOW so a planted link is not written through.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // had not reached the disk.
  const bool written = WriteAll(fd, text) && fsync(fd) == 0;
  // close may change errno, so the reason for a failed write or fsync is kept first.
  const int savedErrno = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(written ? errno : savedErrno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool DiskStateFileWriter::Write(std::vector<DiskFigures> disks, std::string& error) {
  // Equal figures leave the file as it is, its written_ms included, so that time is of the last
  // round that changed something.
  if (written_ && *written_ == disks) return true;
  // Forgotten first: after a failure the file's content is no longer known.
  written_.reset();
  if (!WriteDiskStateFile(path_, {std::chrono::system_clock::now(), disks}, error)) return false;
  written_ = std::move(disks);
  return true;
}

std::optional<DiskStateFile> ReadDiskStateFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  // The error text is left untouched here, which is how a caller tells a file that could not be
  // opened from one that does not parse.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const Json j = Json::parse(text.str());
    DiskStateFile state;
    state.written = FromMillis(j.value("written_ms", int64_t{0}));
    // One entry that does not fit throws out of the loop, so the whole file is refused rather than
    // shown in part.
    for (const Json& disk : j.at("disks")) state.disks.push_back(FiguresOf(disk));
    return state;
  } catch (const Json::exception& e) {
    error = path + ": not a disk state file (" + e.what() + ")";
    return std::nullopt;
  }
}

}  // namespace host
