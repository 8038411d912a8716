// Stage 2 of the WQL engine: a recursive-descent parser over the tokenizer's output.
#include "wbem/wql/parser.h"

#include <limits>
#include <new>

#include "wbem/wql/status.h"
#include "wbem/wql/tokenizer.h"

namespace wbem::wql {
namespace {

// Words refused as class names and as any part of a property path.
constexpr std::u16string_view kReserved[] = {u"SELECT", u"FROM", u"WHERE", u"WITHIN", u"AND", u"OR",
                                             u"NOT",    u"IS",   u"NULL",  u"ISA",    u"LIKE", u"TRUE",
                                             u"FALSE",  u"GROUP", u"HAVING", u"BY"};
// Tested both before SELECT and after the last clause, so GROUP following a complete FROM or WHERE
// is reported as not supported rather than as a syntax error.
constexpr std::u16string_view kUnsupported[] = {u"ASSOCIATORS", u"REFERENCES", u"GROUP", u"HAVING", u"BY"};

// ASSOCIATORS OF {path} and REFERENCES OF {path} use characters the tokenizer does not know;
// recognise them by their first word so the caller hears "not supported", not "invalid".
std::optional<QueryError> unsupported_statement(std::u16string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == u' ' || text[start] == u'\t' || text[start] == u'\r' || text[start] == u'\n')) ++start;
  // Only ASCII letters count, so the word in 'ASSOCIATORS OF {x}' ends at the first space. Text
  // that does not begin with a letter gives an empty word, which matches neither name.
  size_t end = start;
  while (end < text.size() && ((text[end] >= u'a' && text[end] <= u'z') || (text[end] >= u'A' && text[end] <= u'Z'))) ++end;
  std::u16string_view word = text.substr(start, end - start);
  for (auto k : {std::u16string_view(u"ASSOCIATORS"), std::u16string_view(u"REFERENCES")})
    if (iequals(word, k))
      return QueryError{WBEM_E_NOT_SUPPORTED, start, std::u16string(word), to_utf8(word) + " queries are not supported"};
  return std::nullopt;
}

bool is_reserved(const Token& t) {
  for (auto k : kReserved)
    if (t.is_keyword(k)) return true;
  return false;
}

// Thrown inside the parser only; parse() turns it into a QueryError.
struct Refusal {
  QueryError error;
};

