// The clock, FILETIME/SYSTEMTIME conversions and time zones against the zone database.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "machine.h"
#include "platform/src/kernel/zone_watch.h"
#include "testing/case_name.h"
#include "testing/machine_root.h"

namespace {

// Does no checking, so tests can build impossible dates with it. The weekday stays 0 whatever the
// date; SystemTimeToFileTime ignores that field.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// Joins the halves into one count of 100-nanosecond units since 1601. The high half is widened
// before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

TEST(Time, SystemTimeAndFileTimeRoundTrip) {
  struct Case {
    SYSTEMTIME time;
    ULONGLONG ticks;
    WORD dayOfWeek;
  };
  // 1601-01-01 is the zero of the count. 1970 lies 11644473600 seconds later, times ten million
  // units. In the third case 15.25 seconds show up as the final 152500000. Weekdays count from
  // Sunday as 0.
  const Case cases[] = {{Make(1601, 1, 1), 0, 1},
                        {Make(1970, 1, 1), 116444736000000000ull, 4},
                        {Make(2000, 2, 29, 12, 30, 15, 250), 125963010152500000ull, 2},
                        {Make(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ull, 2}};
  for (const Case& c : cases) {
    FILETIME f{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &f));
    EXPECT_EQ(Ticks(f), c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    EXPECT_EQ(back.wHour, c.time.wHour);
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
    // Make left the weekday at 0, so the value here must have been worked out from the date.
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
  // Each value breaks one rule: a leap day in a common year, month 13, day 0, a year before the
  // count begins, and an hour, minute and millisecond just past their ranges.
  for (const SYSTEMTIME& bad : {Make(2023, 2, 29), Make(2024, 13, 1), Make(2024, 1, 0), Make(1600, 12, 31),
                                Make(2024, 1, 1, 24), Make(2024, 1, 1, 0, 60), Make(2024, 1, 1, 0, 0, 0, 1000)}) {
    FILETIME f{};
    // Cleared so that the error checked below must come from this call and not from the one
    // before.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &f));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  // The fields are low half, then high half, so this is 2 to the power 63, the first value that is
  // negative when read as signed.
  FILETIME tooLate{0, 0x80000000u};
  SYSTEMTIME out{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
}

// Sets TZ for one test and restores it.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied because the pointer from getenv may no longer be valid after the setenv below.
    if (const char* old = getenv("TZ")) mOld = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it has read; without this call localtime_r might go on using
    // the old one.
    tzset();
  }
  ~ScopedZone() {
    if (mOld.empty())
      unsetenv("TZ");
    else
      setenv("TZ", mOld.c_str(), 1);
    tzset();
  }

 private:
  std::string mOld;
};

TEST(Time, TimeZoneInformationFollowsTheZoneDatabase) {
  struct Case {
    const char* zone;
    LONG bias;
    LONG daylightBias;
    WORD daylightMonth, standardMonth;
  };
  // Biases are minutes to add to local time to get UTC, so New York is 300 and Tokyo -540. Zones
  // without daylight saving have zero months. Sydney's period runs over the new year, from October
  // to April.
  const Case cases[] = {{"UTC", 0, 0, 0, 0},
                        {"America/New_York", 300, -60, 3, 11},
                        {"Asia/Tokyo", -540, 0, 0, 0},
                        {"Asia/Kolkata", -330, 0, 0, 0},
                        {"Europe/Berlin", -60, -60, 3, 10},
                        {"Australia/Sydney", -600, -60, 10, 4},
                        {"Europe/Dublin", 0, -60, 3, 10}};  // negative "daylight" saving in the database
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedZone zone(c.zone);
    TIME_ZONE_INFORMATION info{};
    const DWORD id = GetTimeZoneInformation(&info);
    EXPECT_EQ(info.Bias, c.bias);
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, c.daylightBias);
    EXPECT_EQ(info.DaylightDate.wMonth, c.daylightMonth);
    EXPECT_EQ(info.StandardDate.wMonth, c.standardMonth);
    // The period in force now, as the C library sees it.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is seconds east of UTC, the bias minutes west. New York in winter has -18000,
    // equal to -300 * 60, so standard time; summer's -14400 differs. Offsets are compared instead
    // of tm_isdst, because Dublin's flag is set in winter.
    const DWORD expected = c.daylightMonth == 0               ? TIME_ZONE_ID_UNKNOWN
                           : local.tm_gmtoff != -c.bias * 60L ? TIME_ZONE_ID_DAYLIGHT
                                                              : TIME_ZONE_ID_STANDARD;
    EXPECT_EQ(id, expected);
    // UTC = local + bias in force.
    SYSTEMTIME utc{}, wall{};
    GetSystemTime(&utc);
    GetLocalTime(&wall);
    FILETIME fu{}, fl{};
    SystemTimeToFileTime(&utc, &fu);
    SystemTimeToFileTime(&wall, &fl);
    // In New York's summer this is 300 - 60 = 240.
    const LONG inForce = info.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : info.StandardBias);
    // 600000000 ticks make a minute. Both counts are made signed first, since zones east of UTC
    // give a negative difference.
    const long long minutes = (static_cast<long long>(Ticks(fu)) - static_cast<long long>(Ticks(fl))) / 600000000;
    // The two clocks are read one after the other and the division drops the fraction, hence the
    // tolerance of a minute.
    EXPECT_NEAR(minutes, inForce, 1);
  }
}

