/*
 * Formats time points as local time with a UTC offset, in RFC 3339 or CIM datetime form, and
 * rewrites CIM text as RFC 3339. Both formatters take their fields from Local, and both RFC 3339
 * routes end in Rfc3339Of. The CIM rewrite works on the digits alone and keeps the offset it
 * finds, so the machine's time zone plays no part.
 */
#include "time_text.h"

#include <time.h>

#include <cstdio>

namespace host {

namespace {

struct LocalParts {
  tm fields{};
  int millis = 0;
  long offsetMinutes = 0;
};

LocalParts Local(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  LocalParts parts;
  time_t seconds = static_cast<time_t>(ms / 1000);
  parts.millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For -1 ms
  // this gives second -1 and 999 ms.
  if (parts.millis < 0) {
    parts.millis += 1000;
    --seconds;
  }
  localtime_r(&seconds, &parts.fields);
  // tm_gmtoff is in seconds east of UTC, and both formatters want minutes.
  parts.offsetMinutes = parts.fields.tm_gmtoff / 60;
  return parts;
}

std::string Rfc3339Of(int year, int month, int day, int hour, int minute, int second, int millis, long offset) {
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the split, or both parts would carry it: -330 prints as -05:30.
  const long magnitude = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", year, month, day, hour, minute,
                second, millis, sign, magnitude / 60, magnitude % 60);
  return text;
}

bool Digits(std::string_view text, size_t from, size_t count, int& out) {
  // On false, the output may hold a partial number or be untouched.
  if (from + count > text.size()) return false;
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const LocalParts p = Local(time);
  const tm& f = p.fields;
  return Rfc3339Of(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, p.millis,
                   p.offsetMinutes);
}

std::string CimDateTime(std::chrono::system_clock::time_point time) {
  const LocalParts p = Local(time);
  const tm& f = p.fields;
  const long magnitude = p.offsetMinutes < 0 ? -p.offsetMinutes : p.offsetMinutes;
  char text[96];
  // CIM has six fraction digits, so 000 follows the milliseconds, and the offset is plain minutes:
  // two hours east is +120.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%03d000%c%03ld", f.tm_year + 1900, f.tm_mon + 1,
                f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, p.millis, p.offsetMinutes < 0 ? '-' : '+', magnitude);
  return text;
}

std::optional<std::string> Rfc3339OfCim(std::string_view cim) {
  // yyyymmddHHMMSS.mmmmmmsUUU
  int year, month, day, hour, minute, second, micros, offset;
  // The fixed length makes the indexing below safe. Fields holding asterisks fail in Digits and
  // also give nullopt.
  if (cim.size() != 25 || cim[14] != '.' || (cim[21] != '+' && cim[21] != '-')) return std::nullopt;
  if (!Digits(cim, 0, 4, year) || !Digits(cim, 4, 2, month) || !Digits(cim, 6, 2, day) || !Digits(cim, 8, 2, hour) ||
      !Digits(cim, 10, 2, minute) || !Digits(cim, 12, 2, second) || !Digits(cim, 15, 6, micros) ||
      !Digits(cim, 22, 3, offset))
    return std::nullopt;
  // 20240305140709.123456+060 becomes 2024-03-05T14:07:09.123+01:00, with the microseconds cut,
  // not rounded.
  return Rfc3339Of(year, month, day, hour, minute, second, micros / 1000, cim[21] == '-' ? -offset : offset);
}

}  // namespace host