// Each grammar level has its own method, which starts at mPos and leaves it on the first token it
// did not use. Errors leave by throwing Refusal, so no caller has to check for a half-built tree.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : mTokens(std::move(tokens)) {}

  Query query() {
    for (auto k : kUnsupported)
      if (peek().is_keyword(k)) unsupported(peek());
    expect_keyword(u"SELECT");
    Query q;
    select_list(q);
    expect_keyword(u"FROM");
    const Token& cls = peek();
    if (cls.kind != TokenKind::Name || is_reserved(cls)) refuse(cls, "expected a class name");
    q.class_name = cls.text;
    q.class_position = cls.position;
    advance();
    if (peek().is_keyword(u"WITHIN")) {
      advance();
      q.within = within_seconds();
    }
    if (peek().is_keyword(u"WHERE")) {
      advance();
      q.where = disjunction(0);
    }
    // WITHIN may stand before or after WHERE, but only once: if the first place was used, a second
    // WITHIN is left unread here and refused by the end-of-query test below.
    if (peek().is_keyword(u"WITHIN") && !q.within) {
      advance();
      q.within = within_seconds();
    }
    for (auto k : kUnsupported)
      if (peek().is_keyword(k)) unsupported(peek());
    if (peek().kind != TokenKind::End) refuse(peek(), q.where ? "expected AND, OR or the end of the query"
                                                              : "expected WHERE, WITHIN or the end of the query");
    return q;
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    // Looking past the end gives the last token again, which keeps peek(1) in range there. The
    // list must hold at least one token, because size() - 1 would wrap on an empty one.
    size_t i = std::min(mPos + ahead, mTokens.size() - 1);
    return mTokens[i];
  }
  // Returns the token being left and stays put on the last one, so mPos remains a valid index.
  const Token& advance() { return mTokens[mPos < mTokens.size() - 1 ? mPos++ : mPos]; }

  [[noreturn]] void refuse(const Token& at, std::string message) {
    throw Refusal{QueryError{WBEM_E_INVALID_QUERY, at.position, at.text, std::move(message)}};
  }
  [[noreturn]] void unsupported(const Token& at) {
    throw Refusal{QueryError{WBEM_E_NOT_SUPPORTED, at.position, at.text,
                             to_utf8(at.text) + " queries are not supported"}};
  }

  void expect_keyword(std::u16string_view keyword) {
    if (!peek().is_keyword(keyword)) refuse(peek(), "expected " + to_utf8(keyword));
    advance();
  }

  void select_list(Query& q) {
    if (peek().kind == TokenKind::Star) {
      advance();
      q.select_all = true;
      return;
    }
    do {
      // The list is empty only on the first pass; on later passes the current token is the comma
      // that kept the loop going.
      if (!q.properties.empty()) advance();  // the comma
      q.properties.push_back(property_path("expected '*' or a property name"));
    } while (peek().kind == TokenKind::Comma);
  }

  PropertyPath property_path(const char* what) {
    PropertyPath p;
    p.position = peek().position;
    while (true) {
      const Token& t = peek();
      if (t.kind != TokenKind::Name || is_reserved(t)) refuse(t, p.names.empty() ? what : "expected a property name after '.'");
      p.names.push_back(t.text);
      advance();
      if (peek().kind != TokenKind::Dot) break;
      advance();
    }
    return p;
  }

  double within_seconds() {
    const Token& t = peek();
    if (t.kind != TokenKind::Integer && t.kind != TokenKind::Real) refuse(t, "expected the number of seconds after WITHIN");
    double seconds = t.value.is_real() ? t.value.as_real()
                     : t.value.is_signed() ? double(t.value.as_signed()) : double(t.value.as_unsigned());
    // Written as a negated test so that NaN fails as well. Zero is refused and 0.5 is accepted.
    if (!(seconds > 0) || seconds > 1e9) refuse(t, "WITHIN needs a positive number of seconds");
    advance();
    return seconds;
  }

  // Bounds the recursion between unary() and disjunction(). Each NOT and each '(' adds one level,
  // while further operands of an AND or OR add none. Depth starts at 0, so with a limit of 64 the
  // depths 0 to 63 pass and 64 is refused.
  void enter(int depth) {
    if (depth >= kMaxNesting) refuse(peek(), "conditions nest deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  ExprPtr disjunction(int depth) {
    enter(depth);
    return chain(LogicalOp::Or, u"OR", depth);
  }

  // Parses operands joined by one operator. The OR level takes its operands from the AND level,
  // and that one from unary(), which is what makes AND bind tighter: 'a = 1 OR b = 2 AND c = 3'
  // becomes Or{a = 1, And{b = 2, c = 3}}. A long run is collected by the loop into one flat node
  // instead of a deep tree.
  ExprPtr chain(LogicalOp op, std::u16string_view keyword, int depth) {
    size_t position = peek().position;
    ExprPtr first = op == LogicalOp::Or ? chain(LogicalOp::And, u"AND", depth) : unary(depth);
    // A lone operand is returned without a wrapper, so a Logical built here has at least two
    // operands.
    if (!peek().is_keyword(keyword)) return first;
    Logical node{op, {}};
    node.operands.push_back(std::move(first));
    while (peek().is_keyword(keyword)) {
      advance();
      node.operands.push_back(op == LogicalOp::Or ? chain(LogicalOp::And, u"AND", depth) : unary(depth));
    }
    return make(std::move(node), position);
  }

  ExprPtr unary(int depth) {
    const Token& t = peek();
    // NOT takes just the next unary, so 'NOT a = 1 AND b = 2' negates only the first comparison.
    if (t.is_keyword(u"NOT")) {
      enter(depth + 1);
      advance();
      return make(Not{unary(depth + 1)}, t.position);
    }
    if (t.kind == TokenKind::LeftParen) {
      advance();
      // Parentheses leave no node of their own, but a group keeps its Logical: '(a = 1 AND b = 2)
      // AND c = 3' is an And inside an And.
      ExprPtr inner = disjunction(depth + 1);
      if (peek().kind != TokenKind::RightParen) refuse(peek(), "expected ')'");
      advance();
      return inner;
    }
    return predicate();
  }

  template <class Node>
  static ExprPtr make(Node node, size_t position) {
    auto e = std::make_unique<Expr>();
    e->node = std::move(node);
    e->position = position;
    return e;
  }

  ExprPtr predicate() {
    size_t position = peek().position;
    Operand lhs = operand("expected a condition");
    const Token& t = peek();
    if (t.is_keyword(u"IS")) {
      PropertyPath p = require_property(lhs, t, "IS NULL");
      advance();
      bool negated = false;
      if (peek().is_keyword(u"NOT")) {
        advance();
        negated = true;
      }
      expect_keyword(u"NULL");
      return make(NullTest{std::move(p), negated}, position);
    }
    if (t.is_keyword(u"ISA")) {
      PropertyPath p = require_property(lhs, t, "ISA");
      advance();
      const Token& cls = peek();
      if (cls.kind != TokenKind::String || cls.value.as_string().empty()) refuse(cls, "expected a quoted class name after ISA");
      advance();
      return make(IsA{std::move(p), cls.value.as_string()}, position);
    }
    // NOT belongs to the predicate only when LIKE follows. In 'a NOT = 1' it reaches the operator
    // switch and is refused there.
    bool notLike = t.is_keyword(u"NOT") && peek(1).is_keyword(u"LIKE");
    if (t.is_keyword(u"LIKE") || notLike) {
      // Called for its check alone; the path stays in lhs, which moves into the Comparison below.
      require_property(lhs, t, "LIKE");
      if (notLike) advance();
      advance();
      const Token& pattern = peek();
      if (pattern.kind != TokenKind::String) refuse(pattern, "expected a quoted pattern after LIKE");
      Operand rhs{pattern.value, pattern.position};
      advance();
      ExprPtr like = make(Comparison{std::move(lhs), CompareOp::Like, std::move(rhs)}, position);
      // NOT LIKE has no operator of its own. It becomes a Not around the Like comparison, so the
      // binder handles both forms through CompareOp::Like.
      return notLike ? make(Not{std::move(like)}, position) : std::move(like);
    }
    CompareOp op;
    switch (t.kind) {
      case TokenKind::Equal: op = CompareOp::Equal; break;
      case TokenKind::NotEqual: op = CompareOp::NotEqual; break;
      case TokenKind::Less: op = CompareOp::Less; break;
      case TokenKind::LessEqual: op = CompareOp::LessEqual; break;
      case TokenKind::Greater: op = CompareOp::Greater; break;
      case TokenKind::GreaterEqual: op = CompareOp::GreaterEqual; break;
      default: refuse(t, "expected a comparison operator, IS, ISA or LIKE");
    }
    advance();
    Operand rhs = operand("expected a property or a value after the operator");
    // Two properties may be compared, but '1 = 1' is refused. The binder relies on this when it
    // takes the comparison's type from whichever side is a property.
    if (lhs.literal() && rhs.literal()) refuse(t, "a comparison needs a property on one side");
    return make(Comparison{std::move(lhs), op, std::move(rhs)}, position);
  }

  PropertyPath require_property(const Operand& lhs, const Token& at, const char* what) {
    if (!lhs.property()) refuse(at, std::string(what) + " needs a property on its left");
    return *lhs.property();
  }

  Operand operand(const char* what) {
    const Token& t = peek();
    size_t position = t.position;
    switch (t.kind) {
      case TokenKind::String:
      case TokenKind::Integer:
      case TokenKind::Real: {
        Value v = t.value;
        advance();
        return Operand{std::move(v), position};
      }
      case TokenKind::Minus:
      case TokenKind::Plus: {
        bool negative = t.kind == TokenKind::Minus;
        advance();
        const Token& n = peek();
        if (n.kind != TokenKind::Integer && n.kind != TokenKind::Real) refuse(n, "expected a number after the sign");
        // The sign is a separate token, so '-5' arrives as Minus and Integer and is folded into
        // one literal here.
        Value v = negative ? negate(n) : n.value;
        advance();
        return Operand{std::move(v), position};
      }
      case TokenKind::Name:
        // TRUE, FALSE and NULL arrive as Name tokens and must be taken before property_path(),
        // which would refuse them as reserved words.
        if (t.is_keyword(u"TRUE") || t.is_keyword(u"FALSE")) {
          bool b = t.is_keyword(u"TRUE");
          advance();
          return Operand{Value::boolean(b), position};
        }
        if (t.is_keyword(u"NULL")) {
          advance();
          return Operand{Value::null(), position};
        }
        return Operand{property_path(what), position};
      default:
        refuse(t, what);
    }
  }

  // Negates a number token. An unsigned value is accepted only if it is 9223372036854775808, one
  // more than the int64_t maximum: that magnitude has no signed form, yet its negative is the
  // int64_t minimum, so it is mapped directly. Other unsigned values are refused.
  Value negate(const Token& n) {
    const Value& v = n.value;
    if (v.is_real()) return Value::real(-v.as_real());
    if (v.is_signed()) return Value::integer(-v.as_signed());
    constexpr uint64_t kMinMagnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
    if (v.as_unsigned() == kMinMagnitude) return Value::integer(std::numeric_limits<int64_t>::min());
    refuse(n, "number out of range");
  }

  // Not changed after construction, because methods hold references to tokens across advance().
  std::vector<Token> mTokens;
  size_t mPos = 0;
};

}  // namespace

// Every way out of the parser ends as a returned error. A Refusal brings the position and token it
// was raised for; the other two handlers report position 0 and no token, since their failures do
// not come from a place in the text.
QueryResult<Query> parse(std::u16string_view text) {
  try {
    if (auto refusal = unsupported_statement(text)) return std::move(*refusal);
    auto tokens = tokenize(text);
    if (!tokens.ok()) return tokens.error();
    Parser parser(std::move(tokens).value());
    return parser.query();
  } catch (Refusal& r) {
    return std::move(r.error);
  } catch (const std::bad_alloc&) {
    return QueryError{WBEM_E_OUT_OF_MEMORY, 0, {}, "out of memory while parsing the query"};
  } catch (...) {
    return QueryError{WBEM_E_FAILED, 0, {}, "the query parser failed"};
  }
}

}  // namespace wbem::wql
