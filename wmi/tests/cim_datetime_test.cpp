// CIM date-time text: the format over a table of dates and offsets, the offset from the
// zone settings, and the whole against the system's zone database.
#include "wmi/cim_datetime.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "machine.h"
#include "testing/case_name.h"
#include "utf.h"

namespace {

SYSTEMTIME Local(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME t = {};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  t.wDayOfWeek = 6;  // not used
  return t;
}

struct FormatCase {
  SYSTEMTIME local;
  LONG offset;
  const char* expected;
};

TEST(CimDateTimeFormat, RendersTwentyFiveCharacters) {
  const FormatCase cases[] = {
      {Local(2009, 3, 7, 14, 5, 9, 42), -300, "20090307140509.042000-300"},
      {Local(2009, 3, 7, 14, 5, 9, 42), -240, "20090307140509.042000-240"},
      {Local(2024, 12, 31, 23, 59, 59, 999), 330, "20241231235959.999000+330"},
      {Local(2024, 6, 1, 8, 0, 0, 7), 60, "20240601080000.007000+060"},
      {Local(2000, 1, 1, 0, 0, 0, 0), 0, "20000101000000.000000+000"},
      {Local(1999, 2, 28, 1, 2, 3, 100), -210, "19990228010203.100000-210"},
      {Local(812, 1, 1, 0, 0, 0, 0), 5, "08120101000000.000000+005"},
      {Local(2030, 10, 5, 12, 30, 45, 500), 840, "20301005123045.500000+840"},
      {Local(2030, 10, 5, 12, 30, 45, 500), -720, "20301005123045.500000-720"},
  };
  for (const FormatCase& c : cases) {
    CWideString text = FormatCimDateTime(c.local, c.offset);
    EXPECT_EQ(platform::ToUtf8(text), c.expected);
    EXPECT_EQ(text.size(), CIM_DATETIME_LENGTH);
  }
}

TIME_ZONE_INFORMATION Zone(LONG bias, LONG standardBias, LONG daylightBias) {
  TIME_ZONE_INFORMATION zone = {};
  zone.Bias = bias;
  zone.StandardBias = standardBias;
  zone.DaylightBias = daylightBias;
  return zone;
}

TEST(CimDateTimeOffset, IsTheNegatedBiasInForce) {
  struct {
    DWORD zoneId;
    TIME_ZONE_INFORMATION zone;
    LONG expected;
  } cases[] = {
      {TIME_ZONE_ID_STANDARD, Zone(300, 0, -60), -300},  // US Eastern, winter
      {TIME_ZONE_ID_DAYLIGHT, Zone(300, 0, -60), -240},  // US Eastern, summer
      {TIME_ZONE_ID_UNKNOWN, Zone(-330, 0, 0), 330},     // India, no daylight saving
      {TIME_ZONE_ID_STANDARD, Zone(-60, 0, -60), 60},    // Central Europe, winter
      {TIME_ZONE_ID_UNKNOWN, Zone(0, 0, 0), 0},          // UTC
      {TIME_ZONE_ID_STANDARD, Zone(300, 30, -60), -330},  // a nonzero StandardBias counts in standard time
      {TIME_ZONE_ID_UNKNOWN, Zone(300, 30, -60), -330},   // and without daylight saving
      {TIME_ZONE_ID_DAYLIGHT, Zone(210, 0, -60), -150},   // Newfoundland, summer
      {TIME_ZONE_ID_INVALID, Zone(300, 7, -60), 0},       // zone unreadable: no offset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CimUtcOffsetMinutes(c.zoneId, c.zone), c.expected)
        << "zone id " << c.zoneId << " bias " << c.zone.Bias;
  }
}

// Runs with TZ set to `zone` and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) mOld = old, mHadOld = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (mHadOld)
      setenv("TZ", mOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string mOld;
  bool mHadOld = false;
};

// The zone database's rendering of `when` in the current TZ: local fields and gmtoff.
std::string ExpectedFromZoneDatabase(time_t when, int milliseconds) {
  struct tm local = {};
  localtime_r(&when, &local);
  char text[64];
  long offset = local.tm_gmtoff / 60;
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%03d000%c%03ld", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, offset < 0 ? '-' : '+',
           offset < 0 ? -offset : offset);
  return text;
}

// The zone's settings as Windows describes them, derived from the zone database: Bias is
// the negated standard offset, DaylightBias the negated daylight saving shift.
TIME_ZONE_INFORMATION ZoneFromDatabase(int year) {
  struct tm jan = {}, jul = {};
  jan.tm_year = jul.tm_year = year - 1900;
  jan.tm_mon = 0;
  jul.tm_mon = 6;
  jan.tm_mday = jul.tm_mday = 15;
  jan.tm_isdst = jul.tm_isdst = -1;
  time_t tj = mktime(&jan), tl = mktime(&jul);
  localtime_r(&tj, &jan);
  localtime_r(&tl, &jul);
  const struct tm& standard = jan.tm_isdst > 0 ? jul : jan;
  const struct tm& daylight = jan.tm_isdst > 0 ? jan : jul;
  TIME_ZONE_INFORMATION zone = {};
  zone.Bias = static_cast<LONG>(-standard.tm_gmtoff / 60);
  zone.DaylightBias = static_cast<LONG>(-(daylight.tm_gmtoff - standard.tm_gmtoff) / 60);
  return zone;
}

struct ZoneDate {
  const char* zone;
  const char* utc;  // "YYYY-MM-DD HH:MM:SS"
};

class CimDateTimeZoneDatabaseTest : public ::testing::TestWithParam<ZoneDate> {};

