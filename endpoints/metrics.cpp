/*
 * Turns a snapshot of disk figures into the text a Prometheus scrape reads. RenderMetrics first
 * builds one escaped label string per disk, then goes metric by metric: Header writes the two
 * comment lines, and StartSample and EndSample write one line for each disk that has the figure.
 * Grouping is by metric and not by disk because the format wants the lines of one metric together.
 * The helpers append to one string the caller owns and keep no state of their own, so the output
 * depends on the snapshot alone.
 */
#include "endpoints/metrics.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace endpoints {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; EscapeLabelValue leaves its loop
  // before it could pass an empty view.
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  size_t n = 0;
  // `min` is the smallest code point that needs `n` bytes. It exposes overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused.
  uint32_t min = 0, cp = 0;
  if ((lead & 0xE0) == 0xC0) n = 2, min = 0x80, cp = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) n = 3, min = 0x800, cp = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = lead & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with cp = 0x2, becomes 0x82, then
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Surrogates (D800 to DFFF) and values above 10FFFF have the right bit pattern but are not valid
  // UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}


// `disk="..",device="..",fstype=".."`, escaped once per disk and written into each sample.
std::string DiskLabels(const DiskFigures& d) {
  return "disk=\"" + EscapeLabelValue(d.disk) + "\",device=\"" + EscapeLabelValue(d.device) + "\",fstype=\"" +
         EscapeLabelValue(d.fstype) + '"';
}

void AppendNumber(std::string& out, double value) {
  char buf[32];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, independent of the locale: 80.0 gives "80", 12.5 gives "12.5".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, uint64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Name and help are written unescaped, so the help text must hold no line feed or backslash.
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

// Starts one sample: `name{disk="..",device="..",fstype=".."[,extra="value"]} `; the caller
// appends the number.
void StartSample(std::string& out, const char* name, const std::string& labels, const char* extra = nullptr,
                 const char* extraValue = nullptr) {
  out += name;
  out += '{';
  out += labels;
  if (extra) {
    out += ',';
    out += extra;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += "} ";
}

// `T` must be exactly double or uint64_t. Another integer type converts equally well to both
// AppendNumber overloads and does not compile, hence the casts in RenderMetrics.
template <typename T>
void EndSample(std::string& out, T value) {
  AppendNumber(out, value);
  out += '\n';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    // Plain ASCII, the usual name, is copied in one run.
    size_t plain = 0;
    while (plain < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[plain]);
      if (c >= 0x80 || c == '\\' || c == '"' || c == '\n') break;
      ++plain;
    }
    out.append(value.data(), plain);
    value.remove_prefix(plain);
    if (value.empty()) break;
    // The byte here is a special ASCII character (length 1), the start of a longer sequence, or
    // invalid.
    const size_t n = Utf8SequenceLength(value);
    if (n == 0) {
      char hex[8];
      // The format string yields two backslashes, the escaped form of one, so a parser reads byte
      // FF back as \xFF. That is five characters plus the terminator, within `hex`. Only one byte
      // is consumed, so decoding resumes at the very next one.
      std::snprintf(hex, sizeof hex, "\\\\x%02X", static_cast<unsigned char>(value[0]));
      out += hex;
      value.remove_prefix(1);
      continue;
    }
    if (value[0] == '\\') out += "\\\\";
    else if (value[0] == '"') out += "\\\"";
    else if (value[0] == '\n') out += "\\n";
    else out.append(value.data(), n);
    value.remove_prefix(n);
  }
  return out;
}

std::string RenderMetrics(const MetricsSnapshot& s) {
  std::string out;
  out.reserve(1024 + s.disks.size() * 1200);
  std::vector<std::string> labels;
  labels.reserve(s.disks.size());
  // Index i in `labels` belongs to index i in `s.disks`; the loops below rely on both having the
  // same order and length.
  for (const DiskFigures& d : s.disks) labels.push_back(DiskLabels(d));
  const size_t n = s.disks.size();

  Header(out, "wmihost_disk_size_bytes", "gauge", "Size of the disk in bytes.");
  // The comma operator keeps both calls under the `if`: a disk of unknown size gets no line at
  // all, rather than a misleading 0. The header is written even when no disk has a value.
  for (size_t i = 0; i < n; ++i)
    if (s.disks[i].sizeBytes) StartSample(out, "wmihost_disk_size_bytes", labels[i]), EndSample(out, *s.disks[i].sizeBytes);
  Header(out, "wmihost_disk_free_bytes", "gauge", "Free space on the disk in bytes, as df reports it.");
  for (size_t i = 0; i < n; ++i)
    if (s.disks[i].freeBytes) StartSample(out, "wmihost_disk_free_bytes", labels[i]), EndSample(out, *s.disks[i].freeBytes);
  Header(out, "wmihost_disk_used_percent", "gauge", "Used space in percent, as the thresholds read it.");
  for (size_t i = 0; i < n; ++i)
    StartSample(out, "wmihost_disk_used_percent", labels[i]), EndSample(out, s.disks[i].usedPercent);
  Header(out, "wmihost_disk_threshold_percent", "gauge", "The disk's thresholds of used space in percent, by level.");
  for (size_t i = 0; i < n; ++i) {
    const DiskFigures& d = s.disks[i];
    for (const auto& [level, value] : {std::pair{"warning", d.warningPercent}, std::pair{"critical", d.criticalPercent}}) {
      if (value) StartSample(out, "wmihost_disk_threshold_percent", labels[i], "level", level), EndSample(out, uint64_t{*value});
    }
  }
  Header(out, "wmihost_disk_state", "gauge", "State of the disk: 0 normal, 1 warning, 2 critical.");
  for (size_t i = 0; i < n; ++i) StartSample(out, "wmihost_disk_state", labels[i]), EndSample(out, uint64_t(s.disks[i].state));
  Header(out, "wmihost_indications_total", "counter", "Indications raised for the disk, by severity.");
  for (size_t i = 0; i < n; ++i) {
    for (const char* severity : {"warning", "critical", "cleared"}) {
      const auto it = s.disks[i].indications.find(severity);
      StartSample(out, "wmihost_indications_total", labels[i], "severity", severity);
      // A severity not yet raised is written as 0, so the three series exist from the first scrape
      // and a later rise from 0 to 1 is visible as an increase. Keys other than these three are
      // not written.
      EndSample(out, it == s.disks[i].indications.end() ? uint64_t{0} : it->second);
    }
  }
  Header(out, "wmihost_last_reading_timestamp_seconds", "gauge", "Unix time of the disk's last reading.");
  for (size_t i = 0; i < n; ++i)
    StartSample(out, "wmihost_last_reading_timestamp_seconds", labels[i]), EndSample(out, s.disks[i].lastReadingSeconds);

  Header(out, "wmihost_build_info", "gauge", "Always 1; the version of wmihost as a label.");
  // The format requires the last line to end with a line feed too.
  out += "wmihost_build_info{version=\"" + EscapeLabelValue(s.version) + "\"} 1\n";
  return out;
}

}  // namespace endpoints
