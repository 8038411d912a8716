// Writes a large generated schema of the shape standard schemas have: qualifier declarations,
// chains of subclasses (deep inheritance), long descriptions, ValueMap/Values arrays,
// association classes, one class per file, all joined by #pragma include from one top file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace qxbench {

inline std::string SchemaClassName(int i) { return "QX_Schema" + std::to_string(i); }

// One class file. Class i derives from i-1 within runs of 12 (so inheritance is 12 deep),
// every 10th class is an association between two earlier classes.
inline std::string SchemaClassMof(int i) {
  std::string out;
  std::string description(600, 'x');
  for (size_t k = 0; k < description.size(); k += 9) description[k] = ' ';
  const bool association = i >= 2 && i % 10 == 0;
  const bool root = association || i % 12 == 0;
  out += "[Description(\"Class " + std::to_string(i) + ": " + description + "\")";
  if (association) out += ", Association";
  out += "]\nclass " + SchemaClassName(i);
  if (!root) out += " : " + SchemaClassName(i - 1);
  out += "\n{\n";
  if (association) {
    out += "  [key, Description(\"One end.\")] " + SchemaClassName(i - 1) + " ref Antecedent;\n";
    out += "  [key, Description(\"The other end.\")] " + SchemaClassName(i - 2) + " ref Dependent;\n";
  } else if (root) {
    out += "  [key, Description(\"The name. " + description + "\")] string Name;\n";
  }
  const std::string p = "P" + std::to_string(i);
  out += "  [Description(\"A state. " + description + "\"),\n"
         "   ValueMap{\"0\", \"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"..\"},\n"
         "   Values{\"Unknown\", \"Other\", \"Ok\", \"Degraded\", \"Stressed\", \"Predictive Failure\",\n"
         "          \"Error\", \"Non-Recoverable Error\", \"Starting\", \"Vendor Reserved\"}]\n"
         "  uint16 " + p + "State;\n";
  out += "  [Description(\"A count.\"), Units(\"Bytes\")] uint64 " + p + "Size = 0;\n";
  out += "  [Description(\"Labels.\")] string " + p + "Labels[];\n";
  out += "};\n";
  return out;
}

// Writes `classes` class files and schema.mof into `dir`; returns the top file's path.
inline std::string WriteSchema(const std::filesystem::path& dir, int classes) {
  std::filesystem::create_directories(dir);
  std::ofstream top(dir / "schema.mof");
  top << "qualifier Description : string = null, Scope(any), Flavor(Translatable);\n"
         "qualifier ValueMap : string[], Scope(property, method, parameter);\n"
         "qualifier Values : string[], Scope(property, method, parameter), Flavor(Translatable);\n"
         "qualifier Units : string = null, Scope(property, method, parameter);\n"
         "qualifier Association : boolean = false, Scope(association), Flavor(DisableOverride);\n";
  for (int i = 0; i < classes; ++i) {
    const std::string file = SchemaClassName(i) + ".mof";
    std::ofstream(dir / file) << SchemaClassMof(i);
    top << "#pragma include (\"" << file << "\")\n";
  }
  return (dir / "schema.mof").string();
}

}  // namespace qxbench
