#include "endpoints/metrics.h"

#include <charconv>
#include <cstdio>

namespace endpoints {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0, cp = 0;
  if ((lead & 0xE0) == 0xC0) n = 2, min = 0x80, cp = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) n = 3, min = 0x800, cp = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = lead & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}


void AppendDiskLabels(std::string& out, const DiskFigures& d) {
  out += "disk=\"";
  out += EscapeLabelValue(d.disk);
  out += "\",device=\"";
  out += EscapeLabelValue(d.device);
  out += "\",fstype=\"";
  out += EscapeLabelValue(d.fstype);
  out += '"';
}

void AppendNumber(std::string& out, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, uint64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One family with one sample per disk; `value` returns false for a disk without the figure.
template <typename Value>
void DiskFamily(std::string& out, const MetricsSnapshot& s, const char* name, const char* type, const char* help,
                Value value) {
  Header(out, name, type, help);
  for (const DiskFigures& d : s.disks) {
    std::string sample;
    if (!value(d, sample)) continue;
    out += name;
    out += '{';
    AppendDiskLabels(out, d);
    out += "} ";
    out += sample;
    out += '\n';
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const size_t n = Utf8SequenceLength(value);
    if (n == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\\\x%02X", static_cast<unsigned char>(value[0]));
      out += hex;
      value.remove_prefix(1);
      continue;
    }
    if (n == 1 && value[0] == '\\') out += "\\\\";
    else if (n == 1 && value[0] == '"') out += "\\\"";
    else if (n == 1 && value[0] == '\n') out += "\\n";
    else out.append(value.data(), n);
    value.remove_prefix(n);
  }
  return out;
}

std::string RenderMetrics(const MetricsSnapshot& s) {
  std::string out;
  out.reserve(256 + s.disks.size() * 900);
  auto number = [](auto v) {
    std::string t;
    AppendNumber(t, v);
    return t;
  };
  DiskFamily(out, s, "wmihost_disk_size_bytes", "gauge", "Size of the disk in bytes.",
             [&](const DiskFigures& d, std::string& v) { return d.sizeBytes && (v = number(*d.sizeBytes), true); });
  DiskFamily(out, s, "wmihost_disk_free_bytes", "gauge", "Free space on the disk in bytes, as df reports it.",
             [&](const DiskFigures& d, std::string& v) { return d.freeBytes && (v = number(*d.freeBytes), true); });
  DiskFamily(out, s, "wmihost_disk_used_percent", "gauge", "Used space in percent, as the thresholds read it.",
             [&](const DiskFigures& d, std::string& v) { return v = number(d.usedPercent), true; });

  const char* thresholds = "wmihost_disk_threshold_percent";
  Header(out, thresholds, "gauge", "The disk's thresholds of used space in percent, by level.");
  for (const DiskFigures& d : s.disks) {
    for (const auto& [level, value] : {std::pair{"warning", d.warningPercent}, std::pair{"critical", d.criticalPercent}}) {
      if (!value) continue;
      out += thresholds;
      out += '{';
      AppendDiskLabels(out, d);
      out += ",level=\"";
      out += level;
      out += "\"} ";
      AppendNumber(out, uint64_t{*value});
      out += '\n';
    }
  }
  DiskFamily(out, s, "wmihost_disk_state", "gauge", "State of the disk: 0 normal, 1 warning, 2 critical.",
             [&](const DiskFigures& d, std::string& v) { return v = number(uint64_t(d.state)), true; });

  const char* indications = "wmihost_indications_total";
  Header(out, indications, "counter", "Indications raised for the disk, by severity.");
  for (const DiskFigures& d : s.disks) {
    for (const char* severity : {"warning", "critical", "cleared"}) {
      const auto it = d.indications.find(severity);
      out += indications;
      out += '{';
      AppendDiskLabels(out, d);
      out += ",severity=\"";
      out += severity;
      out += "\"} ";
      AppendNumber(out, it == d.indications.end() ? uint64_t{0} : it->second);
      out += '\n';
    }
  }
  DiskFamily(out, s, "wmihost_last_reading_timestamp_seconds", "gauge", "Unix time of the disk's last reading.",
             [&](const DiskFigures& d, std::string& v) { return v = number(d.lastReadingSeconds), true; });

  Header(out, "wmihost_build_info", "gauge", "Always 1; the version of wmihost as a label.");
  out += "wmihost_build_info{version=\"" + EscapeLabelValue(s.version) + "\"} 1\n";
  return out;
}

}  // namespace endpoints
