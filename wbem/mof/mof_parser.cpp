/*
 * Recursive-descent parsing with one token of lookahead. The current token is held in mTok; a
 * method that parses a construct starts on its first token and leaves mTok on the first token
 * after it, so the methods chain without backing up. A statement goes to the sink once its last
 * token has been accepted, so the statements before an error have already been delivered when
 * run() returns false. An error is reported to the sink and then thrown as ParseError, which run()
 * catches. An include is parsed by a second Parser over the same sink, one depth level further in.
 */
#include "wbem/mof/mof_parser.h"

#include <fstream>
#include <sstream>

#include "wbem/mof/mof_lexer.h"
#include "wbem/object/names.h"

namespace wbem {
namespace {

// Bounds the recursion through initializer(), array() and instance_body(), so that deep input ends
// in an error and not in an exhausted stack. The count rises by two per array or embedded
// instance: the values of a top-level instance are at 1, an instance embedded there is at 2 and
// its values are at 3. An instance 32 levels down is at 64 and passes only with an empty body,
// since its values would be at 65.
constexpr int kMaxNesting = 64;

struct ParseError {};  // unwinds to the top once the error is reported

class Parser {
 public:
  // options is kept by reference and text is a view that does not own its characters, so the
  // caller keeps both alive until run() has returned.
  Parser(std::u16string_view text, std::string file, MofSink& sink, const MofParseOptions& options, int depth)
      : mLexer(text), mFile(std::move(file)), mSink(sink), mOptions(options), mDepth(depth) {}

  bool run() {
    try {
      // Loads the first token, because the loop and the productions look at mTok before they read
      // on.
      advance();
      while (mTok.kind != MofToken::End) production();
      return true;
    } catch (const ParseError&) {
      return false;
    }
  }

 private:
  // ---- tokens
  void advance() {
    mTok = mLexer.next();
    // The lexer reports a bad token through the token itself, with the message in its text.
    // Testing here means no production has to handle an Error token.
    if (mTok.kind == MofToken::Error) fail_at(mTok, ToUtf8(mTok.text));
  }
  SourcePos pos() const { return SourcePos{mFile, mTok.line, mTok.column}; }
  // Reports first and throws second, since run() drops the exception without a message. Being
  // noreturn also lets literal() end in expected() without a return value.
  [[noreturn]] void fail_at(const MofToken& t, const std::string& message) {
    mSink.on_error(mFile, t.line, t.column, message);
    throw ParseError{};
  }
  [[noreturn]] void expected(const std::string& what) { fail_at(mTok, "expected " + what + ", found " + DescribeToken(mTok)); }
  // context is appended right after the closing quote, so it is either empty or begins with a
  // space: expect(u';', " after the class") reads "expected ';' after the class, found ...".
  void expect(char16_t punct, const std::string& context) {
    if (!mTok.is(punct)) expected("'" + ToUtf8(std::u16string(1, punct)) + "'" + context);
    advance();
  }
  bool accept(char16_t punct) {
    if (!mTok.is(punct)) return false;
    advance();
    return true;
  }
  std::u16string identifier(const std::string& what) {
    if (mTok.kind != MofToken::Identifier) expected(what);
    // Copied before advance(), which overwrites mTok.
    std::u16string name = mTok.text;
    advance();
    return name;
  }

  // ---- productions
  void production() {
    if (mTok.kind == MofToken::Pragma) return pragma();
    std::vector<MofQualifier> qualifiers;
    // The list precedes the keyword, so it is parsed before it is known whether a class or an
    // instance owns it. A list holds at least one qualifier, so an empty vector below means that
    // none was written.
    if (mTok.is(u'[')) qualifiers = qualifier_list();
    if (mTok.is_word(u"class")) return class_decl(std::move(qualifiers));
    if (mTok.is_word(u"instance")) {
      auto inst = instance_body(std::move(qualifiers), /*topLevel=*/true, 0);
      expect(u';', " after the instance");
      mSink.on_instance(*inst);
      return;
    }
    if (mTok.is_word(u"qualifier") && qualifiers.empty()) return qualifier_decl();
    expected(qualifiers.empty() ? "'class', 'instance', 'qualifier' or '#pragma'" : "'class' or 'instance' after the qualifiers");
  }

