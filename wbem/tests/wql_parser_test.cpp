// The WQL tokenizer and parser: trees of valid queries (as dumps and as equal trees), and
// refused queries with their code, position and offending token.
#include <gtest/gtest.h>

#include "testing/case_name.h"
#include "wbem/wql/parser.h"
#include "wbem/wql/status.h"
#include "wbem/wql/tokenizer.h"

namespace wbem::wql {
namespace {

// `tree` is the dump of the parsed query: nested parentheses with the operator first.
struct TreeCase {
  const char16_t* query;
  const char* tree;
};

class ParsesTo : public testing::TestWithParam<TreeCase> {};

TEST_P(ParsesTo, Dump) {
  auto r = parse(GetParam().query);
  // Stops the test on a refused query, since dump(*r) needs a tree.
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(dump(*r), GetParam().tree);
}

// Backslashes are escaped twice here, once for C++ and once for WQL. In the escape case the parser
// reads 'a\\b\'c\"d', stores a\b'c"d, and the dump escapes the backslash and the double quote
// again. NOT LIKE becomes a `not` around LIKE, while IS NOT NULL has a node of its own.
// Hexadecimal and a leading plus do not survive: 0x1F dumps as 31 and +7 as 7. A WITHIN of 10
// dumps as 10.0 because it is held as a real number.
INSTANTIATE_TEST_SUITE_P(
    Wql, ParsesTo,
    testing::Values(
        TreeCase{u"SELECT * FROM Win32_LogicalDisk", "(select * (from Win32_LogicalDisk))"},
        TreeCase{u"select Name, Size from Disk", "(select (Name Size) (from Disk))"},
        TreeCase{u"SELECT * FROM Disk WHERE Name = 'C:'", "(select * (from Disk) (where (= Name \"C:\")))"},
        TreeCase{u"SELECT * FROM Disk WHERE Name = \"C:\"", "(select * (from Disk) (where (= Name \"C:\")))"},
        // Escapes resolve inside both quote styles.
        TreeCase{u"SELECT * FROM D WHERE P = 'a\\\\b\\'c\\\"d'", "(select * (from D) (where (= P \"a\\\\b'c\\\"d\")))"},
        TreeCase{u"SELECT * FROM D WHERE P = \"it's\"", "(select * (from D) (where (= P \"it's\")))"},
        // Every comparison operator; != is <>.
        TreeCase{u"SELECT * FROM D WHERE a=1 OR a<>2 OR a!=3 OR a<4 OR a<=5 OR a>6 OR a>=7",
                 "(select * (from D) (where (or (= a 1) (<> a 2) (<> a 3) (< a 4) (<= a 5) (> a 6) (>= a 7))))"},
        // Precedence: NOT binds tighter than AND, AND tighter than OR.
        TreeCase{u"SELECT * FROM D WHERE a = 1 OR b = 2 AND NOT c = 3",
                 "(select * (from D) (where (or (= a 1) (and (= b 2) (not (= c 3))))))"},
        TreeCase{u"SELECT * FROM D WHERE (a = 1 OR b = 2) AND c = 3",
                 "(select * (from D) (where (and (or (= a 1) (= b 2)) (= c 3))))"},
        TreeCase{u"SELECT * FROM D WHERE NOT NOT a = 1", "(select * (from D) (where (not (not (= a 1)))))"},
        TreeCase{u"SELECT * FROM D WHERE a IS NULL AND b IS NOT NULL",
                 "(select * (from D) (where (and (is-null a) (is-not-null b))))"},
        TreeCase{u"SELECT * FROM D WHERE a = NULL", "(select * (from D) (where (= a NULL)))"},
        TreeCase{u"SELECT * FROM D WHERE a = TRUE OR a = false", "(select * (from D) (where (or (= a TRUE) (= a FALSE))))"},
        // Numbers: decimal, hexadecimal, signed, real, the 64-bit edges.
        TreeCase{u"SELECT * FROM D WHERE a = 0x1F OR a = -5 OR a = +7 OR a = 2.5 OR a = .5",
                 "(select * (from D) (where (or (= a 31) (= a -5) (= a 7) (= a 2.5) (= a 0.5))))"},
        TreeCase{u"SELECT * FROM D WHERE a = 18446744073709551615 OR a = -9223372036854775808",
                 "(select * (from D) (where (or (= a 18446744073709551615) (= a -9223372036854775808))))"},
        TreeCase{u"SELECT * FROM D WHERE 5 < a", "(select * (from D) (where (< 5 a)))"},
        TreeCase{u"SELECT * FROM D WHERE Name LIKE 'C%' AND Name NOT LIKE '_:'",
                 "(select * (from D) (where (and (LIKE Name \"C%\") (not (LIKE Name \"_:\")))))"},
        TreeCase{u"SELECT * FROM meta_class WHERE __THIS ISA 'Base' AND __CLASS <> 'Base'",
                 "(select * (from meta_class) (where (and (isa __THIS \"Base\") (<> __CLASS \"Base\"))))"},
        TreeCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Disk' "
                 u"AND TargetInstance.Free <> PreviousInstance.Free",
                 "(select * (from __InstanceModificationEvent) (within 10.0) (where (and (isa TargetInstance \"Disk\") "
                 "(<> TargetInstance.Free PreviousInstance.Free))))"},
        TreeCase{u"SELECT * FROM __InstanceCreationEvent WITHIN 0.5 WHERE TargetInstance ISA \"Disk\"",
                 "(select * (from __InstanceCreationEvent) (within 0.5) (where (isa TargetInstance \"Disk\")))"},
        TreeCase{u"  SELECT\t*\r\nFROM\nQX_DiskThresholdIndication  ", "(select * (from QX_DiskThresholdIndication))"},
        TreeCase{u"SELECT * FROM D WHERE Name = 'Ω∑'", "(select * (from D) (where (= Name \"Ω∑\")))"}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.query); });

