// UTF-8 <-> UTF-16: surrogate pairs, malformed input in both modes, the size protocol.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/src/crt/utf_decode.h"
#include "utf.h"

namespace {

// Runs text conversions in both directions and compares exact results, first through the Win32
// calls and then through the platform helpers. ToWide and ToNarrow make the usual pair of calls,
// one to measure and one to fill, and turn a failure into a fixed marker text, so tables of cases
// can compare plain strings. Tests that look at the error code clear it before the call, because a
// leftover value would otherwise pass for a new one. The last two tests give fixed and seeded
// random text to both the platform helpers and a reference converter and demand equal answers.
std::u16string ToWide(const std::string& bytes, DWORD flags, int* result = nullptr) {
  const int needed = MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  // Stored before the failure return, so a caller that asks for the count sees 0 when the
  // conversion is refused.
  if (result) *result = needed;
  // A zero count means failure. Empty input would land here too, since a zero length is itself an
  // error, so no table row passes empty bytes.
  if (needed == 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(needed), u'\0');
  // The second call gets exactly the measured room and must report the same count, which ties the
  // measuring and writing paths together.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), needed),
            needed);
  return out;
}

// The reverse of ToWide. The last two arguments stay null because the used-default pointer is
// refused for UTF-8, as the bad-argument test shows.
std::string ToNarrow(const std::u16string& units, DWORD flags) {
  const int needed =
      WideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()), nullptr, 0, nullptr, nullptr);
  if (needed == 0) return "<fail>";
  std::string out(static_cast<size_t>(needed), '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()), out.data(), needed,
                                nullptr, nullptr),
            needed);
  return out;
}

// One input with its lenient output. valid decides what strict mode must do: give the same text,
// or return 0 with ERROR_NO_UNICODE_TRANSLATION.
struct Utf8Case {
  const char* name;
  // A std::string built with an explicit length can carry the embedded null row; a plain pointer
  // would stop at it.
  std::string bytes;
  std::u16string replaced;  // without MB_ERR_INVALID_CHARS
  bool valid;
};

TEST(Utf, Utf8ToUtf16ReplacesOrRejectsMalformedInput) {
  // The number of U+FFFD marks shows how much input one replacement covers. A cut-off but so far
  // legal prefix such as E2 82 collapses into one mark. Bytes that cannot belong together count
  // one each: A0 may not follow ED, so ED A0 80 gives three marks.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc", true},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC", true},
      {"four bytes -> surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
      {"embedded null", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"lone continuation", "a\x80z", u"a\uFFFDz", false},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD", false},
      {"truncated then ascii", "\xE2\x82z", u"\uFFFDz", false},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"invalid byte", "\xFF", u"\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWide(c.bytes, 0), c.replaced) << c.name;
    SetLastError(0);
    // Starts at a value other than 0, so the check for 0 below proves that the count was stored.
    int result = -1;
    const std::u16string strict = ToWide(c.bytes, MB_ERR_INVALID_CHARS, &result);
    if (c.valid) {
      EXPECT_EQ(strict, c.replaced) << c.name;
    } else {
      EXPECT_EQ(result, 0) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
    }
  }
}

// Each lone surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and a reversed pair is two lone
// halves, so it gives two. The literal before b is split because a hex escape would take b as
// another digit.
TEST(Utf, Utf16ToUtf8ReplacesOrRejectsLoneSurrogates) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string replaced;
    bool valid;
  } cases[] = {
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", true},
      {"lone high", std::u16string(u"a\xD83D", 2) + u"b", "a\xEF\xBF\xBD" "b", false},
      {"lone low", std::u16string(1, u'\xDE00'), "\xEF\xBF\xBD", false},
      {"reversed pair", std::u16string(u"\xDE00\xD83D", 2), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNarrow(c.units, 0), c.replaced) << c.name;
    SetLastError(0);
    if (c.valid) {
      EXPECT_EQ(ToNarrow(c.units, WC_ERR_INVALID_CHARS), c.replaced) << c.name;
    } else {
      // ToNarrow gives up after the measuring call, so the error read next comes from that call:
      // strict mode must refuse even when nothing is written.
      EXPECT_EQ(ToNarrow(c.units, WC_ERR_INVALID_CHARS), "<fail>") << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
    }
  }
}

TEST(Utf, SizeProtocolAndTerminator) {
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR wide[3];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 3), 3);
  EXPECT_EQ(std::u16string(wide), u"h\u00E9");
  // Four bytes: one for h, two for U+00E9 and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);

  SetLastError(0);
  WCHAR small[2];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[2];
  SetLastError(0);
  // Two units go in, but U+00E9 alone fills both bytes and the a has no room. The destination size
  // counts bytes, not characters.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9a", 2, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // CP_ACP is UTF-8 here.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9", 2, wide, 3), 1);
  EXPECT_EQ(wide[0], u'\u00E9');
}