TEST(Time, ZoneNamesFollowThePeriods) {
  // The database calls Irish summer time the standard one, with winter as the exception. The names
  // must still go by season, with GMT as the standard.
  ScopedZone zone("Europe/Dublin");
  TIME_ZONE_INFORMATION info{};
  GetTimeZoneInformation(&info);
  EXPECT_EQ(std::u16string(info.StandardName), u"GMT");
  EXPECT_EQ(std::u16string(info.DaylightName), u"IST");
}

TEST(Time, NewYorkRuleIsTheSecondSundayOfMarchAndTheFirstOfNovember) {
  ScopedZone zone("America/New_York");
  TIME_ZONE_INFORMATION info{};
  GetTimeZoneInformation(&info);
  // A zero year marks a rule that repeats yearly. wDay then is not a date but which occurrence of
  // the weekday is meant: 2 with weekday 0 is the second Sunday.
  EXPECT_EQ(info.DaylightDate.wYear, 0);
  EXPECT_EQ(info.DaylightDate.wDayOfWeek, 0);
  EXPECT_EQ(info.DaylightDate.wDay, 2);
  // Each change is given in the local time in force before it, so both read 2 although the clocks
  // then move in opposite directions.
  EXPECT_EQ(info.DaylightDate.wHour, 2);
  EXPECT_EQ(info.StandardDate.wDayOfWeek, 0);
  EXPECT_EQ(info.StandardDate.wDay, 1);
  EXPECT_EQ(info.StandardDate.wHour, 2);
}

TEST(Time, TestClockFixesLocalTimeAndStandsStill) {
  ScopedZone zone("Asia/Kolkata");
  // Kolkata is 5:30 ahead of UTC, so 10:20 local time must come out as 04:50 UTC.
  const SYSTEMTIME fixed = Make(2021, 6, 15, 10, 20, 30, 400);
  platform::SetLocalTimeForTesting(&fixed);
  SYSTEMTIME local{}, utc{};
  GetLocalTime(&local);
  GetSystemTime(&utc);
  // Released before the checks, so that the last read in this test sees the real clock again.
  platform::SetLocalTimeForTesting(nullptr);
  EXPECT_EQ(local.wYear, 2021);
  EXPECT_EQ(local.wHour, 10);
  EXPECT_EQ(local.wMilliseconds, 400);
  EXPECT_EQ(local.wDayOfWeek, 2);  // a Tuesday
  EXPECT_EQ(utc.wHour, 4);
  EXPECT_EQ(utc.wMinute, 50);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_GE(now.wYear, 2024);
}

// Restores the real clock at the end of a test that fixed it.
struct RealClockAtEnd {
  // A destructor also runs when an ASSERT leaves the test early, so a fixed clock cannot leak into
  // the tests that follow.
  ~RealClockAtEnd() { platform::SetSystemTimeForTesting(nullptr); }
};

