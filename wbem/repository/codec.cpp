/*
 * Turns class declarations and instances into byte strings and back. The writer appends
 * little-endian integers, counted UTF-16 strings and tagged values, and the reader takes the same
 * fields in the same order, so a change to one side must be made to the other. Values and embedded
 * objects nest, and the reader carries a depth to bound that. Decoding checks the version byte
 * first and requires the blob to be used up at the end.
 */
#include "wbem/repository/codec.h"

#include <cstring>

#include "wbem/object/names.h"

namespace wbem {
namespace {

constexpr uint8_t kClassVersion = 1;
constexpr uint8_t kInstanceVersion = 1;
// Bounds the reader's recursion. The values of an instance start at depth 1 and each array or
// object adds one, so a value at depth 33 fails instead of running the stack down.
constexpr int kMaxDepth = 32;

// The numbers are part of the stored format. They also equal the positions of the alternatives in
// Value's data, which Writer::value() switches on, so neither may be reordered.
enum Tag : uint8_t { kNull = 0, kBool = 1, kSigned = 2, kUnsigned = 3, kReal = 4, kString = 5, kObject = 6, kArray = 7 };

class Writer {
 public:
  void u8(uint8_t v) { mOut.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    // Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(std::u16string_view s) {
    // The length counts UTF-16 units, not bytes: "ab" is the count 2 followed by four bytes, eight
    // in all.
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) {
      u8(static_cast<uint8_t>(c));
      u8(static_cast<uint8_t>(c >> 8));
    }
  }
  void value(const Value& v) {
    switch (v.data.index()) {
      case 0: u8(kNull); break;
      case 1: u8(kBool); u8(*v.as_bool() ? 1 : 0); break;
      case 2: u8(kSigned); u64(static_cast<uint64_t>(*v.as_signed())); break;
      case 3: u8(kUnsigned); u64(*v.as_unsigned()); break;
      case 4: {
        u8(kReal);
        uint64_t bits;
        // Copying the bits keeps the exact number; no rounding through text takes place.
        std::memcpy(&bits, v.as_real(), sizeof bits);
        u64(bits);
        break;
      }
      case 5: u8(kString); str(*v.as_string()); break;
      case 6: u8(kObject); object(**v.as_object()); break;
      case 7:
        u8(kArray);
        u32(static_cast<uint32_t>(v.as_array()->size()));
        for (const Value& item : *v.as_array()) value(item);
        break;
    }
  }
  void qualifiers(const QualifierSet& set) {
    u32(static_cast<uint32_t>(set.items().size()));
    for (const Qualifier& q : set.items()) {
      str(q.name);
      u32(static_cast<uint32_t>(q.type));
      value(q.value);
      u32(static_cast<uint32_t>(q.flavor));
    }
  }
  void decl(const ClassDecl& d) {
    str(d.name);
    str(d.superclass);
    qualifiers(d.qualifiers);
    u32(static_cast<uint32_t>(d.properties.size()));
    for (const PropertyDecl& p : d.properties) {
      str(p.name);
      u32(static_cast<uint32_t>(p.type));
      value(p.default_value);
      qualifiers(p.qualifiers);
      str(p.ref_class);
    }
  }
  void instance_values(const Object& o) {
    uint32_t count = 0;
    // The count stands before the values, so the set properties are counted in a first pass. Both
    // passes must use the same test, or the reader would lose its place.
    for (size_t i = 0; i < o.cls().properties().size(); ++i) count += o.is_set(i) ? 1 : 0;
    u32(count);
    for (size_t i = 0; i < o.cls().properties().size(); ++i) {
      if (!o.is_set(i)) continue;
      str(o.cls().properties()[i].name);
      value(o.value(i));
    }
  }
  // Embedded objects carry their namespace and class name; classes their declaration.
  void object(const Object& o) {
    // 2 marks an instance and 1 a class, the same numbers as __GENUS; Reader::object() refuses
    // others.
    u8(o.is_instance() ? 2 : 1);
    str(o.cls().namespace_name());
    if (o.is_instance()) {
      str(o.class_name());
      instance_values(o);
    } else {
      decl(o.cls().decl());
    }
  }
  std::string take() { return std::move(mOut); }

