#include "wbem/mof/mof_loader.h"

#include "wbem/mof/mof_lexer.h"
#include "wbem/mof/mof_parser.h"
#include "wbem/object/names.h"

namespace wbem {

std::string MofDiagnostic::text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

struct MofLoader::Item {
  enum Kind { Class, Instance, DeleteClass, DeleteInstance } kind;
  std::u16string ns;
  LONG flags = 0;
  MofClass cls;
  MofInstance instance;
  std::u16string target;  // deleteclass / deleteinstance
  bool mustExist = true;  // FAIL (default) or NOFAIL
  SourcePos pos;
};

namespace {

// A failure at a place in the file.
struct Located {
  SourcePos pos;
  Error error;
};

Located At(const SourcePos& pos, HRESULT code, std::string message) { return Located{pos, MakeError(code, std::move(message))}; }

std::string Describe(const MofLiteral& v) {
  switch (v.kind) {
    case MofLiteral::Null: return "NULL";
    case MofLiteral::Bool: return v.boolean ? "TRUE" : "FALSE";
    case MofLiteral::Integer: return (v.negative ? "-" : "") + std::to_string(v.magnitude);
    case MofLiteral::Real: return "a real number";
    case MofLiteral::String: return "a string";
    case MofLiteral::Char: return "a character";
    case MofLiteral::Alias: return "the alias $" + ToUtf8(v.text);
    case MofLiteral::Array: return "an array";
    case MofLiteral::Instance: return "an embedded instance";
  }
  return "a value";
}

// Flavor and value of a qualifier as MOF states it; its type follows from the value.
Result<Qualifier> QualifierFromMof(const MofQualifier& q) {
  Qualifier out;
  out.name = q.name;
  out.flavor = q.flavor;
  if (!q.value) return out;  // a bare name: boolean TRUE
  const MofLiteral& v = *q.value;
  // Converts one literal and reports the type it implies through the pointer. It serves both a
  // single value and the elements of an array, so NULL or a nested array inside an array is
  // refused by the default case.
  auto scalar = [&](const MofLiteral& item, CIMTYPE* type) -> Result<Value> {
    switch (item.kind) {
      case MofLiteral::Bool: *type = CIM_BOOLEAN; return Value::Bool(item.boolean);
      case MofLiteral::Integer:
        *type = CIM_SINT32;
        // The magnitude is unsigned, so it is negated modulo 2^64: for 5, 0 - 5 is 2^64 - 5, which
        // the cast turns into -5.
        return CoerceValue(CIM_SINT32, item.negative ? Value::Signed(static_cast<int64_t>(0 - item.magnitude))
                                                     : Value::Unsigned(item.magnitude));
      case MofLiteral::Real: *type = CIM_REAL64; return Value::Real(item.real);
      case MofLiteral::String: *type = CIM_STRING; return Value::String(item.text);
      default:
        return MakeError(WBEM_E_INVALID_QUALIFIER_TYPE, "qualifier " + ToUtf8(q.name) + " cannot have " + Describe(item) +
                                                       " as its value");
    }
  };
  if (v.kind != MofLiteral::Array) {
    // NULL implies no type, so the qualifier is stored as a null string.
    if (v.kind == MofLiteral::Null) {
      out.type = CIM_STRING;
      out.value = Value::Null();
      return out;
    }
    auto value = scalar(v, &out.type);
    if (!value) return value.error();
    out.value = std::move(*value);
    return out;
  }
  Value::Array items;
  // This type stands when the list is empty, which makes {} an empty array of strings.
  CIMTYPE type = CIM_STRING;
  for (size_t i = 0; i < v.items.size(); ++i) {
    CIMTYPE t;
    auto value = scalar(v.items[i], &t);
    if (!value) return value.error();
    // Each element is compared with the one before it, so {1, 2} passes and {1, "a"} is refused.
    if (i > 0 && t != type)
      return MakeError(WBEM_E_INVALID_QUALIFIER_TYPE, "the values of qualifier " + ToUtf8(q.name) + " mix types");
    type = t;
    items.push_back(std::move(*value));
  }
  out.type = type | CIM_FLAG_ARRAY;
  out.value = Value::List(std::move(items));
  return out;
}

using ValueConverter = std::function<Result<Value, Located>(CIMTYPE, const std::u16string&, const MofLiteral&)>;

// Builds the declaration and leaves default values to the converter, because only the Applier's
// converter can resolve aliases and embedded instances. The first failure ends the build and
// carries the place of the qualifier, type name or value that caused it.
Result<ClassDecl, Located> BuildClassDecl(const MofClass& c, const ValueConverter& convert) {
  ClassDecl decl;
  decl.name = c.name;
  decl.superclass = c.superclass;
  for (const MofQualifier& q : c.qualifiers) {
    auto qual = QualifierFromMof(q);
    if (!qual) return Located{q.pos, qual.error()};
    decl.qualifiers.set(std::move(*qual));
  }
  for (const MofProperty& p : c.properties) {
    PropertyDecl prop;
    prop.name = p.name;
    if (p.reference) {
      prop.type = CIM_REFERENCE;
      // "object ref" names no particular class, so ref_class stays empty.
      if (!EqualsNoCase(p.type_name, u"object")) prop.ref_class = p.type_name;
    } else if (auto t = CimTypeFromName(p.type_name)) {
      prop.type = *t;
    } else {
      return At(p.type_pos, WBEM_E_INVALID_PROPERTY_TYPE,
                "unknown type '" + ToUtf8(p.type_name) + "' (a reference needs 'Class ref Name')");
    }
    // The array flag must be set before the default is converted, since the converter receives
    // this type.
    if (p.array) prop.type |= CIM_FLAG_ARRAY;
    for (const MofQualifier& q : p.qualifiers) {
      auto qual = QualifierFromMof(q);
      if (!qual) return Located{q.pos, qual.error()};
      prop.qualifiers.set(std::move(*qual));
    }
    if (p.default_value) {
      auto v = convert(prop.type, prop.name, *p.default_value);
      if (!v) return v.error();
      prop.default_value = std::move(*v);
    }
    decl.properties.push_back(std::move(prop));
  }
  return decl;
}

}  // namespace

// Builds a declaration without a repository. Its converter therefore takes only plain literals and
// NULL as defaults; arrays, characters, aliases and embedded instances are refused. The caller
// gets the error without its place in the file.
Result<ClassDecl> ClassDeclFromMof(const MofClass& c) {
  auto decl = BuildClassDecl(c, [](CIMTYPE type, const std::u16string& prop, const MofLiteral& v) -> Result<Value, Located> {
    Value raw;
    switch (v.kind) {
      case MofLiteral::Null: return Value::Null();
      case MofLiteral::Bool: raw = Value::Bool(v.boolean); break;
      case MofLiteral::Integer:
        raw = v.negative ? Value::Signed(static_cast<int64_t>(0 - v.magnitude)) : Value::Unsigned(v.magnitude);
        break;
      case MofLiteral::Real: raw = Value::Real(v.real); break;
      case MofLiteral::String: raw = Value::String(v.text); break;
      default: return At(v.pos, WBEM_E_TYPE_MISMATCH, "default of " + ToUtf8(prop) + ": only plain literals here");
    }
    auto value = CoerceValue(type, raw);
    if (!value) return Located{v.pos, value.error()};
    return std::move(*value);
  });
  if (!decl) return decl.error().error;
  return std::move(*decl);
}

// Applies the collected items inside one transaction.
class MofLoader::Applier {
 public:
  Applier(Repository::Transaction& txn, MofLoadResult& result) : mTxn(txn), mResult(result) {}