// `position` is a zero-based offset in char16_t units. `token` is the offending text as written in
// the query, and is empty when the query ended too early.
struct ErrorCase {
  const char16_t* query;
  HRESULT code;
  size_t position;
  const char16_t* token;
  const char* message;  // a part of the message
};

class Refuses : public testing::TestWithParam<ErrorCase> {};

// Each failed check prints the full error, and EXPECT lets the later ones run, so one run shows
// every field that differs.
TEST_P(Refuses, WithPositionAndToken) {
  const ErrorCase& c = GetParam();
  auto r = parse(c.query);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, c.code) << r.error().describe();
  EXPECT_EQ(r.error().position, c.position) << r.error().describe();
  // The expected token is wrapped in a u16string so that the texts are compared by content.
  EXPECT_EQ(r.error().token, std::u16string(c.token)) << r.error().describe();
  EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().describe();
}

// Positions point at the token that could not be accepted. An unterminated string is reported at
// its opening quote, 26, but an unknown escape at its backslash, 29. For -9223372036854775809 the
// sign is a token of its own, so the number is reported at 27 without it. In 1 = 2 the operator is
// blamed, as neither side is a property. Trailing blanks count: after "a = " the end is 26.
// Statements and clauses that are recognised but not handled, such as ASSOCIATORS and GROUP, give
// WBEM_E_NOT_SUPPORTED instead of WBEM_E_INVALID_QUERY.
INSTANTIATE_TEST_SUITE_P(
    Wql, Refuses,
    testing::Values(
        ErrorCase{u"", WBEM_E_INVALID_QUERY, 0, u"", "expected SELECT"},
        ErrorCase{u"DELETE FROM D", WBEM_E_INVALID_QUERY, 0, u"DELETE", "expected SELECT"},
        ErrorCase{u"SELECT FROM D", WBEM_E_INVALID_QUERY, 7, u"FROM", "expected '*' or a property name"},
        ErrorCase{u"SELECT * D", WBEM_E_INVALID_QUERY, 9, u"D", "expected FROM"},
        ErrorCase{u"SELECT * FROM", WBEM_E_INVALID_QUERY, 13, u"", "expected a class name"},
        ErrorCase{u"SELECT * FROM 'D'", WBEM_E_INVALID_QUERY, 14, u"'D'", "expected a class name"},
        ErrorCase{u"SELECT a, FROM D", WBEM_E_INVALID_QUERY, 10, u"FROM", "expected '*' or a property name"},
        ErrorCase{u"SELECT * FROM D WHERE", WBEM_E_INVALID_QUERY, 21, u"", "expected a condition"},
        ErrorCase{u"SELECT * FROM D WHERE a", WBEM_E_INVALID_QUERY, 23, u"", "expected a comparison operator"},
        ErrorCase{u"SELECT * FROM D WHERE a = ", WBEM_E_INVALID_QUERY, 26, u"", "expected a property or a value"},
        ErrorCase{u"SELECT * FROM D WHERE a == 1", WBEM_E_INVALID_QUERY, 25, u"=", "expected a property or a value"},
        ErrorCase{u"SELECT * FROM D WHERE a = 'x", WBEM_E_INVALID_QUERY, 26, u"'", "unterminated string"},
        ErrorCase{u"SELECT * FROM D WHERE a = 'x\\", WBEM_E_INVALID_QUERY, 26, u"'", "unterminated string"},
        ErrorCase{u"SELECT * FROM D WHERE a = 'C:\\W'", WBEM_E_INVALID_QUERY, 29, u"\\W", "unknown escape"},
        ErrorCase{u"SELECT * FROM D WHERE a = 12ab", WBEM_E_INVALID_QUERY, 26, u"12ab", "malformed number"},
        ErrorCase{u"SELECT * FROM D WHERE a = 0x", WBEM_E_INVALID_QUERY, 26, u"0x", "malformed number"},
        ErrorCase{u"SELECT * FROM D WHERE a = 18446744073709551616", WBEM_E_INVALID_QUERY, 26,
                  u"18446744073709551616", "out of range"},
        ErrorCase{u"SELECT * FROM D WHERE a = -9223372036854775809", WBEM_E_INVALID_QUERY, 27,
                  u"9223372036854775809", "out of range"},
        ErrorCase{u"SELECT * FROM D WHERE a = 1 b = 2", WBEM_E_INVALID_QUERY, 28, u"b", "expected AND, OR"},
        ErrorCase{u"SELECT * FROM D WHERE (a = 1", WBEM_E_INVALID_QUERY, 28, u"", "expected ')'"},
        ErrorCase{u"SELECT * FROM D WHERE a = 1)", WBEM_E_INVALID_QUERY, 27, u")", "expected AND, OR"},
        ErrorCase{u"SELECT * FROM D WHERE 1 = 2", WBEM_E_INVALID_QUERY, 24, u"=", "property on one side"},
        ErrorCase{u"SELECT * FROM D WHERE 'x' IS NULL", WBEM_E_INVALID_QUERY, 26, u"IS", "needs a property"},
        ErrorCase{u"SELECT * FROM D WHERE a IS 5", WBEM_E_INVALID_QUERY, 27, u"5", "expected NULL"},
        ErrorCase{u"SELECT * FROM D WHERE a ISA Disk", WBEM_E_INVALID_QUERY, 28, u"Disk", "quoted class name"},
        ErrorCase{u"SELECT * FROM D WHERE a LIKE 5", WBEM_E_INVALID_QUERY, 29, u"5", "quoted pattern"},
        ErrorCase{u"SELECT * FROM D WHERE a. = 1", WBEM_E_INVALID_QUERY, 25, u"=", "after '.'"},
        ErrorCase{u"SELECT * FROM D WHERE a = 1 AND", WBEM_E_INVALID_QUERY, 31, u"", "expected a condition"},
        ErrorCase{u"SELECT * FROM D WHERE a = 1 # x", WBEM_E_INVALID_QUERY, 28, u"#", "unexpected character"},
        ErrorCase{u"SELECT * FROM D WHERE AND = 1", WBEM_E_INVALID_QUERY, 22, u"AND", "expected a condition"},
        ErrorCase{u"SELECT * FROM E WITHIN WHERE a = 1", WBEM_E_INVALID_QUERY, 23, u"WHERE", "seconds after WITHIN"},
        ErrorCase{u"SELECT * FROM E WITHIN 0", WBEM_E_INVALID_QUERY, 23, u"0", "positive number"},
        ErrorCase{u"SELECT * FROM E WITHIN -1", WBEM_E_INVALID_QUERY, 23, u"-", "seconds after WITHIN"},
        ErrorCase{u"ASSOCIATORS OF {Disk.Name='C:'}", WBEM_E_NOT_SUPPORTED, 0, u"ASSOCIATORS", "not supported"},
        ErrorCase{u"SELECT * FROM E WITHIN 5 GROUP WITHIN 10", WBEM_E_NOT_SUPPORTED, 25, u"GROUP", "not supported"}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.query); });