 private:
  std::string mOut;
};

class Reader {
 public:
  // The input is borrowed and must outlive the reader. A null lookup means that embedded objects
  // cannot be decoded.
  Reader(std::string_view in, const ClassLookup* lookup) : mIn(in), mLookup(lookup) {}

  bool u8(uint8_t& v) {
    if (mPos + 1 > mIn.size()) return false;
    v = static_cast<uint8_t>(mIn[mPos++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (mPos + 4 > mIn.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(mIn[mPos++])) << (8 * i);
    return true;
  }
  bool u64(uint64_t& v) {
    if (mPos + 8 > mIn.size()) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(mIn[mPos++])) << (8 * i);
    return true;
  }
  // Checks a count against the bytes left before anything is allocated for it. With 20 bytes left
  // and at least 13 for each item, a count of 2 needs 26 and fails. The product is taken in 64
  // bits, so a huge count cannot wrap round to a small one.
  bool count(uint32_t& n, size_t minBytesEach) {
    if (!u32(n)) return false;
    return static_cast<uint64_t>(n) * minBytesEach <= mIn.size() - mPos;
  }
  bool str(std::u16string& s) {
    uint32_t n;
    if (!count(n, 2)) return false;
    s.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      s[i] = static_cast<char16_t>(static_cast<uint8_t>(mIn[mPos]) | (static_cast<uint8_t>(mIn[mPos + 1]) << 8));
      mPos += 2;
    }
    return true;
  }
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    uint8_t tag;
    if (!u8(tag)) return false;
    switch (tag) {
      case kNull: v = Value::Null(); return true;
      case kBool: {
        uint8_t b;
        if (!u8(b) || b > 1) return false;
        v = Value::Bool(b != 0);
        return true;
      }
      case kSigned: {
        uint64_t x;
        if (!u64(x)) return false;
        v = Value::Signed(static_cast<int64_t>(x));
        return true;
      }
      case kUnsigned: {
        uint64_t x;
        if (!u64(x)) return false;
        v = Value::Unsigned(x);
        return true;
      }
      case kReal: {
        uint64_t bits;
        if (!u64(bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        v = Value::Real(d);
        return true;
      }
      case kString: {
        std::u16string s;
        if (!str(s)) return false;
        v = Value::String(std::move(s));
        return true;
      }
      case kObject: {
        auto o = object(depth + 1);
        if (!o) return false;
        v = Value::Embedded(std::move(o));
        return true;
      }
      case kArray: {
        uint32_t n;
        // An element takes at least its tag byte, so an array cannot claim more elements than
        // there are bytes left.
        if (!count(n, 1)) return false;
        Value::Array items(n);
        for (uint32_t i = 0; i < n; ++i)
          if (!value(items[i], depth + 1)) return false;
        v = Value::List(std::move(items));
        return true;
      }
      default: return false;
    }
  }
  bool qualifiers(QualifierSet& set) {
    uint32_t n;
    // The smallest qualifier has 13 bytes: 4 for an empty name, 4 for the type, 1 for a null value
    // and 4 for the flavor.
    if (!count(n, 13)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      Qualifier q;
      uint32_t type, flavor;
      if (!str(q.name) || !u32(type) || !value(q.value, 1) || !u32(flavor)) return false;
      q.type = static_cast<CIMTYPE>(type);
      q.flavor = static_cast<LONG>(flavor);
      set.set(std::move(q));
    }
    return true;
  }
  bool decl(ClassDecl& d) {
    if (!str(d.name) || !str(d.superclass) || !qualifiers(d.qualifiers)) return false;
    uint32_t n;
    // The smallest property has 17 bytes: 4 for an empty name, 4 for the type, 1 for a null
    // default, 4 for a qualifier count of zero and 4 for an empty reference class.
    if (!count(n, 17)) return false;
    d.properties.resize(n);
    for (PropertyDecl& p : d.properties) {
      uint32_t type;
      if (!str(p.name) || !u32(type) || !value(p.default_value, 1) || !qualifiers(p.qualifiers) || !str(p.ref_class))
        return false;
      p.type = static_cast<CIMTYPE>(type);
    }
    return true;
  }
  bool instance_values(std::vector<std::pair<std::u16string, Value>>& values, int depth) {
    uint32_t n;
    // The smallest entry has 5 bytes, an empty name and the tag of a null.
    if (!count(n, 5)) return false;
    values.resize(n);
    for (auto& [name, v] : values)
      if (!str(name) || !value(v, depth)) return false;
    return true;
  }
  ObjectPtr object(int depth) {
    if (depth > kMaxDepth || !mLookup) return nullptr;
    uint8_t genus;
    std::u16string ns;
    if (!u8(genus) || !str(ns)) return nullptr;
    if (genus == 2) {
      InstanceRecord rec;
      if (!str(rec.class_name) || !instance_values(rec.values, depth)) return nullptr;
      auto cls = (*mLookup)(ns, rec.class_name);
      if (!cls) return nullptr;
      // An embedded instance is fitted to its class as it is now, by the same rules as a stored
      // one.
      return Share(InstanceFromRecord(*cls, rec));
    }
    if (genus != 1) return nullptr;
    ClassDecl d;
    if (!decl(d)) return nullptr;
    ClassPtr parent;
    if (!d.superclass.empty()) {
      auto p = (*mLookup)(ns, d.superclass);
      if (!p) return nullptr;
      parent = *p;
    }
    auto cls = ClassDef::Resolve(std::move(d), parent, ns, true);
    if (!cls) return nullptr;
    return Share(Object::ClassObject(*cls));
  }
  bool at_end() const { return mPos == mIn.size(); }

 private:
  std::string_view mIn;
  size_t mPos = 0;
  const ClassLookup* mLookup;
};

Error Corrupt(const char* what) { return MakeError(WBEM_E_INVALID_OBJECT, std::string("damaged repository record: ") + what); }

}  // namespace

std::string EncodeClassDecl(const ClassDecl& decl) {
  Writer w;
  w.u8(kClassVersion);
  w.decl(decl);
  return w.take();
}

Result<ClassDecl> DecodeClassDecl(std::string_view blob) {
  // Without a lookup, a class record whose default or qualifier holds an embedded object is
  // refused as damaged.
  Reader r(blob, nullptr);
  uint8_t version;
  ClassDecl d;
  if (!r.u8(version) || version != kClassVersion) return Corrupt("unknown class record version");
  if (!r.decl(d) || !r.at_end()) return Corrupt("class record");
  return d;
}

std::string EncodeInstance(const Object& instance) {
  Writer w;
  w.u8(kInstanceVersion);
  w.str(instance.class_name());
  w.instance_values(instance);
  return w.take();
}

Result<InstanceRecord> DecodeInstance(std::string_view blob, const ClassLookup& lookup) {
  Reader r(blob, &lookup);
  uint8_t version;
  InstanceRecord rec;
  if (!r.u8(version) || version != kInstanceVersion) return Corrupt("unknown instance record version");
  // Bytes left over count as damage too, since they show that the fields were not read as they
  // were written.
  if (!r.str(rec.class_name) || !r.instance_values(rec.values, 1) || !r.at_end()) return Corrupt("instance record");
  return rec;
}

Object InstanceFromRecord(const ClassPtr& cls, const InstanceRecord& record) {
  Object o = Object::MakeInstance(cls);
  for (const auto& [name, value] : record.values) {
    auto i = cls->find_property(name);
    if (!i) continue;
    // The value is tried as it was stored; conversion comes in only when the property refuses it.
    // If both fail, the property keeps what MakeInstance() gave it.
    if (o.put(*i, value)) continue;
    if (auto converted = CoerceValue(cls->properties()[*i].type, value)) (void)o.put(*i, std::move(*converted));
  }
  return o;
}

}  // namespace wbem
