// The machine's one case rule, and every place that compares names with it: CompareStringOrdinal,
// file names under the root and registry key and value names all find the same pairs equal.
// The "C"-locale _wcsicmp folds A-Z only, so it never finds equal what the rule keeps apart.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <casefold.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

struct NamePair {
  const char* label;
  std::u16string a, b;
  bool same;  // under the machine's rule
};

// Scripts and the units whose mapping is not a plain ASCII-style shift.
const std::vector<NamePair> kPairs = {
    {"Ascii", u"Disk", u"dISK", true},
    {"AsciiDiffers", u"Disk", u"Disc", false},
    {"Latin1", u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
    {"YWithDiaeresisIsInLatinExtendedA", u"\u00ff", u"\u0178", true},
    {"MicroSignIsGreekMu", u"\u00b5", u"\u039c", true},
    {"MicroSignAndSmallMu", u"\u00b5", u"\u03bc", true},
    {"DotlessIIsI", u"\u0131", u"I", true},
    {"DottedCapitalIIsNotI", u"\u0130", u"i", false},
    {"LongSIsS", u"\u017f", u"s", true},
    {"SharpSHasNoSimpleUppercase", u"\u00df", u"\u1e9e", false},
    {"LatinExtendedA", u"\u0151\u0142", u"\u0150\u0141", true},
    {"LatinExtendedBTitlecase", u"\u01c6", u"\u01c5", true},
    {"GreekFinalSigma", u"\u03c2", u"\u03c3", true},
    {"GreekTonos", u"\u03ac", u"\u0386", true},
    {"Cyrillic", u"\u0434\u0438\u0441\u043a", u"\u0414\u0418\u0421\u041a", true},
    {"CyrillicIo", u"\u0451", u"\u0401", true},
    {"Armenian", u"\u0561\u0562", u"\u0531\u0532", true},
    {"Georgian", u"\u10d0", u"\u1c90", true},
    {"Cherokee", u"\uab70", u"\u13a0", true},
    {"FullwidthLatin", u"\uff41", u"\uff21", true},
    {"KelvinSignIsNotK", u"\u212a", u"k", false},
    {"SupplementaryPlaneIsExact", u"\U00010428", u"\U00010400", false},
};

class CaseRule : public ::testing::TestWithParam<NamePair> {};

TEST_P(CaseRule, FoldAndCompareStringOrdinalAgree) {
  const NamePair& p = GetParam();
  EXPECT_EQ(platform::EqualsNoCase(p.a, p.b), p.same);
  EXPECT_EQ(platform::FoldCase(p.a) == platform::FoldCase(p.b), p.same);
  EXPECT_EQ(platform::HashNoCase(p.a) == platform::HashNoCase(p.b), p.same);
  EXPECT_EQ(CompareStringOrdinal(p.a.c_str(), -1, p.b.c_str(), -1, TRUE) == CSTR_EQUAL, p.same);
  EXPECT_EQ(CompareStringOrdinal(p.a.c_str(), -1, p.b.c_str(), -1, FALSE) == CSTR_EQUAL, p.a == p.b);
  // The CRT's "C" locale folds A-Z only: it may keep apart what the rule joins, never the reverse.
  if (_wcsicmp(p.a.c_str(), p.b.c_str()) == 0) {
    EXPECT_TRUE(p.same);
  }
}

TEST_P(CaseRule, FileNamesUnderTheRootMatchTheSamePairs) {
  const NamePair& p = GetParam();
  qxtesting::ScopedMachineRoot root;
  const std::u16string dir = u"C:\\WINDOWS\\";
  HANDLE made = CreateFileW((dir + p.a).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  HANDLE found = CreateFileW((dir + p.b).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(found != INVALID_HANDLE_VALUE, p.same);
  if (found != INVALID_HANDLE_VALUE) CloseHandle(found);
}

TEST_P(CaseRule, RegistryKeyAndValueNamesMatchTheSamePairs) {
  const NamePair& p = GetParam();
  qxtesting::ScopedMachineRoot root;
  HKEY parent = nullptr, made = nullptr, found = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QxFold", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(parent, p.a.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr), ERROR_SUCCESS);
  RegCloseKey(made);
  const LONG opened = RegOpenKeyExW(parent, p.b.c_str(), 0, KEY_READ, &found);
  EXPECT_EQ(opened == ERROR_SUCCESS, p.same);
  if (opened == ERROR_SUCCESS) RegCloseKey(found);

  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(parent, p.a.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(parent, p.b.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS, p.same);
  RegCloseKey(parent);
}

INSTANTIATE_TEST_SUITE_P(Pairs, CaseRule, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<NamePair>& info) { return std::string(info.param.label); });

TEST(CaseRuleTable, EveryUnitFoldsToAFixedPoint) {
  // Folding is idempotent, so a stored fold folded again is unchanged.
  for (unsigned c = 0; c <= 0xFFFF; ++c) {
    const char16_t f = platform::FoldCase(static_cast<char16_t>(c));
    ASSERT_EQ(platform::FoldCase(f), f) << std::hex << c;
  }
}

TEST(CaseRuleTable, TextFunctionsGiveWhatTheTableGives) {
  // EqualsNoCase answers a same-case match with one comparison; every result, that shortcut's
  // included, must be what folding each unit through the table gives.
  auto foldEach = [](std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = platform::FoldCase(c);
    return out;
  };
  auto equalsEach = [&](std::u16string_view a, std::u16string_view b) { return foldEach(a) == foldEach(b); };
  for (unsigned c = 0; c < 0x80; ++c) {
    const std::u16string unit(1, static_cast<char16_t>(c));
    ASSERT_EQ(platform::FoldCase(unit), foldEach(unit)) << std::hex << c;
  }
  // Mostly ASCII names with letters of both cases, the units just outside a-z / A-Z, and
  // non-ASCII units whose fold lands in ASCII or stays outside it.
  const char16_t units[] = {u'a', u'A', u'z', u'Z', u'@', u'[', u'`', u'{', u'_', u'0', u'i', u'I', u'k', u'K',
                            u'\x7F', u'\x80', u'\u00e9', u'\u00c9', u'\u0131', u'\u0130', u'\u212a', u'\u0434',
                            u'\u0414', u'\uFF41', u'\uFF21', u'\xD800'};
  std::mt19937 rng(22);
  for (int round = 0; round < 20000; ++round) {
    std::u16string a(rng() % 12, u'x');
    for (char16_t& c : a) c = units[rng() % std::size(units)];
    std::u16string b = a;
    for (char16_t& c : b)
      if (rng() % 3 == 0) c = units[rng() % std::size(units)];
    if (rng() % 8 == 0) b.push_back(u'a');
    ASSERT_EQ(platform::FoldCase(a), foldEach(a)) << round;
    ASSERT_EQ(platform::EqualsNoCase(a, b), equalsEach(a, b)) << round;
    ASSERT_EQ(platform::EqualsNoCase(a, a), true) << round;
  }
}

TEST(CompareStringOrdinalArguments, CountedLengthsOrderAndBadArguments) {
  EXPECT_EQ(CompareStringOrdinal(u"abcX", 3, u"ABCY", 3, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"a", -1, u"B", -1, TRUE), CSTR_LESS_THAN);   // A < B
  EXPECT_EQ(CompareStringOrdinal(u"a", -1, u"B", -1, FALSE), CSTR_GREATER_THAN);  // 'a' > 'B'
  EXPECT_EQ(CompareStringOrdinal(u"ab", -1, u"A", -1, TRUE), CSTR_GREATER_THAN);
  SetLastError(0);
  EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, TRUE), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CompareStringOrdinal(u"a", -2, u"a", -1, TRUE), 0);
  EXPECT_EQ(CompareStringOrdinal(u"a", -1, u"a", -1, 2), 0);
}

}  // namespace