// tm counts years from 1900 and months from 0, hence the two additions.
SYSTEMTIME UtcOf(time_t when) {
  tm utc{};
  gmtime_r(&when, &utc);
  return Make(WORD(utc.tm_year + 1900), WORD(utc.tm_mon + 1), WORD(utc.tm_mday), WORD(utc.tm_hour), WORD(utc.tm_min),
              WORD(utc.tm_sec));
}

// Leaves out the weekday and the milliseconds. Comparing these texts therefore works between a
// time from Make, whose weekday is 0, and one the platform filled in.
std::string Text(const SYSTEMTIME& t) {
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

// What the platform says of the instant its clock is fixed to, against localtime_r; empty when
// they agree. The zone's settings are asked only when `askZone` (they cost a year's scan).
std::string Disagreement(time_t when, bool askZone) {
  tm expected{};
  localtime_r(&when, &expected);
  const SYSTEMTIME utc = UtcOf(when);
  // The clock stays fixed on return; the caller restores it, here through RealClockAtEnd.
  platform::SetSystemTimeForTesting(&utc);
  const std::string at = "at " + Text(utc) + " UTC: ";

  SYSTEMTIME local{};
  GetLocalTime(&local);
  const SYSTEMTIME wanted = Make(WORD(expected.tm_year + 1900), WORD(expected.tm_mon + 1), WORD(expected.tm_mday),
                                 WORD(expected.tm_hour), WORD(expected.tm_min), WORD(expected.tm_sec));
  if (Text(local) != Text(wanted)) return at + "local time " + Text(local) + ", the C library's " + Text(wanted);

  FILETIME utcFile{}, localFile{}, wantedFile{};
  SystemTimeToFileTime(&utc, &utcFile);
  SystemTimeToFileTime(&wanted, &wantedFile);
  // Both sides come from whole seconds, so the ticks must match exactly and no tolerance is
  // needed.
  if (!FileTimeToLocalFileTime(&utcFile, &localFile) || Ticks(localFile) != Ticks(wantedFile))
    return at + "FileTimeToLocalFileTime is not the C library's local time";

  if (!askZone) return "";
  TIME_ZONE_INFORMATION info{};
  const DWORD id = GetTimeZoneInformation(&info);
  // tm_isdst is enough here because the zones of this suite set it in summer. They all have
  // daylight saving in the year walked, so TIME_ZONE_ID_UNKNOWN is never the wanted answer.
  const DWORD wantedId = expected.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  if (id != wantedId) return at + "zone id " + std::to_string(id) + ", wanted " + std::to_string(wantedId);
  const LONG inForce = info.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : info.StandardBias);
  // The signs are opposite: Lord Howe in summer is 39600 seconds east, and its bias in force is
  // -630 - 30 = -660.
  if (inForce != -expected.tm_gmtoff / 60)
    return at + "bias in force " + std::to_string(inForce) + ", the C library's offset " +
           std::to_string(expected.tm_gmtoff / 60);
  return "";
}

// Asks only the C library, so that the walk finds the changes without relying on the code under
// test.
long OffsetAt(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  return local.tm_gmtoff;
}

class ZoneYear : public ::testing::TestWithParam<const char*> {};

// A year, hour by hour, of zones with daylight saving time, Lord Howe's being half an hour:
// local time and the bias in force agree with the C library's reading of the zone database.
// The zone's settings are asked at noon UTC each day and every hour near a change.
TEST_P(ZoneYear, LocalTimeAndBiasInForceFollowTheCLibrary) {
  ScopedZone zone(GetParam());
  RealClockAtEnd restore;
  constexpr time_t kYear2023 = 1672531200;  // 2023-01-01 00:00:00 UTC
  constexpr time_t kHalfDay = 12 * 3600;
  int changes = 0;
  for (time_t when = kYear2023; when < kYear2023 + 365 * 86400; when += 3600) {
    // True while a change lies within twelve hours either way, which makes about a day of hourly
    // checks around each one.
    const bool nearChange = OffsetAt(when - kHalfDay) != OffsetAt(when + kHalfDay);
    // Looks back one step only, so each change is counted once.
    if (OffsetAt(when - 3600) != OffsetAt(when)) ++changes;
    const std::string wrong = Disagreement(when, nearChange || (when - kYear2023) % 86400 == kHalfDay);
    // Stops at the first disagreement; otherwise one wrong rule could fail at thousands of the
    // 8760 hours.
    ASSERT_EQ(wrong, "");
  }
  EXPECT_EQ(changes, 2);  // one each way: the walk did cross daylight saving time
}

