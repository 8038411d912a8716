// The wide printf family: conversions, sizes, flags, precision and each function's rule for
// output that does not fit.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <strsafe.h>
#include <windows.h>

#include "utf.h"

namespace {

// Formats through swprintf_s into an ample buffer.
std::u16string Fmt(const WCHAR* format, ...) {
  // The 512 units include the terminator. Output that does not fit gives a negative count and so
  // the error marker, not a shortened string.
  WCHAR buffer[512];
  va_list args;
  va_start(args, format);
  const int n = vswprintf_s(buffer, 512, format, args);
  va_end(args);
  if (n < 0) return u"<error>";
  // Built from the returned count, so a count that disagrees with the text shows up as a mismatch.
  return std::u16string(buffer, static_cast<size_t>(n));
}

struct FormatCase {
  std::u16string actual;
  std::u16string expected;
};

// Makes failure messages readable. Lone surrogates all become the same replacement character, so
// two different ones would compare equal here.
std::string Narrow(const std::u16string& s) { return platform::ToUtf8(s); }

void ExpectCases(const std::initializer_list<FormatCase>& cases) {
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(c.actual), Narrow(c.expected)) << "case " << i;
    ++i;
  }
}

TEST(WideFormat, StringAndCharacterConversionsFollowTheWideFormatRules) {
  // Typed null pointers, since a variadic call does no conversion to the pointer type the format
  // expects.
  const WCHAR* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  // In a wide format %s takes wide text and %S narrow. An h prefix forces narrow and an l or w
  // prefix wide, whatever the case of the letter. Precision cuts before width pads: %5.1s of xyz
  // gives four blanks and x.
  ExpectCases({
      {Fmt(u"[%s]", u"wide"), u"[wide]"},
      {Fmt(u"[%S]", "narrow"), u"[narrow]"},
      {Fmt(u"[%ls|%ws]", u"a", u"b"), u"[a|b]"},
      {Fmt(u"[%hs|%hS]", "a", "b"), u"[a|b]"},
      {Fmt(u"[%lS]", u"wide"), u"[wide]"},
      {Fmt(u"[%S]", "caf\xC3\xA9 \xF0\x9F\x98\x80"), u"[caf\u00E9 \U0001F600]"},
      {Fmt(u"[%s|%S]", nullWide, nullNarrow), u"[(null)|(null)]"},
      {Fmt(u"[%c%C%lc%hc]", u'\u00E9', 'x', u'w', 'n'), u"[\u00E9xwn]"},
      {Fmt(u"[%5s|%-5s|%.2s|%5.1s]", u"ab", u"ab", u"abc", u"xyz"), u"[   ab|ab   |ab|    x]"},
      {Fmt(u"[%.3S]", "abcdef"), u"[abc]"},
      {Fmt(u"[%*s|%-*s]", 4, u"a", 3, u"b"), u"[   a|b  ]"},
      {Fmt(u"[%05s]", u"ab"), u"[000ab]"},
      {Fmt(u"100%%"), u"100%"},
  });
}

// Short sizes keep only the low bits of the promoted argument: 70000 - 65536 is 4464, 200 - 256 is
// -56 and 300 - 256 is 44.
TEST(WideFormat, IntegerSizesReadTheDocumentedWidths) {
  // %ld is 32-bit on the platform: the next argument must still be read correctly.
  ExpectCases({
      {Fmt(u"%ld %d", static_cast<LONG>(-5), 7), u"-5 7"},
      {Fmt(u"%lu %lx", static_cast<ULONG>(4000000000u), static_cast<ULONG>(0xDEADBEEF)), u"4000000000 deadbeef"},
      {Fmt(u"%I64u", static_cast<ULONGLONG>(18446744073709551615ull)), u"18446744073709551615"},
      {Fmt(u"%I64d %d", static_cast<LONGLONG>(-9000000000LL), 1), u"-9000000000 1"},
      {Fmt(u"%I64x %I64X", static_cast<ULONGLONG>(0xABCDEF0123ull), static_cast<ULONGLONG>(0xABCull)),
       u"abcdef0123 ABC"},
      {Fmt(u"%lld %llu", static_cast<long long>(INT64_MIN), static_cast<unsigned long long>(UINT64_MAX)),
       u"-9223372036854775808 18446744073709551615"},
      {Fmt(u"%I32d %I32u", -1, 4294967295u), u"-1 4294967295"},
      {Fmt(u"%Id %Iu %zu", static_cast<INT_PTR>(-3), static_cast<SIZE_T>(1) << 40, static_cast<size_t>(9)),
       u"-3 1099511627776 9"},
      {Fmt(u"%hd %hu %hhd %hhu", 70000, 70000, 200, 300), u"4464 4464 -56 44"},
      {Fmt(u"%u %x %X %o", -1, 255, 255, 8), u"4294967295 ff FF 10"},
      {Fmt(u"%i", INT32_MIN), u"-2147483648"},
  });
}

