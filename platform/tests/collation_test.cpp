// The one-pass comparison CompareStringW uses against the level-by-level rule: the same sign
// for a table of cases that tells the levels apart and for random strings over characters
// whose weights differ (letters of both cases, accents, digits, symbols, characters beyond
// Latin-1), under every combination of flags.
#include "platform/src/core/collation.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "winnls.h"

namespace {

using platform::collation::Compare;
using platform::collation::CompareByLevels;

constexpr DWORD kFlagSets[] = {0,
                               NORM_IGNORECASE,
                               LINGUISTIC_IGNORECASE,
                               NORM_IGNORENONSPACE,
                               NORM_IGNORESYMBOLS,
                               NORM_IGNORECASE | NORM_IGNORENONSPACE,
                               NORM_IGNORECASE | NORM_IGNORESYMBOLS,
                               NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS,
                               NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS};

struct Case {
  std::u16string a, b;
  DWORD flags;
  int expected;
};

TEST(Collation, OnePassAnswersAsTheLevelsDo) {
  const Case cases[] = {
      {u"Win32_LogicalDisk", u"Win32_LogicalDisk", 0, 0},
      {u"", u"", 0, 0},
      {u"", u"a", 0, -1},
      {u"C:", u"c:", 0, 1},  // case decides last: lower before upper
      {u"C:", u"c:", NORM_IGNORECASE, 0},
      {u"Ab", u"aC", 0, -1},           // a base difference beats an earlier case one
      {u"\u00E9a", u"eB", 0, -1},      // ... and an earlier accent one
      {u"\u00E9b", u"Eb", 0, 1},       // accent before case, whatever their positions
      {u"E\u00E9", u"\u00E9E", 0, -1}, // the first accent difference decides
      {u"\u00E9", u"e", NORM_IGNORENONSPACE, 0},
      {u"\u00C9", u"e", NORM_IGNORENONSPACE, 1},  // case still counts
      {u"\u00C9", u"e", NORM_IGNORENONSPACE | NORM_IGNORECASE, 0},
      {u"ab", u"abC", 0, -1},  // length beats case and accent
      {u"AB", u"ab\u00E9", 0, -1},
      {u"a-b", u"ab", NORM_IGNORESYMBOLS, 0},
      {u"a-B", u"ab!", NORM_IGNORESYMBOLS, 1},
      {u"--", u"", NORM_IGNORESYMBOLS, 0},
      {u"a-", u"a", 0, 1},
      {u"_x", u"1", 0, -1},  // symbols < digits < letters
      {u"9", u"a", 0, -1},
      {u"\u00FE", u"z", 0, 1},  // thorn after z
      {u"\u0416", u"\u0436", 0, -1},  // beyond Latin-1: code points, case kept
      {u"\u0416", u"\u0436", NORM_IGNORECASE, -1},
      {std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3), 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " flags " << c.flags);
    const int na = static_cast<int>(c.a.size()), nb = static_cast<int>(c.b.size());
    EXPECT_EQ(CompareByLevels(c.a.data(), na, c.b.data(), nb, c.flags), c.expected);
    EXPECT_EQ(Compare(c.a.data(), na, c.b.data(), nb, c.flags), c.expected);
    EXPECT_EQ(Compare(c.b.data(), nb, c.a.data(), na, c.flags), -c.expected);
  }
}

TEST(Collation, OnePassMatchesTheLevelsOnRandomStrings) {
  const std::u16string alphabet = u"aAbBeEzZ09-_ !\u00E9\u00C9\u00E8\u00DF\u00FE\u00D7\u0416\u0436\u20AC";
  std::mt19937 random(22);  // fixed seed: a failure repeats
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 6);
  auto make = [&] {
    std::u16string s;
    for (int n = length(random); n > 0; --n) s += alphabet[pick(random)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::u16string a = make();
    std::u16string b = make();
    if (round % 4 == 0) {  // near-equal pairs: one character changed
      b = a;
      if (!b.empty()) b[static_cast<size_t>(round) % b.size()] = alphabet[pick(random)];
    }
    const DWORD flags = kFlagSets[static_cast<size_t>(round) % std::size(kFlagSets)];
    const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
    ASSERT_EQ(Compare(a.data(), na, b.data(), nb, flags), CompareByLevels(a.data(), na, b.data(), nb, flags))
        << "round " << round << " flags " << flags;
  }
}

}  // namespace