  std::optional<Located> apply(const Item& item) {
    switch (item.kind) {
      case Item::Class: return apply_class(item);
      case Item::Instance: return apply_instance(item);
      case Item::DeleteClass: {
        Status s = mTxn.delete_class(item.ns, item.target);
        // NOFAIL forgives only a missing target; any other failure still stops the load.
        if (!s && (item.mustExist || s.code() != WBEM_E_NOT_FOUND)) return Located{item.pos, s.error()};
        return std::nullopt;
      }
      case Item::DeleteInstance: {
        auto path = ObjectPath::parse(item.target);
        if (!path) return Located{item.pos, path.error()};
        Status s = mTxn.delete_instance(item.ns, *path);
        if (!s && (item.mustExist || s.code() != WBEM_E_NOT_FOUND)) return Located{item.pos, s.error()};
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<Located> ensure_namespace(const std::u16string& ns, const SourcePos& pos) {
    if (mTxn.namespace_exists(ns)) return std::nullopt;
    if (Status s = mTxn.create_namespace(ns); !s) return Located{pos, s.error()};
    return std::nullopt;
  }

  std::optional<Located> apply_class(const Item& item) {
    const MofClass& c = item.cls;
    if (auto e = ensure_namespace(item.ns, c.pos)) return e;
    if (!c.superclass.empty()) {
      // Looked up before the class is stored so that a missing parent gets a message naming both
      // classes. Other lookup errors are passed on unchanged.
      auto parent = mTxn.get_class(item.ns, c.superclass);
      if (!parent && parent.error().code != WBEM_E_NOT_FOUND) return Located{c.pos, parent.error()};
      if (!parent)
        return At(c.pos, WBEM_E_INVALID_SUPERCLASS,
                  "superclass " + ToUtf8(c.superclass) + " of " + ToUtf8(c.name) + " is not defined in " + ToUtf8(item.ns));
    }
    auto decl = BuildClassDecl(c, [&](CIMTYPE type, const std::u16string& prop, const MofLiteral& v) {
      return convert(type, prop, v, item.ns);
    });
    if (!decl) return std::move(decl.error());
    auto stored = mTxn.put_class(item.ns, *decl, item.flags);
    if (!stored) return Located{c.pos, stored.error()};
    ++mResult.classes;
    return std::nullopt;
  }

  // Fills an object from its class definition without storing or counting it, because embedded
  // instances are built here as well. It and convert() call each other for instances nested in
  // values.
  Result<Object, Located> build_instance(const MofInstance& inst, const std::u16string& ns) {
    auto cls = mTxn.get_class(ns, inst.class_name);
    if (!cls)
      return At(inst.pos, WBEM_E_INVALID_CLASS,
                "class " + ToUtf8(inst.class_name) + " is not defined in " + ToUtf8(ns));
    Object obj = Object::MakeInstance(*cls);
    for (const MofPropertyValue& v : inst.values) {
      auto index = (*cls)->find_property(v.name);
      if (!index)
        return At(v.pos, WBEM_E_NOT_FOUND, "class " + ToUtf8((*cls)->name()) + " has no property " + ToUtf8(v.name));
      const PropertyDef& prop = (*cls)->properties()[*index];
      // The value is converted to the type the class declares, so the same literal can end up as
      // different types in different properties.
      auto value = convert(prop.type, prop.name, v.value, ns);
      if (!value) return std::move(value.error());
      if (Status s = obj.put(*index, std::move(*value)); !s) return Located{v.pos, s.error()};
    }
    return obj;
  }

  std::optional<Located> apply_instance(const Item& item) {
    const MofInstance& inst = item.instance;
    if (auto e = ensure_namespace(item.ns, inst.pos)) return e;
    auto obj = build_instance(inst, item.ns);
    if (!obj) return std::move(obj.error());
    auto stored = mTxn.put_instance(item.ns, *obj, item.flags);
    if (!stored) return Located{inst.pos, stored.error()};
    ++mResult.instances;
    // The alias is recorded only after the instance is built and stored, so an instance cannot
    // refer to its own alias or to one defined further down. Names are folded, which makes $Disk
    // and $disk the same alias and the second definition an error.
    if (!inst.alias.empty()) {
      const std::u16string key = FoldCase(inst.alias);
      if (mAliases.count(key))
        return At(inst.pos, WBEM_E_ALREADY_EXISTS, "alias $" + ToUtf8(inst.alias) + " is defined twice");
      mAliases.emplace(key, AliasTarget{item.ns, obj->relpath()});
    }
    return std::nullopt;
  }

  // A MOF value as the property's type holds it.
  Result<Value, Located> convert(CIMTYPE type, const std::u16string& prop, const MofLiteral& v, const std::u16string& ns) {
    // Builds the refusal for this literal, naming the property, its type and the value. An empty
    // reason leaves out the part after the colon.
    auto refuse = [&](const std::string& why) {
      return At(v.pos, WBEM_E_TYPE_MISMATCH,
                "property " + ToUtf8(prop) + " of type " + ToUtf8(CimTypeName(type)) + (IsArrayType(type) ? "[]" : "") +
                    " cannot take " + Describe(v) + (why.empty() ? "" : ": " + why));
    };
    // NULL is accepted for every type, arrays included, so this comes before the checks on the
    // array flag.
    if (v.kind == MofLiteral::Null) return Value::Null();
    if (v.kind == MofLiteral::Array) {
      if (!IsArrayType(type)) return refuse("");
      Value::Array items;
      for (const MofLiteral& item : v.items) {
        // Elements are converted with the flag removed, so an array inside an array arrives with a
        // scalar type and is refused by the check above.
        auto x = convert(BaseType(type), prop, item, ns);
        if (!x) return std::move(x.error());
        // The recursive call accepts NULL, so it has to be caught here.
        if (x->is_null()) return At(item.pos, WBEM_E_TYPE_MISMATCH, "arrays cannot hold NULL");
        items.push_back(std::move(*x));
      }
      return Value::List(std::move(items));
    }
    // A single value is not wrapped into an array of one element.
    if (IsArrayType(type)) return refuse("the property is an array: use {...}");
    Value raw;
    switch (v.kind) {
      case MofLiteral::Bool: raw = Value::Bool(v.boolean); break;
      case MofLiteral::Integer:
        raw = v.negative ? Value::Signed(static_cast<int64_t>(0 - v.magnitude)) : Value::Unsigned(v.magnitude);
        // A magnitude of exactly 2^63 is the lowest signed 64-bit value and passes. One more would
        // wrap round to a positive number, so it is refused before raw is used.
        if (v.negative && v.magnitude > (1ull << 63)) return refuse("out of range");
        break;
      case MofLiteral::Real: raw = Value::Real(v.real); break;
      case MofLiteral::String: raw = Value::String(v.text); break;
      case MofLiteral::Char:
        if (BaseType(type) != CIM_CHAR16) return refuse("");
        raw = Value::Unsigned(v.character);
        break;
      case MofLiteral::Alias: {
        // An alias is replaced by the text of a path, so only references and strings can take one.
        if (BaseType(type) != CIM_REFERENCE && BaseType(type) != CIM_STRING) return refuse("an alias stands for a path");
        auto it = mAliases.find(FoldCase(v.text));
        if (it == mAliases.end())
          return At(v.pos, WBEM_E_NOT_FOUND,
                    "alias $" + ToUtf8(v.text) + " is not defined (an alias must be defined before it is used)");
        // Within the same namespace the relative path is enough. An alias defined in root\a and
        // used in root\b becomes "root\a:" followed by that path.
        raw = Value::String(EqualsNoCase(it->second.ns, ns) ? it->second.relpath
                                                            : it->second.ns + u":" + it->second.relpath);
        break;
      }
      case MofLiteral::Instance: {
        if (BaseType(type) != CIM_OBJECT) return refuse("");
        auto embedded = build_instance(*v.instance, ns);
        if (!embedded) return std::move(embedded.error());
        raw = Value::Embedded(Share(std::move(*embedded)));
        break;
      }
      default: return refuse("");
    }
    auto value = CoerceValue(type, raw);
    // The literal's kind was acceptable, but its value may still not convert to the type. The
    // reason goes into the message, and the code becomes the type mismatch that refuse() sets.
    if (!value) return refuse(value.error().message);
    return std::move(*value);
  }

  struct AliasTarget {
    std::u16string ns;
    std::u16string relpath;
  };
  Repository::Transaction& mTxn;
  MofLoadResult& mResult;
  std::map<std::u16string, AliasTarget> mAliases;
};

// Members are initialized in the order the class declares them, so mOptions has to be declared
// before the three that read it. A default namespace that cannot be normalized is kept as given.
MofLoader::MofLoader(MofLoadOptions options)
    : mOptions(std::move(options)),
      mNamespace(mOptions.default_namespace),
      mClassFlags(mOptions.class_flags),
      mInstanceFlags(mOptions.instance_flags) {
  if (auto ns = NormalizeNamespace(mNamespace)) mNamespace = *ns;
}

void MofLoader::on_error(const std::string& file, int line, int column, const std::string& message) {
  // The code of the first error is the one load() reports, so the test must come before the push.
  // Later errors only add to the list.
  if (mErrors.empty()) mFirstCode = WBEM_E_INVALID_SYNTAX;
  mErrors.push_back(MofDiagnostic{file, line, column, message});
}

namespace {

// "\\\\.\\root\\x" and "root\\x" are absolute; other names are relative to the current one.
Result<std::u16string> ResolveNamespace(const std::u16string& current, std::u16string_view text) {
  // Two leading slashes of either kind mean that a server name follows. Only names for this
  // computer are accepted.
  if (text.size() >= 2 && (text[0] == u'\\' || text[0] == u'/') && (text[1] == u'\\' || text[1] == u'/')) {
    auto path = ObjectPath::parse_namespace(text);
    if (!path) return MakeError(WBEM_E_INVALID_NAMESPACE, "invalid namespace \"" + ToUtf8(text) + "\"");
    const std::u16string& server = path->server();
    if (server != u"." && !EqualsNoCase(server, LocalServerName()) && !EqualsNoCase(server, u"localhost"))
      return MakeError(WBEM_E_INVALID_NAMESPACE, "namespace \"" + ToUtf8(text) + "\" is on another computer");
    return path->namespace_name();
  }
  auto ns = NormalizeNamespace(text);
  if (!ns) return MakeError(WBEM_E_INVALID_NAMESPACE, "invalid namespace \"" + ToUtf8(text) + "\"");
  // Without a backslash find() returns npos and the whole name is the first part. The part is
  // compared whole, so "rooted" is a relative name.
  const std::u16string first = ns->substr(0, ns->find(u'\\'));
  if (EqualsNoCase(first, u"root")) return *ns;
  return current + u"\\" + *ns;
}

// Applies a comma-separated list of words to the current flags. Create-or-update and update mode
// are separate groups of bits, and a word replaces only its own group: "createonly, forceupdate"
// sets both, while in "createonly, updateonly" the last one wins. An unknown word gives nullopt;
// empty words are skipped.
std::optional<LONG> ClassFlagsFrom(std::u16string_view words, LONG current) {
  LONG flags = current;
  size_t i = 0;
  // The last word sets comma to the size, so i becomes size + 1 and the loop ends.
  while (i <= words.size()) {
    size_t comma = words.find(u',', i);
    if (comma == std::u16string_view::npos) comma = words.size();
    std::u16string_view w = words.substr(i, comma - i);
    while (!w.empty() && w.front() == u' ') w.remove_prefix(1);
    while (!w.empty() && w.back() == u' ') w.remove_suffix(1);
    if (EqualsNoCase(w, u"createonly")) flags = (flags & ~WBEM_MASK_CREATE_UPDATE) | WBEM_FLAG_CREATE_ONLY;
    else if (EqualsNoCase(w, u"updateonly")) flags = (flags & ~WBEM_MASK_CREATE_UPDATE) | WBEM_FLAG_UPDATE_ONLY;
    else if (EqualsNoCase(w, u"safeupdate")) flags = (flags & ~WBEM_MASK_UPDATE_MODE) | WBEM_FLAG_UPDATE_SAFE_MODE;
    else if (EqualsNoCase(w, u"forceupdate")) flags = (flags & ~WBEM_MASK_UPDATE_MODE) | WBEM_FLAG_UPDATE_FORCE_MODE;
    else if (!w.empty()) return std::nullopt;
    i = comma + 1;
  }
  return flags;
}

}  // namespace

void MofLoader::on_pragma(const MofPragma& p) {
  auto error = [&](const std::string& message, HRESULT code = WBEM_E_INVALID_PARAMETER) {
    mErrors.push_back(MofDiagnostic{p.pos.file, p.pos.line, p.pos.column, message});
    // Runs after the push, so a size of one means this was the first error.
    if (mErrors.size() == 1) mFirstCode = code;
  };
  auto stringArg = [&](size_t i) -> const std::u16string* {
    return i < p.args.size() && p.args[i].kind == MofLiteral::String ? &p.args[i].text : nullptr;
  };
  const std::u16string& name = p.name;
  if (EqualsNoCase(name, u"namespace")) {
    const std::u16string* arg = stringArg(0);
    if (!arg || p.args.size() != 1) return error("#pragma namespace takes one namespace string");
    auto ns = ResolveNamespace(mNamespace, *arg);
    if (!ns) return error(ns.error().message, ns.error().code);
    // Said here rather than at the first class that would go there.
    const std::u16string top = ns->substr(0, ns->find(u'\\'));
    if (!EqualsNoCase(top, u"root"))
      return error("namespace " + ToUtf8(*ns) + " is not below root", WBEM_E_INVALID_NAMESPACE);
    mNamespace = *ns;
  } else if (EqualsNoCase(name, u"classflags") || EqualsNoCase(name, u"instanceflags")) {
    const bool forClasses = EqualsNoCase(name, u"classflags");
    if (p.args.empty()) return error("#pragma " + ToUtf8(name) + " needs its flags");
    LONG flags = forClasses ? mOptions.class_flags : mOptions.instance_flags;
    for (size_t i = 0; i < p.args.size(); ++i) {
      const std::u16string* arg = stringArg(i);
      auto parsed = arg ? ClassFlagsFrom(*arg, flags) : std::nullopt;
      if (!parsed || (!forClasses && (*parsed & WBEM_MASK_UPDATE_MODE)))
        return error("#pragma " + ToUtf8(name) + ": expected " +
                     (forClasses ? "createonly, updateonly, safeupdate or forceupdate" : "createonly or updateonly"));
      // Carried from one argument to the next, so "createonly" and "safeupdate" as two arguments
      // work like one list. The loader's own flags change only once all arguments are accepted.
      flags = *parsed;
    }
    (forClasses ? mClassFlags : mInstanceFlags) = flags;
  } else if (EqualsNoCase(name, u"deleteclass") || EqualsNoCase(name, u"deleteinstance")) {
    const std::u16string* target = stringArg(0);
    const std::u16string* mode = stringArg(1);
    if (!target || p.args.size() > 2 || (mode && !EqualsNoCase(*mode, u"FAIL") && !EqualsNoCase(*mode, u"NOFAIL")))
      return error("#pragma " + ToUtf8(name) + " takes a name and FAIL or NOFAIL");
    auto item = std::make_shared<Item>();
    item->kind = EqualsNoCase(name, u"deleteclass") ? Item::DeleteClass : Item::DeleteInstance;
    item->ns = mNamespace;
    item->target = *target;
    // Without a second argument the target must exist, as with FAIL.
    item->mustExist = !mode || EqualsNoCase(*mode, u"FAIL");
    item->pos = p.pos;
    mItems.push_back(std::move(item));
  } else if (EqualsNoCase(name, u"include") || EqualsNoCase(name, u"locale") || EqualsNoCase(name, u"instancelocale") ||
             EqualsNoCase(name, u"autorecover") || EqualsNoCase(name, u"namespacesecurity") ||
             EqualsNoCase(name, u"nonlocal") || EqualsNoCase(name, u"nonlocaltype") || EqualsNoCase(name, u"source") ||
             EqualsNoCase(name, u"amendment")) {
    // Accepted; nothing for this repository to do.
  } else {
    error("unknown pragma '" + ToUtf8(name) + "'");
  }
}

// Only queues a copy of the class. Its types, superclass and defaults are checked when load()
// reaches it, because they may depend on earlier statements.
void MofLoader::on_class(const MofClass& cls) {
  auto item = std::make_shared<Item>();
  item->kind = Item::Class;
  item->ns = mNamespace;
  item->flags = mClassFlags;
  item->cls = cls;
  item->pos = cls.pos;
  mItems.push_back(std::move(item));
}

void MofLoader::on_instance(const MofInstance& instance) {
  auto item = std::make_shared<Item>();
  item->kind = Item::Instance;
  item->ns = mNamespace;
  item->flags = mInstanceFlags;
  item->instance = instance;
  item->pos = instance.pos;
  mItems.push_back(std::move(item));
}

MofLoadResult MofLoader::load(Repository& repo) {
  MofLoadResult result;
  // Recorded errors are returned before a transaction is opened, so a file with a syntax error
  // never reaches the repository.
  if (!mErrors.empty()) {
    result.errors = mErrors;
    result.code = mFirstCode;
    return result;
  }
  auto txn = repo.begin();
  if (!txn) {
    // This failure belongs to no statement, hence the empty file name and the zero line and
    // column.
    result.errors.push_back(MofDiagnostic{"", 0, 0, txn.error().message});
    result.code = txn.error().code;
    return result;
  }
  Applier applier(**txn, result);
  for (const auto& item : mItems) {
    if (auto failure = applier.apply(*item)) {
      result.errors.push_back(
          MofDiagnostic{failure->pos.file, failure->pos.line, failure->pos.column, failure->error.message});
      result.code = failure->error.code;
      // The counts rise as items are applied, so they are cleared when the work is undone. A
      // check-only run returns before the commit and keeps them, showing what would have been
      // stored.
      result.classes = result.instances = 0;
      return result;  // the transaction rolls back
    }
  }
  if (mOptions.check_only) return result;  // rolled back: checked, not stored
  if (Status s = (*txn)->commit(); !s) {
    result.errors.push_back(MofDiagnostic{"", 0, 0, s.error().message});
    result.code = s.error().code;
    result.classes = result.instances = 0;
  }
  return result;
}

// Parsing must be complete before load() is called, since it works on the queue and the errors the
// parser leaves in the loader.
MofLoadResult CompileMofFile(const std::string& path, Repository& repo, const MofLoadOptions& options) {
  MofLoader loader(options);
  ParseMofFile(path, loader);
  return loader.load(repo);
}

MofLoadResult CompileMofText(std::u16string_view text, const std::string& file, Repository& repo,
                             const MofLoadOptions& options) {
  MofLoader loader(options);
  ParseMof(text, file, loader);
  return loader.load(repo);
}

}  // namespace wbem
