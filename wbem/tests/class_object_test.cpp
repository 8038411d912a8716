// IWbemClassObject over the object model: Put's coercions of each CIM type against the
// VARIANT types clients pass, Get's VARIANT forms, names and enumeration, text, cloning,
// comparison and embedded objects.
#include "wbem/service/class_object.h"

#include <oleauto.h>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "holders.h"
#include "testing/machine_root.h"
#include "testing/safearray_vector.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/repository/repository.h"

namespace wbem {
namespace {

// Drives class and instance objects through their COM interface, with a real repository behind
// them. For each test the fixture compiles this schema, wraps QX_All as `cls` and spawns `inst`
// from it. Values go in through Put as VARIANTs and are judged by what Get returns, so conversions
// are checked in both directions. In the scalar table, Fill builds the VARIANT of a row and Out
// turns the result into text that can be compared. QX_Child serves the checks on inherited names,
// origins and qualifiers.
constexpr char16_t kSchema[] = uR"(
class QX_All {
  [key] string Name;
  sint8 S8; uint8 U8; sint16 S16; uint16 U16; sint32 S32; uint32 U32; sint64 S64; uint64 U64;
  real32 R32; real64 R64; boolean B; string Str; datetime When; QX_All ref Ref; char16 C;
  object Obj; string Tags[]; uint32 Counts[];
};
class QX_Child : QX_All { [Description("kid")] uint32 Extra = 9; };
)";

class ClassObjectTest : public ::testing::Test {
 protected:
  // The order matters: Make looks the class up in the repository, so the schema has to be compiled
  // first, and `inst` can be spawned only from a class object.
  void SetUp() override {
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r);
    repo = *r;
    ASSERT_TRUE(CompileMofText(kSchema, "all.mof", *repo).ok());
    cls = Make(u"QX_All");
    ASSERT_EQ(cls->SpawnInstance(0, inst.put()), S_OK);
  }
  // The schema names no namespace, and its classes are looked up in root\default. The checks are
  // EXPECT because gtest's fatal ASSERT forms need a function returning void; when the lookup
  // fails the caller gets a null pointer.
  com_ptr<IWbemClassObject> Make(const char16_t* name) {
    com_ptr<IWbemClassObject> out;
    auto c = repo->get_class(u"root\\default", name);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(MakeClassObject(Object::ClassObject(*c), out.put()), S_OK);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the COM objects are released first, then this
  // reference to the repository, and the root that holds its directory goes last.
  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
  com_ptr<IWbemClassObject> cls, inst;
};

// A VARIANT for the table: one of the forms a client passes.
struct In {
  // The type decides which of the other fields is read: `i` for integers and VT_BOOL, `r` for
  // VT_R4 and VT_R8, `s` for VT_BSTR, none for VT_NULL and VT_EMPTY. Rows are positional, so a
  // string row fills the two numbers first: {VT_BSTR, 0, 0, u"80"}.
  VARTYPE vt;
  int64_t i = 0;
  double r = 0;
  const char16_t* s = nullptr;
};

// VariantInit overwrites without freeing, so `v` must not own anything on entry. Afterwards it
// owns the BSTR of a string row, and the caller's unique_variant frees it.
void Fill(const In& in, VARIANT* v) {
  VariantInit(v);
  v->vt = in.vt;
  switch (in.vt) {
    case VT_I1: v->cVal = static_cast<CHAR>(in.i); break;
    case VT_UI1: v->bVal = static_cast<BYTE>(in.i); break;
    case VT_I2: v->iVal = static_cast<SHORT>(in.i); break;
    case VT_UI2: v->uiVal = static_cast<USHORT>(in.i); break;
    case VT_I4: v->lVal = static_cast<LONG>(in.i); break;
    case VT_UI4: v->ulVal = static_cast<ULONG>(in.i); break;
    case VT_I8: v->llVal = in.i; break;
    case VT_R4: v->fltVal = static_cast<FLOAT>(in.r); break;
    case VT_R8: v->dblVal = in.r; break;
    // VARIANT_TRUE is -1, not 1, so the row's 1 can't be copied across as it is.
    case VT_BOOL: v->boolVal = in.i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: v->bstrVal = SysAllocString(in.s); break;
    default: break;
  }
}

// The value as Get hands it back, in one text: "I4:5", "BSTR:x", "R8:1.5", "BOOL:1", "NULL".
std::string Out(const VARIANT& v) {
  // The prefix puts the VARIANT type into the comparison, so a right number in a wrong type still
  // fails. std::to_string prints six decimals, which is why the table expects "R8:2.250000" for
  // 2.25.
  switch (v.vt) {
    case VT_NULL: return "NULL";
    case VT_UI1: return "UI1:" + std::to_string(v.bVal);
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_R4: return "R4:" + std::to_string(v.fltVal);
    case VT_R8: return "R8:" + std::to_string(v.dblVal);
    case VT_BOOL: return std::string("BOOL:") + (v.boolVal ? "1" : "0");
    // The length comes from the BSTR itself, so a NUL inside the text would not cut it short.
    case VT_BSTR: return "BSTR:" + ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
    default: return "VT " + std::to_string(v.vt);
  }
}

// Rows sit on both sides of a limit: 65535 fits uint16 and 65536 doesn't. A uint32 travels as
// VT_I4 with the same bits, so 4000000000 comes back as 4000000000 - 4294967296 = -294967296, and
// that VT_I4 is accepted again. The allowance is for VT_I4 alone, since a VT_I2 of -1 is refused.
// 64-bit integers come back as decimal text, and char16 as VT_I2, so 0xFFFF reads as -1.
TEST_F(ClassObjectTest, PutCoercesToThePropertyTypeOrRefuses) {
  struct Case {
    const char16_t* property;
    In in;
    HRESULT code;
    const char* got;  // Get after a successful Put
  } cases[] = {
      {u"S8", {VT_I4, -128}, S_OK, "I2:-128"},
      {u"S8", {VT_I4, 128}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U8", {VT_UI1, 255}, S_OK, "UI1:255"},
      {u"U8", {VT_I4, -1}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"S16", {VT_I2, -5}, S_OK, "I2:-5"},
      {u"U16", {VT_I4, 65535}, S_OK, "I4:65535"},
      {u"U16", {VT_I4, 65536}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"S32", {VT_I4, -7}, S_OK, "I4:-7"},
      {u"S32", {VT_UI4, 4000000000}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U32", {VT_I4, 80}, S_OK, "I4:80"},
      {u"U32", {VT_UI4, 4000000000}, S_OK, "I4:-294967296"},  // handed out as VT_I4
      {u"U32", {VT_I4, -294967296}, S_OK, "I4:-294967296"},   // and taken back the same way
      {u"U32", {VT_I2, -1}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U32", {VT_BSTR, 0, 0, u"80"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U32", {VT_R8, 0, 1.0}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U32", {VT_BOOL, 1}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"S64", {VT_BSTR, 0, 0, u"-9223372036854775808"}, S_OK, "BSTR:-9223372036854775808"},
      {u"S64", {VT_I4, -3}, S_OK, "BSTR:-3"},
      {u"U64", {VT_BSTR, 0, 0, u"18446744073709551615"}, S_OK, "BSTR:18446744073709551615"},
      {u"U64", {VT_BSTR, 0, 0, u"18446744073709551616"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U64", {VT_BSTR, 0, 0, u"12x"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"U64", {VT_BSTR, 0, 0, u"-1"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"R32", {VT_R4, 0, 1.5}, S_OK, "R4:1.500000"},
      {u"R64", {VT_R8, 0, 2.25}, S_OK, "R8:2.250000"},
      {u"R64", {VT_I4, 3}, S_OK, "R8:3.000000"},
      {u"R64", {VT_BSTR, 0, 0, u"1.5"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"B", {VT_BOOL, 1}, S_OK, "BOOL:1"},
      {u"B", {VT_I4, 1}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"Str", {VT_BSTR, 0, 0, u"text"}, S_OK, "BSTR:text"},
      {u"Str", {VT_I4, 5}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"When", {VT_BSTR, 0, 0, u"20250101120000.000000+060"}, S_OK, "BSTR:20250101120000.000000+060"},
      {u"When", {VT_BSTR, 0, 0, u"yesterday"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"Ref", {VT_BSTR, 0, 0, u"QX_All.Name=\"x\""}, S_OK, "BSTR:QX_All.Name=\"x\""},
      {u"C", {VT_I2, 65}, S_OK, "I2:65"},
      {u"C", {VT_UI2, 0xFFFF}, S_OK, "I2:-1"},
      {u"Name", {VT_NULL}, S_OK, "NULL"},
      {u"Name", {VT_EMPTY}, S_OK, "NULL"},
      {u"Tags", {VT_BSTR, 0, 0, u"one"}, WBEM_E_TYPE_MISMATCH, nullptr},
      {u"Nope", {VT_I4, 1}, WBEM_E_NOT_FOUND, nullptr},
      {u"__CLASS", {VT_BSTR, 0, 0, u"X"}, WBEM_E_READ_ONLY, nullptr},
  };
  // All rows write to the same instance. That is harmless because each successful Put is read back
  // before the next row runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.property) + " vt " + std::to_string(c.in.vt));
    unique_variant v;
    Fill(c.in, v.put());
    EXPECT_EQ(inst->Put(c.property, 0, v.get(), 0), c.code);
    // Refused rows carry no expected text; for them the return code is the whole check.
    if (!c.got) continue;
    unique_variant got;
    CIMTYPE type = 0;
    ASSERT_EQ(inst->Get(c.property, 0, got.put(), &type, nullptr), S_OK);
    EXPECT_EQ(Out(*got.get()), c.got);
  }
  // A refused value leaves the old one in place.
  unique_variant v;
  // 42 fits uint8 and 300 is above its limit of 255, so the second Put has to fail before it
  // touches the stored 42.
  Fill({VT_I4, 42}, v.put());
  ASSERT_EQ(inst->Put(u"U8", 0, v.get(), 0), S_OK);
  Fill({VT_I4, 300}, v.put());
  EXPECT_EQ(inst->Put(u"U8", 0, v.get(), 0), WBEM_E_TYPE_MISMATCH);
  unique_variant got;
  ASSERT_EQ(inst->Get(u"U8", 0, got.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(Out(*got.get()), "UI1:42");
  // A CIM type that is not the property's own is refused.
  EXPECT_EQ(inst->Put(u"U8", 0, v.get(), CIM_SINT32), WBEM_E_TYPE_MISMATCH);
  // Get takes no flags here and needs a name; both calls must fail on their arguments although U8
  // holds a value.
  EXPECT_EQ(inst->Get(u"U8", 1, got.put(), nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(inst->Get(nullptr, 0, got.put(), nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(ClassObjectTest, ArraysTravelAsSafeArrays) {
  unique_variant v;
  v->vt = VT_ARRAY | VT_BSTR;
  v->parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  for (LONG i = 0; i < 2; ++i) {
    // SafeArrayPutElement stores its own copy of a BSTR, so the local one must still be freed,
    // which unique_bstr does at the end of each pass.
    unique_bstr b(SysAllocString(i ? u"second" : u"first"));
    ASSERT_EQ(SafeArrayPutElement(v->parray, &i, b.get()), S_OK);
  }
  ASSERT_EQ(inst->Put(u"Tags", 0, v.get(), 0), S_OK);
  EXPECT_EQ(inst->Put(u"Counts", 0, v.get(), 0), WBEM_E_TYPE_MISMATCH);  // text into uint32[]
  EXPECT_EQ(inst->Put(u"Str", 0, v.get(), 0), WBEM_E_TYPE_MISMATCH);     // an array into a scalar
  unique_variant got;
  CIMTYPE type = 0;
  ASSERT_EQ(inst->Get(u"Tags", 0, got.put(), &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_STRING | CIM_FLAG_ARRAY);
  ASSERT_EQ(got->vt, VT_ARRAY | VT_BSTR);
  // Bounds are inclusive, so an upper bound of 1 with a lower bound of 0 means two elements. `i`
  // selects the second one, which also shows that the order was kept.
  LONG upper = -1, i = 1;
  SafeArrayGetUBound(got->parray, 1, &upper);
  EXPECT_EQ(upper, 1);
  BSTR second = nullptr;
  ASSERT_EQ(SafeArrayGetElement(got->parray, &i, &second), S_OK);
  EXPECT_EQ(std::u16string(second), u"second");
  // SafeArrayGetElement hands out a copy of the string that belongs to the caller, apart from the
  // array that `got` frees.
  SysFreeString(second);

  unique_variant counts;
  counts->vt = VT_ARRAY | VT_I4;
  counts->parray = SafeArrayCreateVector(VT_I4, 0, 3);
  // Stores 0, 10 and 20 as VT_I4. This is the form Get uses for uint32 too, so the array is
  // accepted and comes back with the same element type.
  for (LONG k = 0; k < 3; ++k) {
    LONG n = k * 10;
    SafeArrayPutElement(counts->parray, &k, &n);
  }
  ASSERT_EQ(inst->Put(u"Counts", 0, counts.get(), 0), S_OK);
  ASSERT_EQ(inst->Get(u"Counts", 0, got.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(got->vt, VT_ARRAY | VT_I4);
}

// Put reads an array's elements as what they are: a VT_VARIANT array's elements by their own
// type; an array whose elements are not what its VARIANT says is refused, not reinterpreted.
TEST_F(ClassObjectTest, ArrayElementsAreReadAsWhatTheyAre) {
  LONG seven = 7, eight = 8;
  // Needs the top bit of 32. Read as a signed number it would turn into -294967296, so the case
  // built on it tells a refusal from a silent reinterpretation.
  ULONG big = 4000000000u;
  unique_variant number, null;
  number->vt = VT_I4;
  number->lVal = 8;
  null->vt = VT_NULL;
  // Two bounds of one element each, both starting at 0: a two-dimensional array, which has no
  // counterpart in a CIM array even though it holds a single element.
  SAFEARRAYBOUND square[] = {{1, 0}, {1, 0}};
  struct Case {
    const char* name;
    VARTYPE vt;
    unique_safearray array;
    // The case owns its array until the loop releases it into a VARIANT, which is why the loop
    // takes its cases by non-const reference.
    HRESULT code;
    std::vector<LONG> stored;
  } cases[] = {
      {"VARIANT elements", VT_ARRAY | VT_VARIANT, qxtesting::MakeSafeArrayVector(VT_VARIANT, 0, {number.get(), number.get()}),
       S_OK, {8, 8}},
      {"a NULL VARIANT element", VT_ARRAY | VT_VARIANT, qxtesting::MakeSafeArrayVector(VT_VARIANT, 0, {number.get(), null.get()}),
       WBEM_E_TYPE_MISMATCH, {}},
      {"lower bound not 0", VT_ARRAY | VT_I4, qxtesting::MakeSafeArrayVector(VT_I4, -1, {&seven, &eight}), S_OK, {7, 8}},
      {"uint32 elements said to be sint32", VT_ARRAY | VT_I4, qxtesting::MakeSafeArrayVector(VT_UI4, 0, {&big}),
       WBEM_E_TYPE_MISMATCH, {}},
      {"two dimensions", VT_ARRAY | VT_I4, unique_safearray(SafeArrayCreate(VT_I4, 2, square)), WBEM_E_TYPE_MISMATCH, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    unique_variant v;
    v->vt = c.vt;
    // From here the VARIANT is the only owner and frees the array, also when Put refuses it.
    v->parray = c.array.release();
    ASSERT_EQ(inst->Put(u"Counts", 0, v.get(), 0), c.code);
    if (FAILED(c.code)) continue;
    unique_variant got;
    ASSERT_EQ(inst->Get(u"Counts", 0, got.put(), nullptr, nullptr), S_OK);
    std::vector<LONG> stored;
    // Reads the elements in index order. For the case with lower bound -1 the source indexes are
    // -1 and 0, and the values must still arrive as 7, 8.
    ASSERT_EQ(platform::ForEachSafeArrayElement(got->parray, VT_I4, [&](unique_variant& e) { stored.push_back(e->lVal); }),
              S_OK);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(ClassObjectTest, EmbeddedObjectsTravelAsUnknown) {
  com_ptr<IWbemClassObject> child;
  ASSERT_EQ(cls->SpawnInstance(0, child.put()), S_OK);
  unique_variant name;
  name->vt = VT_BSTR;
  name->bstrVal = SysAllocString(u"inner");
  ASSERT_EQ(child->Put(u"Name", 0, name.get(), 0), S_OK);
  unique_variant v;
  v->vt = VT_UNKNOWN;
  v->punkVal = child.get();
  // Clearing a VARIANT releases its punkVal, and `child` releases its own reference as well.
  // Without this extra reference the object would be released once too often.
  child->AddRef();
  ASSERT_EQ(inst->Put(u"Obj", 0, v.get(), 0), S_OK);
  // The embedded copy does not follow later changes to the original.
  name.reset();
  name->vt = VT_BSTR;
  name->bstrVal = SysAllocString(u"changed");
  ASSERT_EQ(child->Put(u"Name", 0, name.get(), 0), S_OK);
  unique_variant got;
  ASSERT_EQ(inst->Get(u"Obj", 0, got.put(), nullptr, nullptr), S_OK);
  ASSERT_EQ(got->vt, VT_UNKNOWN);
  com_ptr<IWbemClassObject> embedded;
  // The VARIANT carries a plain IUnknown. The query adds a reference for `embedded`, so it stays
  // valid independently of `got`.
  ASSERT_EQ(got->punkVal->QueryInterface(IID_IWbemClassObject, embedded.put_void()), S_OK);
  unique_variant innerName;
  ASSERT_EQ(embedded->Get(u"Name", 0, innerName.put(), nullptr, nullptr), S_OK);
  // `child` was renamed after the Put, so "inner" shows that the copy was taken at that moment and
  // not when Get ran.
  EXPECT_EQ(std::u16string(innerName->bstrVal), u"inner");
  EXPECT_EQ(inst->Put(u"Str", 0, v.get(), 0), WBEM_E_TYPE_MISMATCH);
}

TEST_F(ClassObjectTest, NamesEnumerationAndOrigins) {
  com_ptr<IWbemClassObject> child = Make(u"QX_Child");
  SAFEARRAY* names = nullptr;
  // QX_Child declares only Extra itself, so a local listing has one name and an upper bound of 0.
  ASSERT_EQ(child->GetNames(nullptr, WBEM_FLAG_LOCAL_ONLY, nullptr, &names), S_OK);
  LONG upper = -1, zero = 0;
  SafeArrayGetUBound(names, 1, &upper);
  EXPECT_EQ(upper, 0);
  BSTR only = nullptr;
  SafeArrayGetElement(names, &zero, &only);
  EXPECT_EQ(std::u16string(only), u"Extra");
  SysFreeString(only);
  // The next GetNames overwrites the pointer, so this array has to be destroyed first.
  SafeArrayDestroy(names);
  // Selects the properties that have the named qualifier. Description is set on Extra alone, so
  // again one name is left; the same flag without a qualifier name is refused.
  ASSERT_EQ(child->GetNames(u"Description", WBEM_FLAG_ONLY_IF_TRUE, nullptr, &names), S_OK);
  SafeArrayGetUBound(names, 1, &upper);
  EXPECT_EQ(upper, 0);
  SafeArrayDestroy(names);
  EXPECT_EQ(child->GetNames(nullptr, WBEM_FLAG_ONLY_IF_TRUE, nullptr, &names), WBEM_E_INVALID_PARAMETER);

  // Next depends on state kept in the object: before BeginEnumeration has run it reports an error,
  // not the end of the list.
  EXPECT_EQ(child->Next(0, nullptr, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
  ASSERT_EQ(child->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), S_OK);
  int count = 0;
  BSTR name = nullptr;
  CIMTYPE type = 0;
  // The loop ends on the first code other than S_OK. Each name is a fresh BSTR for the caller to
  // free.
  while (child->Next(0, &name, nullptr, &type, nullptr) == S_OK) {
    ++count;
    SysFreeString(name);
  }
  // 19 properties inherited from QX_All plus Extra. System properties would raise the count, but
  // the enumeration flag leaves them out.
  EXPECT_EQ(count, 20);
  ASSERT_EQ(child->EndEnumeration(), S_OK);

  BSTR origin = nullptr;
  ASSERT_EQ(child->GetPropertyOrigin(u"Name", &origin), S_OK);
  EXPECT_EQ(std::u16string(origin), u"QX_All");
  SysFreeString(origin);
  // Class names compare without regard to case, and a class does not count as inheriting from
  // itself.
  EXPECT_EQ(child->InheritsFrom(u"qx_all"), S_OK);
  EXPECT_EQ(child->InheritsFrom(u"QX_Child"), WBEM_S_FALSE);
  com_ptr<IWbemQualifierSet> quals;
  ASSERT_EQ(child->GetPropertyQualifierSet(u"Name", quals.put()), S_OK);
  LONG flavor = 0;
  ASSERT_EQ(quals->Get(u"key", 0, nullptr, &flavor), S_OK);
  // The flavor holds other bits too, so it is masked down to the origin. QX_Child got `key` from
  // its parent, hence propagated and not local.
  EXPECT_EQ(flavor & WBEM_FLAVOR_MASK_ORIGIN, WBEM_FLAVOR_ORIGIN_PROPAGATED);
}

TEST_F(ClassObjectTest, TextCloneCompareAndDelete) {
  unique_variant v;
  v->vt = VT_BSTR;
  // The value is C:\dir "q". MOF text has to escape both the backslash and the quotes, which is
  // what the search in the generated text looks for.
  v->bstrVal = SysAllocString(u"C:\\dir \"q\"");
  ASSERT_EQ(inst->Put(u"Name", 0, v.get(), 0), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(inst->GetObjectText(0, &text), S_OK);
  const std::u16string mof(text);
  SysFreeString(text);
  EXPECT_NE(mof.find(u"instance of QX_All"), std::u16string::npos) << ToUtf8(mof);
  EXPECT_NE(mof.find(u"Name = \"C:\\\\dir \\\"q\\\"\";"), std::u16string::npos) << ToUtf8(mof);

  com_ptr<IWbemClassObject> copy;
  ASSERT_EQ(inst->Clone(copy.put()), S_OK);
  EXPECT_EQ(inst->CompareTo(0, copy.get()), WBEM_S_SAME);
  unique_variant n;
  n->vt = VT_I4;
  n->lVal = 1;
  ASSERT_EQ(copy->Put(u"S32", 0, n.get(), 0), S_OK);
  EXPECT_EQ(inst->CompareTo(0, copy.get()), WBEM_S_DIFFERENT);
  // Deleting a property on an instance takes away its own value, not the property. S32 has no
  // default in the class, so the copy is equal to `inst` again.
  EXPECT_EQ(copy->Delete(u"S32"), WBEM_S_RESET_TO_DEFAULT);
  EXPECT_EQ(inst->CompareTo(0, copy.get()), WBEM_S_SAME);
  EXPECT_EQ(copy->Delete(u"__CLASS"), WBEM_E_SYSTEM_PROPERTY);
  EXPECT_EQ(copy->Delete(u"Nope"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(inst->CompareTo(0, cls.get()), WBEM_S_DIFFERENT);
  com_ptr<IWbemClassObject> again;
  // Instances are spawned from classes only; `inst` is itself an instance. The next call uses a
  // class but passes a flag, which is refused too.
  EXPECT_EQ(inst->SpawnInstance(0, again.put()), WBEM_E_ILLEGAL_OPERATION);
  EXPECT_EQ(cls->SpawnInstance(1, again.put()), WBEM_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace wbem
