// The disk state board as a file in the machine root, so that `wmihost status` and `query` in
// another process show what the running watcher sees. The watcher replaces it whole after
// every round (written beside it and renamed over it), so a reader sees one round or the
// next, never a mix; it stays after the watcher ends, showing the last round seen.
#pragma once

#include <optional>
#include <string>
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
// None when there is no file; a file that does not read as one is reported in `error`.
std::optional<DiskStateFile> ReadDiskStateFile(const std::string& path, std::string& error);

}  // namespace host