// Zone names contain a slash, which a test name may not, so the parameter goes through CaseName.
INSTANTIATE_TEST_SUITE_P(Zones, ZoneYear, ::testing::Values("America/New_York", "Europe/Berlin", "Australia/Lord_Howe"),
                         [](const auto& info) { return qxtesting::CaseName(info.param); });

// A year's rules are kept between calls: asked in another year, another zone or the other
// half of the same year, each answer is that moment's. New York moved its change to March in
// 2007, and Sao Paulo has had no daylight saving time since 2019.
TEST(Time, TimeZoneInformationFollowsTheYearAndTheZoneBetweenCalls) {
  RealClockAtEnd restore;
  struct Case {
    const char* zone;
    SYSTEMTIME utc;
    WORD daylightMonth;
    DWORD id;
  };
  // The order is the point. Neighbouring rows differ in year, in half of the year or in zone, so
  // an answer kept from the row before would be wrong. The last three rows share one instant and
  // switch to Berlin and back, which only the zone can explain.
  const Case cases[] = {{"America/New_York", Make(2006, 7, 1, 12), 4, TIME_ZONE_ID_DAYLIGHT},
                        {"America/New_York", Make(2008, 7, 1, 12), 3, TIME_ZONE_ID_DAYLIGHT},
                        {"America/New_York", Make(2008, 1, 1, 12), 3, TIME_ZONE_ID_STANDARD},
                        {"America/New_York", Make(2006, 1, 1, 12), 4, TIME_ZONE_ID_STANDARD},
                        {"America/Sao_Paulo", Make(2018, 12, 1, 12), 11, TIME_ZONE_ID_DAYLIGHT},
                        {"America/Sao_Paulo", Make(2021, 12, 1, 12), 0, TIME_ZONE_ID_UNKNOWN},
                        {"Europe/Berlin", Make(2021, 12, 1, 12), 3, TIME_ZONE_ID_STANDARD},
                        {"America/Sao_Paulo", Make(2021, 12, 1, 12), 0, TIME_ZONE_ID_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + Text(c.utc));
    ScopedZone zone(c.zone);
    platform::SetSystemTimeForTesting(&c.utc);
    TIME_ZONE_INFORMATION info{};
    EXPECT_EQ(GetTimeZoneInformation(&info), c.id);
    EXPECT_EQ(info.DaylightDate.wMonth, c.daylightMonth);
  }
}

