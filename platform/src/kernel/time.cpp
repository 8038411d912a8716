// The clock, the tick count, FILETIME/SYSTEMTIME conversions and the time zone, from the
// system's zone database (TZ or /etc/localtime), with a fixed local or UTC time for tests.
#include <time.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <optional>

#include "machine.h"
#include "platform/src/core/filetime.h"
#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/zone_watch.h"
#include "sysinfoapi.h"
#include "timezoneapi.h"

namespace {

using platform::kTicksPerSecond;
using platform::kUnixEpochTicks;
constexpr int64_t kSecondsPerDay = 86400;

// A fixed local time or a fixed UTC instant (in FILETIME ticks) set by tests, at most one of
// them; guarded by g_clockLock.
std::mutex g_clockLock;
std::optional<SYSTEMTIME> g_fixedLocalTime;
std::optional<int64_t> g_fixedUtcTicks;

std::optional<SYSTEMTIME> FixedLocalTime() {
  std::lock_guard lock(g_clockLock);
  return g_fixedLocalTime;
}

std::optional<int64_t> FixedUtcTicks() {
  std::lock_guard lock(g_clockLock);
  return g_fixedUtcTicks;
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsValid(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

// Ticks since 1601 of a valid SYSTEMTIME (no zone involved).
int64_t TicksOf(const SYSTEMTIME& t) {
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
  const int64_t seconds = days * kSecondsPerDay + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
  return kUnixEpochTicks + seconds * kTicksPerSecond + int64_t(t.wMilliseconds) * 10000;
}

SYSTEMTIME FromTicks(int64_t ticks) {
  const int64_t sinceEpoch = ticks - kUnixEpochTicks;
  int64_t seconds = sinceEpoch / kTicksPerSecond;
  int64_t rest = sinceEpoch % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  int64_t days = seconds / kSecondsPerDay;
  int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  t.wHour = static_cast<WORD>(secondOfDay / 3600);
  t.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  t.wSecond = static_cast<WORD>(secondOfDay % 60);
  t.wMilliseconds = static_cast<WORD>(rest / 10000);
  return t;
}

int64_t ToInt(const FILETIME& f) { return static_cast<int64_t>((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime); }

FILETIME ToFileTime(int64_t ticks) { return platform::FileTimeFromTicks(ticks); }

// glibc guards its zone state with a lock of its own, but ThreadSanitizer cannot see it and
// reports every pair of threads that read the local time at once. One lock of ours around
// each use of the zone functions keeps those reports true ones; it is recursive because a
// zone computation calls the helpers below again.
std::recursive_mutex& ZoneMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
using ZoneLock = std::lock_guard<std::recursive_mutex>;

// Counts the times the zone was read again, so what was derived from it is derived again.
unsigned g_zoneGeneration = 0;  // under the zone lock

// Reads the zone again when it may have changed; under the zone lock.
void RefreshZone() {
  static platform::kernel::ZoneWatch watch("/etc/localtime");
  if (watch.Changed()) {
    tzset();
    ++g_zoneGeneration;
  }
}

// Seconds east of UTC in force at `when` (local time = UTC + offset).
long OffsetAt(time_t when, bool* isDaylight = nullptr) {
  ZoneLock lock(ZoneMutex());
  tm local{};
  localtime_r(&when, &local);
  if (isDaylight) *isDaylight = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

// Offset for a local wall-clock time, as mktime resolves it.
long OffsetForLocal(const SYSTEMTIME& t) {
  ZoneLock lock(ZoneMutex());
  tm local{};
  local.tm_year = t.wYear - 1900;
  local.tm_mon = t.wMonth - 1;
  local.tm_mday = t.wDay;
  local.tm_hour = t.wHour;
  local.tm_min = t.wMinute;
  local.tm_sec = t.wSecond;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  return when == time_t(-1) ? 0 : local.tm_gmtoff;
}

int64_t NowUtcTicks() {
  if (auto fixed = FixedUtcTicks()) return *fixed;
  if (auto fixed = FixedLocalTime()) return TicksOf(*fixed) - int64_t(OffsetForLocal(*fixed)) * kTicksPerSecond;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return platform::TicksFromUnix(now);
}

// The whole second of the platform's clock, as the zone functions take it: every question
// about "the offset in force now" asks at the same clock GetSystemTime reads.
time_t NowUnixSeconds() {
  const int64_t sinceEpoch = NowUtcTicks() - kUnixEpochTicks;
  return time_t(sinceEpoch / kTicksPerSecond - (sinceEpoch % kTicksPerSecond < 0 ? 1 : 0));
}

void CopyName(WCHAR (&out)[32], const char* name) {
  size_t i = 0;
  for (; name && name[i] && i < 31; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[i] = 0;
}

// The moment of a change of offset in [from, to), found to the second.
time_t FindChange(time_t from, time_t to) {
  const long before = OffsetAt(from);
  while (to - from > 1) {
    const time_t middle = from + (to - from) / 2;
    if (OffsetAt(middle) == before)
      from = middle;
    else
      to = middle;
  }
  return to;
}

// The transition as Windows states it: the local time, in the offset in force before the
// change, as "n-th (5 = last) weekday of the month" with year 0.
SYSTEMTIME RelativeRule(time_t change, long offsetBefore) {
  const SYSTEMTIME local = FromTicks(kUnixEpochTicks + (int64_t(change) + offsetBefore) * kTicksPerSecond);
  SYSTEMTIME rule{};
  rule.wMonth = local.wMonth;
  rule.wDayOfWeek = local.wDayOfWeek;
  rule.wDay = static_cast<WORD>(local.wDay + 7 > DaysInMonth(local.wYear, local.wMonth) ? 5 : (local.wDay - 1) / 7 + 1);
  rule.wHour = local.wHour;
  rule.wMinute = local.wMinute;
  rule.wSecond = local.wSecond;
  return rule;
}

// A year's rules as GetTimeZoneInformation states them. `swapped`: the zone database calls
// the winter offset daylight time (Europe/Dublin), so tm_isdst reads the other way round.
struct ZoneYear {
  unsigned generation = 0;
  int year = 0;
  TIME_ZONE_INFORMATION info{};
  bool hasRules = false;
  bool swapped = false;
  bool cacheable = true;  // false when the answer depends on the moment, not just the year
};

// Under the zone lock, after RefreshZone.
ZoneYear RulesOfYear(int tmYear, time_t now) {
  ZoneYear rules;
  rules.generation = g_zoneGeneration;
  rules.year = tmYear;
  TIME_ZONE_INFORMATION& info = rules.info;

  // This year's changes of offset, found day by day and then to the second.
  const time_t yearStart = time_t(DaysFromCivil(tmYear + 1900, 1, 1)) * kSecondsPerDay - kSecondsPerDay;
  const time_t yearEnd = time_t(DaysFromCivil(tmYear + 1901, 1, 1)) * kSecondsPerDay + kSecondsPerDay;
  std::optional<time_t> toDaylight, toStandard;
  long standardOffset = 0, daylightOffset = 0;
  bool haveStandard = false;
  // Each day's end is the next day's start: its offset is carried over, not looked up again.
  bool daylight = false;
  long offset = OffsetAt(yearStart, &daylight);
  for (time_t day = yearStart; day < yearEnd; day += kSecondsPerDay) {
    if (!daylight && !haveStandard) {
      standardOffset = offset;
      haveStandard = true;
    }
    bool nextDaylight = false;
    const long nextOffset = OffsetAt(day + kSecondsPerDay, &nextDaylight);
    if (nextOffset != offset || nextDaylight != daylight) {
      const time_t change = FindChange(day, day + kSecondsPerDay);
      if (nextDaylight && !daylight) {
        toDaylight = change;
        daylightOffset = OffsetAt(change);
      } else if (daylight && !nextDaylight) {
        toStandard = change;
      }
    }
    offset = nextOffset;
    daylight = nextDaylight;
  }
  if (!haveStandard) {  // all year on one (daylight) offset
    standardOffset = OffsetAt(now);
    rules.cacheable = false;
  }
  // The zone database states some zones (Europe/Dublin) with a negative "daylight" offset in
  // winter; Windows calls the summer offset daylight time in every zone.
  const bool swapped = toDaylight && toStandard && daylightOffset < standardOffset;
  if (swapped) {
    std::swap(toDaylight, toStandard);
    std::swap(daylightOffset, standardOffset);
  }
  rules.swapped = swapped;
  info.Bias = -static_cast<LONG>(standardOffset / 60);
  CopyName(info.StandardName, tzname[swapped ? 1 : 0]);
  CopyName(info.DaylightName, tzname[swapped ? 0 : 1]);
  if (toDaylight && toStandard) {
    rules.hasRules = true;
    info.DaylightBias = -static_cast<LONG>((daylightOffset - standardOffset) / 60);
    info.DaylightDate = RelativeRule(*toDaylight, standardOffset);
    info.StandardDate = RelativeRule(*toStandard, daylightOffset);
  }
  return rules;
}

}  // namespace

namespace platform {

void SetLocalTimeForTesting(const SYSTEMTIME* localTime) {
  std::lock_guard lock(g_clockLock);
  g_fixedUtcTicks.reset();
  if (localTime)
    g_fixedLocalTime = *localTime;
  else
    g_fixedLocalTime.reset();
}

void SetSystemTimeForTesting(const SYSTEMTIME* utcTime) {
  std::lock_guard lock(g_clockLock);
  g_fixedLocalTime.reset();
  if (utcTime)
    g_fixedUtcTicks = TicksOf(*utcTime);
  else
    g_fixedUtcTicks.reset();
}

}  // namespace platform

using namespace platform::kernel;

extern "C" {

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG WINAPI GetTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return ULONGLONG(now.tv_sec) * 1000 + ULONGLONG(now.tv_nsec) / 1000000;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime) *lpSystemTimeAsFileTime = ToFileTime(NowUtcTicks());
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime) *lpSystemTime = FromTicks(NowUtcTicks());
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  if (auto fixed = FixedLocalTime()) {
    // The day of week follows from the date, whatever the test put there.
    *lpSystemTime = FromTicks(TicksOf(*fixed));
    return;
  }
  const int64_t utc = NowUtcTicks();
  ZoneLock lock(ZoneMutex());
  RefreshZone();
  const time_t second = NowUnixSeconds();
  const int64_t withinSecond = utc - kUnixEpochTicks - int64_t(second) * kTicksPerSecond;
  *lpSystemTime = FromTicks(kUnixEpochTicks + (int64_t(second) + OffsetAt(second)) * kTicksPerSecond + withinSecond);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime || !IsValid(*lpSystemTime)) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  *lpFileTime = ToFileTime(TicksOf(*lpSystemTime));
  return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  const int64_t ticks = ToInt(*lpFileTime);
  if (ticks < 0) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  *lpSystemTime = FromTicks(ticks);
  return TRUE;
}

// Both directions use the offset in force now, as Windows does.
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  ZoneLock lock(ZoneMutex());
  RefreshZone();
  *lpLocalFileTime = ToFileTime(ToInt(*lpFileTime) + int64_t(OffsetAt(NowUnixSeconds())) * kTicksPerSecond);
  return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  ZoneLock lock(ZoneMutex());
  RefreshZone();
  *lpFileTime = ToFileTime(ToInt(*lpLocalFileTime) - int64_t(OffsetAt(NowUnixSeconds())) * kTicksPerSecond);
  return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  const uint64_t a = uint64_t(ToInt(*lpFileTime1)), b = uint64_t(ToInt(*lpFileTime2));
  return a < b ? -1 : a > b ? 1 : 0;
}

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
  if (!lpTimeZoneInformation) return WithLastError(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
  ZoneLock lock(ZoneMutex());
  RefreshZone();
  const time_t now = NowUnixSeconds();
  tm local{};
  localtime_r(&now, &local);
  // A year's rules take a few hundred zone look-ups; they are kept until the zone or the year changes.
  static std::optional<ZoneYear> cached;
  std::optional<ZoneYear> fresh;
  const ZoneYear* year = nullptr;
  if (cached && cached->generation == g_zoneGeneration && cached->year == local.tm_year) {
    year = &*cached;
  } else {
    fresh = RulesOfYear(local.tm_year, now);
    if (fresh->cacheable) cached = fresh;
    year = &*fresh;
  }
  *lpTimeZoneInformation = year->info;
  if (!year->hasRules) return TIME_ZONE_ID_UNKNOWN;
  return (local.tm_isdst > 0) != year->swapped ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

}  // extern "C"