// input_invalid() separates a query that is wrong from one that is merely not supported, so
// callers need not compare codes.
TEST(WqlParser, InvalidInputIsDistinctFromParserFailure) {
  auto bad = parse(u"SELECT * FROM");
  EXPECT_TRUE(bad.error().input_invalid());
  // At the end of the query there is no token to quote, so the description gives just the message
  // and the position.
  EXPECT_EQ(bad.error().describe(), "expected a class name at position 13");
  auto unsupported = parse(u"REFERENCES OF {X}");
  EXPECT_FALSE(unsupported.error().input_invalid());
}

// Very deep nesting must end in an ordinary error instead of exhausting the stack.
TEST(WqlParser, NestingBeyondTheLimitIsRefusedNotOverflowed) {
  std::u16string deep = u"SELECT * FROM D WHERE ";
  // These parentheses are never closed, which would be refused with the same code. The check of
  // the message below is what proves that the depth limit stopped the parse, before the missing
  // ')' was noticed.
  for (int i = 0; i < 10000; ++i) deep += u"(";
  deep += u"a = 1";
  auto r = parse(deep);
  EXPECT_EQ(r.error().code, WBEM_E_INVALID_QUERY);
  EXPECT_NE(r.error().message.find("nest deeper"), std::string::npos);

  // A chain of NOT nests as parentheses do. This query is otherwise valid, so the limit is the one
  // reason left to refuse it.
  std::u16string nots = u"SELECT * FROM D WHERE ";
  for (int i = 0; i < 10000; ++i) nots += u"NOT ";
  nots += u"a = 1";
  EXPECT_EQ(parse(nots).error().code, WBEM_E_INVALID_QUERY);

  // One level below kMaxNesting must still parse, which keeps the limit from being applied too
  // early.
  std::u16string within = u"SELECT * FROM D WHERE ";
  for (int i = 0; i < kMaxNesting - 1; ++i) within += u"(";
  within += u"a = 1";
  for (int i = 0; i < kMaxNesting - 1; ++i) within += u")";
  EXPECT_TRUE(parse(within).ok());
}

