// The disk state board as a file in the machine root, so that `wmihost status` and `query` in
// another process show what the running watcher sees. The watcher replaces it whole after
// every round that changed it (written beside it and renamed over it), so a reader sees one
// round or the next, never a mix; it stays after the watcher ends, showing the last round seen.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk_state.h"

namespace host {

std::string DiskStateFilePath();  // <root>/wmihost-disk-state.json

struct DiskStateFile {
  SystemTime written{};
  std::vector<DiskFigures> disks;
};

// False with the reason when the file could not be replaced (the old one then stays).
bool WriteDiskStateFile(const std::string& path, const DiskStateFile& state, std::string& error);
// Writes the board's figures to `path` only when they differ from what it last wrote there
// (a round that changed nothing costs no write and no fsync). After a failed write the next
// call writes again whatever it is given.
class DiskStateFileWriter {
 public:
  explicit DiskStateFileWriter(std::string path) : path_(std::move(path)) {}
  // False with the reason when the file could not be replaced.
  bool Write(std::vector<DiskFigures> disks, std::string& error);

 private:
  std::string path_;
  std::optional<std::vector<DiskFigures>> written_;  // what the file holds, when known
};

// None when there is no file; a file that does not read as one is reported in `error`.
std::optional<DiskStateFile> ReadDiskStateFile(const std::string& path, std::string& error);

}  // namespace host
