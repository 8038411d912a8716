// The disks' figures in the Prometheus text exposition format (version 0.0.4), as the
// metrics endpoint serves them and as node_exporter's textfile collector reads them. The
// renderer works on a snapshot the host takes; it knows nothing of how the figures were read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace endpoints {

enum class DiskState : int { Normal = 0, Warning = 1, Critical = 2 };

struct DiskFigures {
  std::string disk;    // the disk's name as the host shows it
  std::string device;  // major:minor or the mount's source; may be empty
  std::string fstype;  // may be empty
  std::optional<uint64_t> sizeBytes;  // not known for a replayed disk
  std::optional<uint64_t> freeBytes;
  double usedPercent = 0;
  // Not set for a disk that has no threshold pair of its own: no sample then.
  std::optional<uint32_t> warningPercent;
  std::optional<uint32_t> criticalPercent;
  DiskState state = DiskState::Normal;
  double lastReadingSeconds = 0;  // Unix time of the reading
  // Indications raised for the disk so far, by severity ("warning", "critical", "cleared").
  std::map<std::string, uint64_t> indications;
};

struct MetricsSnapshot {
  std::string version;
  std::vector<DiskFigures> disks;
};

// A label value as the format wants it: valid UTF-8 (each byte that is not part of valid
// UTF-8 becomes the text \xHH, so two names never merge), with backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(std::string_view value);

std::string RenderMetrics(const MetricsSnapshot& snapshot);

// The content type of what RenderMetrics returns.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace endpoints