  void pragma() {
    MofPragma p;
    advance();
    p.pos = pos();
    p.name = identifier("a pragma name after '#pragma'");
    if (accept(u'(')) {
      if (!mTok.is(u')')) {
        do {
          // A bare word becomes a String literal, so the sink sees FAIL and "FAIL" alike. TRUE,
          // FALSE and NULL are left to literal(), which gives them their own kinds.
          if (mTok.kind == MofToken::Identifier && !mTok.is_word(u"TRUE") && !mTok.is_word(u"FALSE") && !mTok.is_word(u"NULL")) {
            // FAIL / NOFAIL in deleteclass and deleteinstance
            MofLiteral word;
            word.kind = MofLiteral::String;
            word.text = mTok.text;
            word.pos = pos();
            advance();
            p.args.push_back(std::move(word));
          } else {
            p.args.push_back(literal(0));
          }
        } while (accept(u','));
      }
      expect(u')', " to close the pragma's arguments");
    }
    if (EqualsNoCase(p.name, u"include")) return include(p);
    mSink.on_pragma(p);
  }

  void include(const MofPragma& p) {
    if (p.args.size() != 1 || p.args[0].kind != MofLiteral::String)
      fail_at(mTok, "expected one file name string in #pragma include");
    if (!mOptions.read_file) {
      mSink.on_error(mFile, p.pos.line, p.pos.column, "#pragma include is not available here");
      throw ParseError{};
    }
    // The top file has depth 0, so with the default of 16 a chain of 16 includes below it is
    // accepted and the next one is refused. This also stops a file that includes itself, as no
    // record of files already included is kept.
    if (mDepth >= mOptions.max_include_depth) {
      mSink.on_error(mFile, p.pos.line, p.pos.column, "#pragma include nested too deeply");
      throw ParseError{};
    }
    std::string target = ToUtf8(p.args[0].text);
    // Backslashes become slashes, and a name without a leading slash is taken relative to the
    // including file's directory: "..\common.mof" in "mof/a/main.mof" becomes
    // "mof/a/../common.mof". If mFile has no slash the name is used as it is.
    for (char& c : target)
      if (c == '\\') c = '/';
    if (target.empty() || target[0] != '/') {
      const size_t slash = mFile.rfind('/');
      if (slash != std::string::npos) target = mFile.substr(0, slash + 1) + target;
    }
    auto bytes = mOptions.read_file(target);
    if (!bytes) {
      mSink.on_error(mFile, p.pos.line, p.pos.column, "cannot read the included file " + target);
      throw ParseError{};
    }
    // Reported only once the file could be read, and before any statement of that file, so the
    // sink sees the include ahead of its contents.
    mSink.on_pragma(p);
    const std::u16string text = DecodeMofBytes(*bytes);
    Parser inner(text, target, mSink, mOptions, mDepth + 1);
    // The inner parser has already reported its error under the included file's name; this throw
    // only unwinds the outer one, so the sink gets no second report.
    if (!inner.run()) throw ParseError{};
  }

  std::vector<MofQualifier> qualifier_list() {
    std::vector<MofQualifier> out;
    expect(u'[', "");
    do {
      MofQualifier q;
      q.pos = pos();
      q.name = identifier("a qualifier name");
      for (const MofQualifier& other : out)
        if (EqualsNoCase(other.name, q.name)) fail_at(mTok, "qualifier " + ToUtf8(q.name) + " is given twice");
      // The value takes one of three forms: a single literal in parentheses, an array in braces
      // without parentheses, or nothing, which leaves q.value unset.
      if (accept(u'(')) {
        q.value = literal(0);
        expect(u')', " after the qualifier's value");
      } else if (mTok.is(u'{')) {
        q.value = array(0);
      }
      if (accept(u':')) {
        // After the colon at least one flavor is needed; more may follow, separated by space
        // alone, until a comma or the closing bracket.
        if (mTok.kind != MofToken::Identifier) expected("a flavor (ToSubclass, ToInstance, Restricted, DisableOverride, Amended)");
        while (mTok.kind == MofToken::Identifier) flavor(q);
      }
      out.push_back(std::move(q));
    } while (accept(u','));
    expect(u']', " to close the qualifier list");
    return out;
  }

  void flavor(MofQualifier& q) {
    // A reference into mTok, so advance() has to wait until the comparisons are done. The words
    // apply in order to a flavor that starts with ToSubclass set, and a later word wins:
    // "ToInstance NotToInstance" leaves the instance bit clear. Translatable is accepted and
    // changes nothing.
    const std::u16string& w = mTok.text;
    if (EqualsNoCase(w, u"ToSubclass")) q.flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    else if (EqualsNoCase(w, u"ToInstance")) q.flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    else if (EqualsNoCase(w, u"Restricted") || EqualsNoCase(w, u"NotToSubclass"))
      q.flavor &= ~WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    else if (EqualsNoCase(w, u"NotToInstance")) q.flavor &= ~WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    else if (EqualsNoCase(w, u"DisableOverride")) q.flavor |= WBEM_FLAVOR_NOT_OVERRIDABLE;
    else if (EqualsNoCase(w, u"EnableOverride")) q.flavor &= ~WBEM_FLAVOR_NOT_OVERRIDABLE;
    else if (EqualsNoCase(w, u"Amended")) q.flavor |= WBEM_FLAVOR_AMENDED;
    else if (!EqualsNoCase(w, u"Translatable")) expected("a flavor (ToSubclass, ToInstance, Restricted, DisableOverride, Amended)");
    advance();
  }