TEST(Utf, BadArgumentsFailWithTheDocumentedErrors) {
  struct Case {
    const char* name;
    int result;
    DWORD error;
  };
  // Both buffers have room for the one-character input, so a row fails because of the argument it
  // names and not for lack of space.
  WCHAR wide[4];
  char narrow[4];
  BOOL usedDefault = FALSE;
  // Each lambda clears the error, makes one call and saves result and error together, before the
  // next row of the table can overwrite the error.
  auto mb = [&](UINT cp, DWORD flags, const char* src, int len, WCHAR* dst, int dstLen) {
    SetLastError(0);
    const int r = MultiByteToWideChar(cp, flags, src, len, dst, dstLen);
    return Case{"", r, GetLastError()};
  };
  auto wc = [&](UINT cp, DWORD flags, const WCHAR* src, int len, BOOL* used) {
    SetLastError(0);
    const int r = WideCharToMultiByte(cp, flags, src, len, narrow, 4, nullptr, used);
    return Case{"", r, GetLastError()};
  };
  const std::pair<const char*, Case> cases[] = {
      {"unknown code page", mb(1252, 0, "a", 1, wide, 4)},
      {"NULL source", mb(CP_UTF8, 0, nullptr, 1, wide, 4)},
      {"zero length", mb(CP_UTF8, 0, "a", 0, wide, 4)},
      {"NULL destination with a size", mb(CP_UTF8, 0, "a", 1, nullptr, 4)},
      {"negative destination size", mb(CP_UTF8, 0, "a", 1, wide, -2)},
      {"flag UTF-8 does not take", mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 4)},
      {"used-default with UTF-8", wc(CP_UTF8, 0, u"a", 1, &usedDefault)},
      {"wide flag UTF-8 does not take", wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, nullptr)},
  };
  // Paired with cases by index, and the loop counts over cases, so a new row needs its error code
  // at the same position here.
  const DWORD expected[] = {ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
                            ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
                            ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].second.result, 0) << cases[i].first;
    EXPECT_EQ(cases[i].second.error, expected[i]) << cases[i].first;
  }
}

TEST(Utf, PlatformHelpersRoundTrip) {
  const std::u16string text = u"C:\\Temp\\caf\u00E9 \U0001F600";
  EXPECT_EQ(platform::ToUtf16(platform::ToUtf8(text)), text);
  EXPECT_EQ(platform::ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_FALSE(platform::ToUtf8Strict(std::u16string(1, u'\xD800')).has_value());
  // C3 opens a two-byte sequence whose second byte never comes, so strict mode returns no value.
  EXPECT_FALSE(platform::ToUtf16Strict("\xC3").has_value());
  EXPECT_EQ(platform::ToUtf8(static_cast<const WCHAR*>(nullptr)), "");
}

// The conversions copy a leading ASCII run in one pass and decode the rest; every text must
// come out exactly as the character-by-character rule gives it, malformed input included.
void ExpectSameAsReference(const std::u16string& wide, const std::string& narrow, const std::string& label) {
  using namespace platform::utf_detail;
  // Dereferencing the reference result relies on it holding a value for every input when its
  // strict flag is false.
  EXPECT_EQ(platform::ToUtf8(wide), *ReferenceUtf16To8(wide, false)) << label;
  // Strict results are compared as optionals, so both sides must agree on refusing the input as
  // well as on the text.
  EXPECT_EQ(platform::ToUtf8Strict(wide), ReferenceUtf16To8(wide, true)) << label;
  EXPECT_EQ(platform::ToUtf16(narrow), *ReferenceUtf8To16(narrow, false)) << label;
  EXPECT_EQ(platform::ToUtf16Strict(narrow), ReferenceUtf8To16(narrow, true)) << label;
}

TEST(Utf, AsciiRunThenRestMatchesReference) {
  // wide and narrow are converted separately and need not spell the same text: one row pairs a
  // lone D800 with a cut-off C3.
  const struct {
    const char* label;
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {"empty", u"", ""},
      {"all ascii", u"Win32_LogicalDisk.DeviceID=\"C:\"", "Win32_LogicalDisk.DeviceID=\"C:\""},
      {"ascii edge", u"\x7F\x80", "\x7F\xC2\x80"},
      {"first unit non-ascii", u"\u00E9abc", "\xC3\xA9" "abc"},
      {"pair after run", u"disk \U0001F600 x", "disk \xF0\x9F\x98\x80 x"},
      {"lone high after run", std::u16string(u"ab") + u'\xD800', "ab\xC3"},
      {"lone low after run", std::u16string(u"ab") + u'\xDC00' + u"cd", "ab\x80" "cd"},
      {"high then ascii", std::u16string(u"a") + u'\xD83D' + u"b", "a\xE2\x82" "b"},
      {"bad lead after run", u"ab", "ab\xFF\xC0\xF5"},
      {"overlong and surrogate bytes", u"a", "a\xE0\x80\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) ExpectSameAsReference(c.wide, c.narrow, c.label);
}

TEST(Utf, SeededRandomTextMatchesReference) {
  // Mostly ASCII with the units and bytes that make or break sequences mixed in.
  const char16_t wideUnits[] = {u'a', u'Z', u' ', u'\x7F', u'\x80', u'\xE9', u'\x0434', u'\xFFFD',
                                u'\xD800', u'\xDBFF', u'\xDC00', u'\xDFFF', u'\xD83D', u'\xDE00'};
  const unsigned char narrowBytes[] = {'a', 'Z', ' ', 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xA9,
                                       0xE0, 0xA0, 0xED, 0x9F, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF};
  // The fixed seed makes each run repeat the same texts. Adding, dropping or reordering draws
  // changes the later rounds.
  std::mt19937 rng(22);
  for (int round = 0; round < 4000; ++round) {
    // The run is 0 to 23 characters and the tail 0 to 7, so either may be empty and the switch
    // from plain ASCII to mixed content falls at many offsets.
    const size_t asciiRun = rng() % 24, tail = rng() % 8;
    std::u16string wide(asciiRun, u'x');
    std::string narrow(asciiRun, 'x');
    for (size_t i = 0; i < tail; ++i) {
      wide += wideUnits[rng() % std::size(wideUnits)];
      narrow += static_cast<char>(narrowBytes[rng() % std::size(narrowBytes)]);
    }
    ExpectSameAsReference(wide, narrow, "round " + std::to_string(round));
  }
}

}  // namespace