// For dates on either side of a daylight saving change, the text built from the zone's
// Windows settings matches the zone database's own local time and offset.
TEST_P(CimDateTimeZoneDatabaseTest, MatchesLocalTimeAndOffset) {
  ScopedTimeZone tz(GetParam().zone);
  struct tm utc = {};
  ASSERT_TRUE(strptime(GetParam().utc, "%Y-%m-%d %H:%M:%S", &utc));
  time_t when = timegm(&utc);
  struct tm local = {};
  localtime_r(&when, &local);

  TIME_ZONE_INFORMATION zone = ZoneFromDatabase(local.tm_year + 1900);
  DWORD zoneId = zone.DaylightBias == 0 ? TIME_ZONE_ID_UNKNOWN
                 : local.tm_isdst > 0   ? TIME_ZONE_ID_DAYLIGHT
                                        : TIME_ZONE_ID_STANDARD;
  SYSTEMTIME st = Local(static_cast<WORD>(local.tm_year + 1900), static_cast<WORD>(local.tm_mon + 1),
                        static_cast<WORD>(local.tm_mday), static_cast<WORD>(local.tm_hour),
                        static_cast<WORD>(local.tm_min), static_cast<WORD>(local.tm_sec), 123);
  EXPECT_EQ(platform::ToUtf8(FormatCimDateTime(st, CimUtcOffsetMinutes(zoneId, zone))),
            ExpectedFromZoneDatabase(when, 123));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, CimDateTimeZoneDatabaseTest,
    ::testing::Values(ZoneDate{"America/New_York", "2009-03-07 19:05:09"},  // -300, the day before DST
                      ZoneDate{"America/New_York", "2009-03-09 12:00:00"},  // -240
                      ZoneDate{"America/St_Johns", "2021-01-10 03:30:00"},  // -210, a negative half hour
                      ZoneDate{"America/St_Johns", "2021-07-10 03:30:00"},  // -150
                      ZoneDate{"Asia/Kolkata", "2020-02-29 18:30:00"},      // +330, a half hour, midnight local
                      ZoneDate{"Asia/Kathmandu", "2022-05-05 05:05:05"},    // +345
                      ZoneDate{"Australia/Adelaide", "2023-01-01 00:00:00"},  // +630 (southern summer)
                      ZoneDate{"Australia/Adelaide", "2023-07-01 00:00:00"},  // +570
                      ZoneDate{"Europe/Berlin", "2023-10-29 00:59:59"},     // +120, a second before the change
                      ZoneDate{"Europe/Berlin", "2023-10-29 01:00:00"},     // +060
                      ZoneDate{"Pacific/Kiritimati", "2024-03-01 10:00:00"},  // +840
                      ZoneDate{"UTC", "2024-02-29 23:59:59"}),
    [](const auto& info) { return qxtesting::CaseName(info.param.zone, info.param.utc); });

// The whole path through the platform: the (fixed) local time and the zone of TZ, for zones
// without daylight saving so that the real date cannot change the offset.
TEST(CurrentCimDateTime, ReadsTheLocalTimeAndTheZone) {
  struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"Asia/Kolkata", "20090307140509.042000+330"},
      {"Pacific/Honolulu", "20090307140509.042000-600"},
      {"Asia/Kathmandu", "20090307140509.042000+345"},
      {"UTC", "20090307140509.042000+000"},
  };
  SYSTEMTIME fixed = Local(2009, 3, 7, 14, 5, 9, 42);
  platform::SetLocalTimeForTesting(&fixed);
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(platform::ToUtf8(GetCurrentCimDateTime()), c.expected) << c.zone;
  }
  platform::SetLocalTimeForTesting(nullptr);
}

class CurrentCimDateTimeYear : public ::testing::TestWithParam<const char*> {};

// The whole path again, now in zones with daylight saving time (Lord Howe's is half an hour)
// and with the zone's settings from the platform, not built here: over a year, at noon UTC
// each day and every hour of the days around a change, the text is the zone database's.
TEST_P(CurrentCimDateTimeYear, IsTheZoneDatabasesLocalTimeAndOffset) {
  ScopedTimeZone tz(GetParam());
  constexpr time_t kYear2023 = 1672531200;  // 2023-01-01 00:00:00 UTC
  constexpr time_t kDay = 86400;
  auto offsetAt = [](time_t when) {
    struct tm local = {};
    localtime_r(&when, &local);
    return local.tm_gmtoff;
  };
  std::string wrong;
  for (time_t when = kYear2023; when < kYear2023 + 365 * kDay && wrong.empty(); when += 3600) {
    const bool nearChange = offsetAt(when - kDay) != offsetAt(when + kDay);
    if (!nearChange && (when - kYear2023) % kDay != kDay / 2) continue;
    struct tm utc = {};
    gmtime_r(&when, &utc);
    const SYSTEMTIME clock = Local(static_cast<WORD>(utc.tm_year + 1900), static_cast<WORD>(utc.tm_mon + 1),
                                   static_cast<WORD>(utc.tm_mday), static_cast<WORD>(utc.tm_hour), 0, 0, 250);
    platform::SetSystemTimeForTesting(&clock);
    const std::string got = platform::ToUtf8(GetCurrentCimDateTime());
    const std::string expected = ExpectedFromZoneDatabase(when, 250);
    if (got != expected) wrong = "got " + got + ", the zone database's " + expected;
  }
  platform::SetSystemTimeForTesting(nullptr);
  EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Zones, CurrentCimDateTimeYear,
                         ::testing::Values("America/New_York", "Europe/Berlin", "Australia/Lord_Howe"),
                         [](const auto& info) { return qxtesting::CaseName(info.param); });

}  // namespace