  // qualifier Name : type [= value] [, scope(...)] [, flavor(...)];  Accepted and not kept:
  // qualifiers need no declaration here.
  void qualifier_decl() {
    advance();
    identifier("a qualifier name");
    expect(u':', " and the qualifier's type");
    identifier("a qualifier type");
    if (accept(u'[')) expect(u']', " after '['");
    if (accept(u'=')) initializer(0);
    while (accept(u',')) {
      identifier("'scope' or 'flavor'");
      expect(u'(', "");
      int depth = 1;
      // The contents are skipped by counting parentheses; depth starts at 1 for the one just
      // consumed. Without the End test an unclosed list would never bring it to zero.
      while (depth > 0) {
        if (mTok.kind == MofToken::End) expected("')'");
        if (mTok.is(u'(')) ++depth;
        if (mTok.is(u')')) --depth;
        advance();
      }
    }
    expect(u';', " after the qualifier declaration");
  }

  void class_decl(std::vector<MofQualifier> qualifiers) {
    advance();
    MofClass c;
    c.qualifiers = std::move(qualifiers);
    c.pos = pos();
    c.name = identifier("a class name after 'class'");
    if (accept(u':')) c.superclass = identifier("the superclass name after ':'");
    expect(u'{', " to open the class body");
    while (!mTok.is(u'}')) {
      // Tested on each turn so that a missing brace is reported with the class name, not as a
      // missing property type.
      if (mTok.kind == MofToken::End) expected("'}' to close class " + ToUtf8(c.name));
      feature(c);
    }
    advance();
    expect(u';', " after the class");
    mSink.on_class(c);
  }

  void feature(MofClass& c) {
    MofProperty p;
    if (mTok.is(u'[')) p.qualifiers = qualifier_list();
    p.type_pos = pos();
    p.type_name = identifier("a property type or '}'");
    if (mTok.is_word(u"ref")) {
      advance();
      p.reference = true;
    }
    p.pos = pos();
    p.name = identifier("a property name");
    // A property and a method look the same up to this point: "uint32 Size;" and "uint32 Reset();"
    // differ only in the token after the name. On a method, p and its qualifiers are dropped.
    if (mTok.is(u'(')) return skip_method();
    if (accept(u'[')) {
      p.array = true;
      if (mTok.kind == MofToken::Integer) advance();  // a fixed size is documentation only
      expect(u']', " to close the array brackets");
    }
    if (accept(u'=')) p.default_value = initializer(0);
    expect(u';', " after property " + ToUtf8(p.name));
    c.properties.push_back(std::move(p));
  }

  // Methods are parsed and not kept: the service does not execute methods.
  void skip_method() {
    advance();
    int depth = 1;
    while (depth > 0) {
      if (mTok.kind == MofToken::End) expected("')' to close the method's parameters");
      if (mTok.is(u'(')) ++depth;
      if (mTok.is(u')')) --depth;
      advance();
    }
    expect(u';', " after the method");
  }

  // Parses top-level and embedded instances alike, starting on the word 'instance'. Only a
  // top-level one may take an alias. The closing semicolon is left to the caller, because an
  // embedded instance can be followed by a comma or a brace instead.
  std::shared_ptr<MofInstance> instance_body(std::vector<MofQualifier> qualifiers, bool topLevel, int nesting) {
    if (nesting > kMaxNesting) fail_at(mTok, "instances nested too deeply");
    auto inst = std::make_shared<MofInstance>();
    inst->qualifiers = std::move(qualifiers);
    advance();  // 'instance'
    if (!mTok.is_word(u"of")) expected("'of' after 'instance'");
    advance();
    inst->pos = pos();
    inst->class_name = identifier("a class name after 'instance of'");
    if (topLevel && mTok.is_word(u"as")) {
      advance();
      if (mTok.kind != MofToken::Alias) expected("an alias ($Name) after 'as'");
      inst->alias = mTok.text;
      advance();
    }
    expect(u'{', " to open the instance body");
    while (!mTok.is(u'}')) {
      if (mTok.kind == MofToken::End) expected("'}' to close the instance of " + ToUtf8(inst->class_name));
      if (mTok.is(u'[')) qualifier_list();  // property qualifiers on instances are not kept
      MofPropertyValue v;
      v.pos = pos();
      v.name = identifier("a property name or '}'");
      for (const MofPropertyValue& other : inst->values)
        if (EqualsNoCase(other.name, v.name)) fail_at(mTok, "property " + ToUtf8(v.name) + " is given twice");
      expect(u'=', " after property " + ToUtf8(v.name));
      v.value = initializer(nesting + 1);
      expect(u';', " after the value of " + ToUtf8(v.name));
      inst->values.push_back(std::move(v));
    }
    advance();
    return inst;
  }

