/*
 * Turns parsed statements into text by recursion: PrintMofLiteral calls Instance for an embedded
 * object, and Instance prints its values through PrintMofLiteral again. MofPrinter appends to one
 * string in the order of the callbacks, so an error line follows the statements delivered before
 * it. The result is not MOF the parser would accept: flavors are hex numbers, and statements lack
 * their closing semicolon.
 */
#include "wbem/mof/mof_printer.h"

#include <cstdio>

#include "wbem/object/names.h"
#include "wbem/object/value.h"

namespace wbem {
namespace {

// The default flavor of MofQualifier prints as nothing. Adding ToInstance (1) to ToSubclass (2)
// gives ":0x3", and Restricted alone gives ":0x0".
std::string Flavor(LONG f) {
  if (f == WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ":0x%X", static_cast<unsigned>(f));
  return buf;
}

std::string Qualifiers(const std::vector<MofQualifier>& qs) {
  if (qs.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < qs.size(); ++i) {
    if (i) out += ", ";
    out += ToUtf8(qs[i].name);
    // A qualifier without a value stays a bare name, so "Key" and "Key(TRUE)" remain
    // distinguishable in the text.
    if (qs[i].value) out += "(" + PrintMofLiteral(*qs[i].value) + ")";
    out += Flavor(qs[i].flavor);
  }
  // The trailing space lets callers put the next word straight after the list.
  return out + "] ";
}

std::string Instance(const MofInstance& inst) {
  std::string out = Qualifiers(inst.qualifiers) + "instance of " + ToUtf8(inst.class_name);
  if (!inst.alias.empty()) out += " as $" + ToUtf8(inst.alias);
  out += " {";
  for (const MofPropertyValue& v : inst.values) out += " " + ToUtf8(v.name) + "=" + PrintMofLiteral(v.value) + ";";
  return out + " }";
}

}  // namespace

std::string PrintMofLiteral(const MofLiteral& v) {
  switch (v.kind) {
    case MofLiteral::Null: return "NULL";
    case MofLiteral::Bool: return v.boolean ? "TRUE" : "FALSE";
    case MofLiteral::Integer: return (v.negative ? "-" : "") + std::to_string(v.magnitude);
    case MofLiteral::Real: {
      char buf[40];
      // %g keeps six significant digits, so 3.14159265 prints as 3.14159, and 2.0 prints as 2,
      // just like an integer.
      std::snprintf(buf, sizeof buf, "%g", v.real);
      return buf;
    }
    case MofLiteral::String: return ToUtf8(QuoteMofString(v.text));
    case MofLiteral::Char: return "char(" + std::to_string(static_cast<unsigned>(v.character)) + ")";
    case MofLiteral::Alias: return "$" + ToUtf8(v.text);
    case MofLiteral::Array: {
      std::string out = "{";
      for (size_t i = 0; i < v.items.size(); ++i) out += (i ? ", " : "") + PrintMofLiteral(v.items[i]);
      return out + "}";
    }
    // Needs a non-null instance whenever the kind is Instance; the parser sets both together.
    case MofLiteral::Instance: return Instance(*v.instance);
  }
  return "?";
}

void MofPrinter::on_pragma(const MofPragma& p) {
  mText += "pragma " + ToUtf8(p.name) + "(";
  for (size_t i = 0; i < p.args.size(); ++i) mText += (i ? ", " : "") + PrintMofLiteral(p.args[i]);
  mText += ")\n";
}

void MofPrinter::on_class(const MofClass& c) {
  mText += Qualifiers(c.qualifiers) + "class " + ToUtf8(c.name);
  if (!c.superclass.empty()) mText += " : " + ToUtf8(c.superclass);
  mText += " {";
  for (const MofProperty& p : c.properties) {
    mText += " " + Qualifiers(p.qualifiers) + ToUtf8(p.type_name) + (p.reference ? " ref " : " ") + ToUtf8(p.name) +
             (p.array ? "[]" : "");
    if (p.default_value) mText += "=" + PrintMofLiteral(*p.default_value);
    mText += ";";
  }
  mText += " }\n";
}

void MofPrinter::on_instance(const MofInstance& inst) { mText += Instance(inst) + "\n"; }

void MofPrinter::on_error(const std::string& file, int line, int column, const std::string& message) {
  mText += "error " + file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message + "\n";
}

}  // namespace wbem