// Operands of one operator are gathered in a single node, so the depth of the tree does not grow
// with the length of the chain and the nesting limit does not apply.
TEST(WqlParser, LongChainsStayFlat) {
  std::u16string q = u"SELECT * FROM D WHERE a = 0";
  // The query starts with a = 0 and the loop adds 1 to 4999, which makes the 5000 operands
  // expected below.
  for (int i = 1; i < 5000; ++i) q += u" OR a = " + from_utf8(std::to_string(i));
  auto r = parse(q);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  // std::get throws if the root is not a Logical node, and that fails the test too.
  const auto& logical = std::get<Logical>(r->where->node);
  EXPECT_EQ(logical.operands.size(), 5000u);
}

// Equality is about structure and values. Keywords, names, spacing and redundant parentheses must
// not count, while the case of literals and real grouping must.
TEST(WqlParser, TreesCompareWithoutRegardToNameCaseOrLayout) {
  // The parentheses enclose a single comparison each, so they leave no trace in the tree and both
  // queries are an AND of the same two operands.
  auto a = parse(u"SELECT name FROM disk WHERE (size > 5) and NOT (Name = 'X')");
  auto b = parse(u"select NAME from DISK where SIZE > 5 AND not name = 'X'");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // String literals keep their case: they are data.
  auto c = parse(u"select NAME from DISK where SIZE > 5 AND not name = 'x'");
  // Differs from the first query in 'x' against 'X' alone, apart from the layout and name case
  // already shown not to matter.
  EXPECT_FALSE(*a == *c);
  // Grouping is structure.
  auto d = parse(u"SELECT * FROM D WHERE a = 1 AND (b = 2 AND c = 3)");
  // Without parentheses this is one AND of three operands. The query above is an AND of two, the
  // second being another AND. The two mean the same but are not equal trees.
  auto e = parse(u"SELECT * FROM D WHERE a = 1 AND b = 2 AND c = 3");
  EXPECT_FALSE(*d == *e);
  // The nested condition is used on purpose, so the clone has to reproduce the inner AND as well
  // as the root.
  EXPECT_EQ(dump(*clone(*d->where)), dump(*d->where));
}

// By offset: a is at 0, the dot at 1, b at 2, <= takes 3 and 4, 0x10 takes 5 to 8, a blank is at 9
// and 'q' takes 10 to 12. The End token sits at 13, the length of the text.
TEST(WqlTokenizer, PositionsAndKinds) {
  auto r = tokenize(u"a.b<=0x10 'q'");
  ASSERT_TRUE(r.ok());
  std::vector<std::pair<TokenKind, size_t>> got;
  // Kind and position are paired, so one comparison covers both and also the number of tokens.
  for (const auto& t : *r) got.emplace_back(t.kind, t.position);
  std::vector<std::pair<TokenKind, size_t>> want = {{TokenKind::Name, 0},    {TokenKind::Dot, 1},
                                                    {TokenKind::Name, 2},    {TokenKind::LessEqual, 3},
                                                    {TokenKind::Integer, 5}, {TokenKind::String, 10},
                                                    {TokenKind::End, 13}};
  EXPECT_EQ(got, want);
  // Index 4 is the Integer token, with the hexadecimal text already converted.
  EXPECT_EQ((*r)[4].value, Value::integer(16));
  // The value holds the text without its quotes, although the token's position is that of the
  // opening quote.
  EXPECT_EQ((*r)[5].value, Value::string(u"q"));
}

}  // namespace
}  // namespace wbem::wql