// Precision counts digits without the sign, so %+04.3d of 60 is +060. A precision also turns off
// zero padding: %08.3d of 5 is five blanks and 005. Zero with precision 0 prints no digits. A
// negative starred width means left-aligned, and a negative starred precision counts as absent.
TEST(WideFormat, FlagsWidthAndPrecisionOfIntegers) {
  ExpectCases({
      {Fmt(u"%+04.3d|%+04.3d|%+04.3d|%+04.3d|%+04.3d", 0, 60, -300, 330, -1000), u"+000|+060|-300|+330|-1000"},
      {Fmt(u"%04.4d %02.2d %03.3d", 2009, 7, 42), u"2009 07 042"},
      {Fmt(u"%02d/%02d/%d %02d:%02d:%02d.%03d", 3, 9, 2024, 5, 7, 0, 42), u"03/09/2024 05:07:00.042"},
      {Fmt(u"[%5d|%-5d|%05d|%-05d]", 42, 42, -42, 42), u"[   42|42   |-0042|42   ]"},
      {Fmt(u"[% d|% d|%+d|%+u]", 5, -5, 5, 5u), u"[ 5|-5|+5|5]"},
      {Fmt(u"[%#x|%#X|%#o|%#x|%#o]", 255, 255, 8, 0, 0), u"[0xff|0XFF|010|0|0]"},
      {Fmt(u"[%#08x]", 255), u"[0x0000ff]"},
      {Fmt(u"[%.0d|%.0u|%5.0d]", 0, 0u, 0), u"[||     ]"},
      {Fmt(u"[%*d|%-*d|%.*d]", 5, 1, 3, 2, 4, 3), u"[    1|2  |0003]"},
      {Fmt(u"[%*d|%.*d]", -4, 1, -1, 7), u"[1   |7]"},
      {Fmt(u"[%08.3d]", 5), u"[     005]"},
  });
}

// Pointers print as sixteen uppercase hex digits without a prefix, so %20p adds four blanks. %Lf
// receives an ordinary double, so the L must not make the formatter fetch a wider type.
TEST(WideFormat, PointersAndFloatingPoint) {
  ExpectCases({
      {Fmt(u"%p", reinterpret_cast<void*>(0x1234ABCDull)), u"000000001234ABCD"},
      {Fmt(u"%p", nullptr), u"0000000000000000"},
      {Fmt(u"[%20p]", reinterpret_cast<void*>(0xFFull)), u"[    00000000000000FF]"},
      {Fmt(u"%f %.2f %e %g", 1.5, 2.345, 12345.678, 0.0001), u"1.500000 2.35 1.234568e+04 0.0001"},
      {Fmt(u"[%8.3f|%-8.1f|%+.1f]", 3.14159, 2.0, 1.0), u"[   3.142|2.0     |+1.0]"},
      {Fmt(u"%Lf", 1.25), u"1.250000"},
  });
}

