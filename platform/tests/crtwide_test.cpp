// Wide string routines with Microsoft's semantics: the _s functions' results, "C" locale case
// rules, and number parsing with 32-bit LONG/ULONG.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "utf.h"

namespace {

// Calls the wide string routines directly and compares their results, the buffers they leave and
// errno with fixed expectations. Comparison and number parsing run from tables of cases, while the
// copy test sends one small buffer through a sequence in which an append relies on what the call
// before it stored. A successful call does not clear errno, so it is set to zero before a call
// that must leave it at zero.
TEST(CrtWide, CaseInsensitiveComparisonFoldsOnlyAsciiToLowerCase) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    int sign;
  } cases[] = {
      {u"Disk", u"DISK", 0},
      {u"abc", u"ABD", -1},
      {u"abc", u"ab", 1},
      {u"\u00C9", u"\u00E9", -1},  // only A-Z fold in the "C" locale
      {u"_", u"A", -1},            // '_' (0x5F) sorts below 'a' (0x61), not above 'A'
      {u"", u"", 0},
  };
  for (const auto& c : cases) {
    const int r = _wcsicmp(c.a, c.b);
    // The size of a nonzero result means nothing, so it is reduced to -1, 0 or 1. For "abc"
    // against "ab", 'c' meets the terminator and gives 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  // The count of 3 ends the comparison before 'X' and 'y', which differ even when folded.
  EXPECT_EQ(_wcsnicmp(u"abcX", u"ABCy", 3), 0);
  errno = 0;
  EXPECT_EQ(_wcsicmp(nullptr, u"a"), _NLSCMPERROR);
  EXPECT_EQ(errno, EINVAL);
}

TEST(CrtWide, ExactRoutinesCompareCodeUnits) {
  // The backslashes stand at 2 and 10, "system32" fills 11 to 18, and the terminator is at 19.
  const WCHAR text[] = u"C:\\WINDOWS\\system32";
  EXPECT_EQ(wcslen(text), 19u);
  EXPECT_EQ(wcschr(text, u'\\'), text + 2);
  EXPECT_EQ(wcsrchr(text, u'\\'), text + 10);
  EXPECT_EQ(wcsstr(text, u"system"), text + 11);
  EXPECT_EQ(wcsstr(text, u"SYSTEM"), nullptr);
  EXPECT_EQ(wcschr(text, 0), text + 19);
  EXPECT_LT(wcscmp(u"a", u"b"), 0);
  EXPECT_GT(wcscmp(u"\xD800", u"a"), 0);  // unsigned code units
  EXPECT_EQ(wcsncmp(u"abcd", u"abce", 3), 0);
}

TEST(CrtWide, CopyFunctionsTerminateOrEmptyTheDestination) {
  // Room for three characters and the terminator. A count of 3 therefore fits, a count of 4 fails
  // and empties the buffer, and _TRUNCATE keeps "abc" but reports the cut.
  WCHAR dst[4];
  EXPECT_EQ(wcsncpy_s(dst, 4, u"abcdef", 3), 0);
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(wcsncpy_s(dst, 4, u"abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(wcsncpy_s(dst, 4, u"abcdef", 4), ERANGE);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(wcsncpy_s(dst, 4, u"ab", _TRUNCATE), 0);
  EXPECT_EQ(std::u16string(dst), u"ab");

  EXPECT_EQ(wcscpy_s(dst, 4, u"abc"), 0);
  EXPECT_EQ(wcscpy_s(dst, 4, u"abcd"), ERANGE);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(wcscpy_s(dst, 4, nullptr), EINVAL);
  EXPECT_EQ(wcscpy_s(nullptr, 4, u"a"), EINVAL);

  // These overloads take the size 4 from the array type. "ab" plus "c" fills it exactly, so
  // appending "d" must fail.
  EXPECT_EQ(wcscpy_s(dst, u"ab"), 0);
  EXPECT_EQ(wcscat_s(dst, u"c"), 0);
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(wcscat_s(dst, u"d"), ERANGE);
  EXPECT_EQ(dst[0], 0);
}

TEST(CrtWide, UpperAndLowerCaseChangeOnlyAsciiLetters) {
  WCHAR text[] = u"Disk c:\u00E9";
  EXPECT_EQ(_wcsupr_s(text, std::size(text)), 0);
  EXPECT_EQ(std::u16string(text), u"DISK C:\u00E9");
  EXPECT_EQ(_wcslwr_s(text), 0);
  EXPECT_EQ(std::u16string(text), u"disk c:\u00E9");
  // With no terminator in the given 2 units, the call must report an error and not read on.
  WCHAR unterminated[2] = {u'a', u'b'};
  EXPECT_EQ(_wcsupr_s(unterminated, 2), EINVAL);
  EXPECT_EQ(towupper(u'q'), u'Q');
  EXPECT_EQ(towupper(u'\u00E9'), u'\u00E9');
}

TEST(CrtWide, NumberParsing) {
  struct Case {
    const WCHAR* text;
    int base;
    ULONGLONG value;
    // Counted from the start of the text, with skipped spaces, sign and prefix: "  42xyz" gives 2
    // + 2 = 4. In "0xg" only the "0" is a number, and without digits the end pointer returns to
    // the start.
    size_t consumed;
    int error;
  } cases[] = {
      {u"  42xyz", 10, 42, 4, 0},
      {u"+7", 10, 7, 2, 0},
      {u"-1", 10, UINT64_MAX, 2, 0},  // negated modulo 2^64
      {u"18446744073709551615", 10, UINT64_MAX, 20, 0},
      {u"18446744073709551616", 10, UINT64_MAX, 20, ERANGE},
      {u"0x1F", 16, 31, 4, 0},
      {u"0x1F", 0, 31, 4, 0},
      {u"017", 0, 15, 3, 0},
      {u"0xg", 16, 0, 1, 0},
      {u"abc", 10, 0, 0, 0},
      {u"", 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    WCHAR* end = nullptr;
    errno = 0;
    EXPECT_EQ(_wcstoui64(c.text, &end, c.base), c.value) << platform::ToUtf8(c.text);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    EXPECT_EQ(errno, c.error);
  }
}

TEST(CrtWide, LongAndUlongAre32Bit) {
  errno = 0;
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, 0);
  // One more than 2^32 - 1 is clamped to it; a 64-bit long would return 4294967296 without an
  // error.
  EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 4294967295u);
  // Still ERANGE from the overflow above, which would let the next check pass by itself.
  errno = 0;
  EXPECT_EQ(wcstol(u"-2147483649", nullptr, 10), INT32_MIN);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wtoi(u" -17 apples"), -17);
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000LL);
  WCHAR* end = nullptr;
  EXPECT_DOUBLE_EQ(wcstod(u"1.5e3 rest", &end), 1500.0);
  EXPECT_EQ(std::u16string(end), u" rest");
}

}  // namespace