  // Parses whatever may stand after '=' or inside an array. Whether the kind suits the property is
  // not checked here.
  MofLiteral initializer(int nesting) {
    if (nesting > kMaxNesting) fail_at(mTok, "values nested too deeply");
    if (mTok.is(u'{')) return array(nesting + 1);
    if (mTok.kind == MofToken::Alias) {
      MofLiteral a;
      a.kind = MofLiteral::Alias;
      a.text = mTok.text;
      a.pos = pos();
      advance();
      return a;
    }
    if (mTok.is_word(u"instance")) {
      MofLiteral e;
      e.kind = MofLiteral::Instance;
      e.pos = pos();
      e.instance = instance_body({}, false, nesting + 1);
      return e;
    }
    return literal(nesting);
  }

  MofLiteral array(int nesting) {
    MofLiteral a;
    a.kind = MofLiteral::Array;
    a.pos = pos();
    expect(u'{', "");
    // "{}" gives an Array without items, which is distinct from NULL. A trailing comma is an
    // error, since another value must follow each comma.
    if (!mTok.is(u'}')) {
      do {
        MofLiteral item = initializer(nesting + 1);
        // The inner array has been parsed in full by now, so a long run of opening braces does
        // recurse; the nesting limit is what stops it.
        if (item.kind == MofLiteral::Array) fail_at(mTok, "arrays cannot hold arrays");
        a.items.push_back(std::move(item));
      } while (accept(u','));
    }
    expect(u'}', " to close the array");
    return a;
  }

  // The nesting level is ignored because a literal does not recurse.
  MofLiteral literal(int) {
    MofLiteral v;
    v.pos = pos();
    bool negative = false;
    bool signGiven = false;
    if (mTok.is(u'-') || mTok.is(u'+')) {
      negative = mTok.is(u'-');
      signGiven = true;
      advance();
      if (mTok.kind != MofToken::Integer && mTok.kind != MofToken::Real) expected("a number after the sign");
    }
    switch (mTok.kind) {
      case MofToken::Integer:
        v.kind = MofLiteral::Integer;
        // Minus zero is stored as plain zero, so negative implies a nonzero magnitude: -5 becomes
        // negative with magnitude 5. Keeping the sign apart lets the magnitude use the full
        // unsigned 64-bit range.
        v.negative = negative && mTok.integer != 0;
        v.magnitude = mTok.integer;
        advance();
        return v;
      case MofToken::Real:
        v.kind = MofLiteral::Real;
        v.real = negative ? -mTok.real : mTok.real;
        advance();
        return v;
      case MofToken::String:
        v.kind = MofLiteral::String;
        while (mTok.kind == MofToken::String) {  // adjacent strings concatenate
          v.text += mTok.text;
          advance();
        }
        return v;
      case MofToken::Char:
        v.kind = MofLiteral::Char;
        v.character = mTok.character;
        advance();
        return v;
      case MofToken::Identifier:
        if (!signGiven) {
          if (mTok.is_word(u"TRUE") || mTok.is_word(u"FALSE")) {
            v.kind = MofLiteral::Bool;
            v.boolean = mTok.is_word(u"TRUE");
            advance();
            return v;
          }
          if (mTok.is_word(u"NULL")) {
            v.kind = MofLiteral::Null;
            advance();
            return v;
          }
        }
        // Any other word is not a value and ends in the same error as stray punctuation.
        [[fallthrough]];
      default:
        expected("a value");
    }
  }

  MofLexer mLexer;
  // Names the file in errors and is also the base for relative includes.
  std::string mFile;
  MofSink& mSink;
  const MofParseOptions& mOptions;
  int mDepth;
  MofToken mTok;
};

}  // namespace

bool ParseMof(std::u16string_view text, const std::string& file, MofSink& sink, const MofParseOptions& options) {
  return Parser(text, file, sink, options, 0).run();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode hands the bytes to DecodeMofBytes without newline translation. An empty file sets
  // the fail bit on out, not on in, so it yields an empty string and not nullopt.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool ParseMofFile(const std::string& path, MofSink& sink) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    // No text was read, so there is no position to give and line and column are 0.
    sink.on_error(path, 0, 0, "cannot read the file");
    return false;
  }
  MofParseOptions options;
  options.read_file = ReadWholeFile;
  return ParseMof(DecodeMofBytes(*bytes), path, sink, options);
}

}  // namespace wbem