TEST(WideFormat, RefusesPercentNAndUnknownConversions) {
  // Starts with text in it, so the check on the first unit proves that a refused format empties
  // the buffer.
  WCHAR buffer[32] = u"untouched";
  int count = 0;
  errno = 0;
  EXPECT_EQ(swprintf_s(buffer, 32, u"abc%n", &count), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(buffer[0], 0);
  // Still 0: the refused %n must not write through its pointer.
  EXPECT_EQ(count, 0);
  // An unknown letter and a format that ends in a bare percent sign are errors; neither is copied
  // to the output as text.
  EXPECT_EQ(_scwprintf(u"%y"), -1);
  EXPECT_EQ(_scwprintf(u"trailing %"), -1);
}

TEST(WideFormat, SwprintfSEmptiesTheBufferWhenOutputDoesNotFit) {
  // Room for five characters and the terminator, so 12345 just fits and one more digit fails.
  WCHAR buffer[6];
  EXPECT_EQ(swprintf_s(buffer, 6, u"%s", u"12345"), 5);
  EXPECT_EQ(std::u16string(buffer), u"12345");
  errno = 0;
  EXPECT_EQ(swprintf_s(buffer, 6, u"%s", u"123456"), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(swprintf_s(nullptr, 6, u"x"), -1);
  EXPECT_EQ(swprintf_s(buffer, 6, nullptr), -1);
  EXPECT_EQ(buffer[0], 0);
  // The array form takes the size from the type.
  WCHAR fixed[4];
  // Four units hold 123 with its terminator; 1234 would need a fifth.
  EXPECT_EQ(swprintf_s(fixed, u"%d", 123), 3);
  EXPECT_EQ(swprintf_s(fixed, u"%d", 1234), -1);
}

struct SnCase {
  // The size told to the function. The real buffer is larger, so writes past this point can be
  // seen.
  size_t sizeOfBuffer;
  // The most characters to write, or _TRUNCATE to keep as many as fit.
  size_t count;
  const WCHAR* text;
  int result;
  const WCHAR* contents;
};

TEST(WideFormat, SnwprintfSTruncatesOnlyWhenAsked) {
  // The result is -1 whenever text is lost, even if the caller asked for truncation, so only
  // contents tells a shortened string from an emptied one.
  const SnCase cases[] = {
      {8, _TRUNCATE, u"abc", 3, u"abc"},
      {8, _TRUNCATE, u"abcdefgh", -1, u"abcdefg"},
      {8, _TRUNCATE, u"abcdefg", 7, u"abcdefg"},
      {8, 3, u"abcdef", -1, u"abc"},
      {8, 3, u"ab", 2, u"ab"},
      {4, 10, u"abcdef", -1, u""},  // count beyond the buffer: does not fit, emptied
      {4, 10, u"abc", 3, u"abc"},
  };
  for (const auto& c : cases) {
    WCHAR buffer[16];
    // The fill character acts as a guard: the unit at index sizeOfBuffer must still hold it after
    // the call.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(_snwprintf_s(buffer, c.sizeOfBuffer, c.count, u"%s", c.text), c.result) << Narrow(c.text);
    EXPECT_EQ(Narrow(buffer), Narrow(c.contents)) << Narrow(c.text);
    EXPECT_EQ(buffer[c.sizeOfBuffer], u'#') << "wrote past the buffer";
  }
}

TEST(WideFormat, SnwprintfLeavesAnExactlyFullBufferUnterminated) {
  struct Case {
    const WCHAR* text;
    int result;
    size_t written;
    bool terminated;
  } cases[] = {
      {u"abc", 3, 3, true},
      {u"abcd", 4, 4, false},
      {u"abcdef", -1, 4, false},
  };
  for (const auto& c : cases) {
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(_snwprintf(buffer, 4, u"%s", c.text), c.result) << Narrow(c.text);
    EXPECT_EQ(std::u16string(buffer, c.written), std::u16string(c.text, c.written));
    // For the full cases written is 4, just past the stated size, so this unit must still be the
    // fill character and not a terminator.
    EXPECT_EQ(buffer[c.written] == 0, c.terminated) << Narrow(c.text);
    EXPECT_EQ(buffer[4 + (c.terminated ? 1 : 0)], u'#');
  }
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%d", 12345), 5);  // size query
}

TEST(WideFormat, IsoSwprintfAndLengthQueries) {
  WCHAR buffer[4];
  EXPECT_EQ(swprintf(buffer, 4, u"%d", 123), 3);
  EXPECT_EQ(swprintf(buffer, 4, u"%d", 1234), -1);
  // Unlike _snwprintf, a failed swprintf must still leave the last unit as a terminator.
  EXPECT_EQ(buffer[3], 0);
  // The key and equals sign take 4 characters and 1099511627776 takes 13, which makes 17.
  EXPECT_EQ(_scwprintf(u"%s=%I64u", u"key", static_cast<ULONGLONG>(1) << 40), 17);
}

TEST(WideFormat, StringCchPrintfTruncatesAndTerminates) {
  WCHAR buffer[6];
  EXPECT_EQ(StringCchPrintfW(buffer, 6, u"%d-%s", 12, u"ab"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"12-ab");
  // The full text 123-abc needs eight units with its terminator. The first five characters are
  // kept and terminated, and the loss is still reported.
  EXPECT_EQ(StringCchPrintfW(buffer, 6, u"%d-%s", 123, u"abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"123-a");
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // The cast comes before the addition because the limit is the largest int, and adding 1 in that
  // type would overflow.
  EXPECT_EQ(StringCchPrintfW(buffer, static_cast<size_t>(STRSAFE_MAX_CCH) + 1, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfW(nullptr, 6, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(WideFormat, StringCchCopyCatAndLength) {
  WCHAR buffer[6];
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"abc"), S_OK);
  EXPECT_EQ(StringCchCatW(buffer, 6, u"de"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // The buffer already holds five characters and a terminator, so nothing of the new text can be
  // added and the old text stays.
  EXPECT_EQ(StringCchCatW(buffer, 6, u"f"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  size_t length = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 10, &length), S_OK);
  EXPECT_EQ(length, 3u);
  // The limit includes the terminator: abc needs 4, so 3 is refused and length is set to 0.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 3, &length), STRSAFE_E_INVALID_PARAMETER);
}

TEST(WideFormat, StreamOutputIsUtf8) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  ASSERT_NE(stream, nullptr);
  // Counts characters, not bytes: 9 for the label and blank, 4 for the word, then a blank, a digit
  // and the newline make 16. The accented letter takes two bytes in the stream.
  EXPECT_EQ(fwprintf(stream, u"logging: %s %d\n", u"caf\u00E9", 5), 16);
  // The surrogate pair must come out as a single four-byte sequence, and no newline is added.
  EXPECT_EQ(fputws(u"\U0001F600", stream), 0);
  // Closing comes before the read because open_memstream guarantees data and size only after a
  // flush or close. The buffer outlives the stream and has to be freed separately.
  std::fclose(stream);
  EXPECT_EQ(std::string(data, size), "logging: caf\xC3\xA9 5\n\xF0\x9F\x98\x80");
  std::free(data);
}

}  // namespace