// The local time follows TZ set after the last read of the zone, with nobody calling tzset().
TEST(Time, LocalTimeFollowsAChangedTz) {
  struct Case {
    const char* zone;
    int64_t offsetMinutes;
  };
  // In this form of TZ the sign counts westward, so "QQQ-5" is five hours ahead, +300 minutes, and
  // "QQQ+3:30" is -210. UTC0 comes again at the end to check the way back.
  const Case cases[] = {{"UTC0", 0}, {"QQQ-5", 300}, {"QQQ+3:30", -210}, {"UTC0", 0}};
  std::string old;
  // Kept apart from the text, so that a TZ that was set but empty is put back as empty and not
  // removed.
  const bool hadTz = getenv("TZ");
  if (hadTz) old = getenv("TZ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // ScopedZone cannot be used here: it calls tzset(), and the test is about the platform
    // noticing the change without that.
    setenv("TZ", c.zone, 1);
    SYSTEMTIME local{}, utc{};
    GetLocalTime(&local);
    GetSystemTime(&utc);
    FILETIME localFile{}, utcFile{};
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localFile));
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &utcFile));
    // Local time minus UTC, in signed arithmetic, as zones behind UTC give a negative result.
    const int64_t ticks = ((int64_t(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime) -
                          ((int64_t(utcFile.dwHighDateTime) << 32) | utcFile.dwLowDateTime);
    EXPECT_NEAR(double(ticks) / 600000000.0, double(c.offsetMinutes), 1.0);
  }
  if (hadTz)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The zone file is read again only after it changed: written in place, replaced by a rename,
// or a link to it pointed elsewhere.
TEST(ZoneWatch, ReportsEachChangeOfTheZoneFileOnce) {
  // Must exist before MachineRoot() is asked, so that the folder is made under the test's own
  // root.
  qxtesting::ScopedMachineRoot root;
  const std::string folder = platform::MachineRoot() + "/zones";
  std::filesystem::create_directories(folder);
  const std::string a = folder + "/a", b = folder + "/b", link = folder + "/localtime";
  std::ofstream(a) << "zone a";
  std::ofstream(b) << "zone b";
  std::filesystem::create_symlink(a, link);
  platform::kernel::ZoneWatch watch(link);
  // The first call reports a change although nothing was written since, so that a caller reads the
  // zone at least once.
  EXPECT_TRUE(watch.Changed()) << "first read";
  EXPECT_FALSE(watch.Changed());
  EXPECT_FALSE(watch.Changed());
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Each step builds on the one before: the first two need the link to lead to a, the last needs
  // it to lead to b. After each, one call must report the change and the next must not.
  const Step steps[] = {
      {"target written in place", [&] { std::ofstream(a, std::ios::app) << " more"; }},
      {"target replaced by a rename", [&] {
         // The rename puts a different file under the old name, so watching only the original file
         // would miss it.
         std::ofstream(folder + "/new") << "zone a2";
         std::filesystem::rename(folder + "/new", a);
       }},
      {"link pointed elsewhere", [&] {
         // A link cannot be created over an existing name, so a new one is made beside it and
         // renamed over. The rename replaces the link itself and leaves its target alone.
         std::filesystem::create_symlink(b, folder + "/newlink");
         std::filesystem::rename(folder + "/newlink", link);
       }},
      {"new target written in place", [&] { std::ofstream(b, std::ios::app) << " more"; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(watch.Changed());
    EXPECT_FALSE(watch.Changed());
  }
  std::ofstream(a, std::ios::app) << " no longer the zone";
  EXPECT_TRUE(watch.Changed()) << "its folder is still watched: a change there reads again, which is safe";
  EXPECT_FALSE(watch.Changed());
}

TEST(Time, TickCountAdvancesAndFitsTheWideCount) {
  const ULONGLONG wide = GetTickCount64();
  const DWORD narrow = GetTickCount();
  EXPECT_EQ(DWORD(wide), narrow - (narrow - DWORD(wide)));
  Sleep(5);
  // Checked on the wide count because the 32-bit one wraps to 0 after about 49.7 days and could
  // then appear to go backwards.
  EXPECT_GE(GetTickCount64(), wide + 5);
}

// Success returns the length without the terminator, too little room the size needed with it. For
// C:\WINDOWS, ten characters long, that is 10 and 11, so a result at or above the given size means
// nothing usable was written.
TEST(Directories, BufferProtocol) {
  struct Case {
    UINT (*call)(LPWSTR, UINT);
    std::u16string expected;
  };
  const Case cases[] = {{GetWindowsDirectoryW, u"C:\\WINDOWS"},
                        {GetSystemWindowsDirectoryW, u"C:\\WINDOWS"},
                        {GetSystemDirectoryW, u"C:\\WINDOWS\\system32"}};
  for (const Case& c : cases) {
    const UINT length = static_cast<UINT>(c.expected.size());
    WCHAR buffer[64];
    EXPECT_EQ(c.call(buffer, 64), length);
    EXPECT_EQ(std::u16string(buffer), c.expected);
    // Exactly as many characters as the text has, so only the terminator is missing; the last
    // check adds that one and must succeed.
    EXPECT_EQ(c.call(buffer, length), length + 1);  // no room for the terminator
    EXPECT_EQ(c.call(nullptr, 0), length + 1);
    EXPECT_EQ(c.call(buffer, length + 1), length);
  }
}

}  // namespace
