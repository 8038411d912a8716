// Array property values for writers of objects (JSON, CIM XML): arrays as the service hands
// them out, and VARIANTs it never would (VT_VARIANT elements, an array that is not what its
// VARIANT says, two dimensions). Each case says what each writer is to make of it.
#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <holders.h>

#include "testing/one_property_object.h"
#include "testing/safearray_vector.h"

namespace qxtesting {

struct ArrayVariantCase {
  const char* name;
  std::function<VARIANT()> make;  // the caller owns what it returns
  CIMTYPE type;
  const char* json;  // the object as FormatObjectJson writes it
  const char* xml;   // the property's elements as the CIM XML binding writes them
};

// The values the cases put into their arrays; keep it alive while the cases are used.
class ArrayVariantCases {
 public:
  ArrayVariantCases() {
    m_number->vt = VT_I4;
    m_number->lVal = 5;
    m_text->vt = VT_BSTR;
    m_text->bstrVal = SysAllocString(u"x");
  }

  std::vector<ArrayVariantCase> cases() {
    return {
        {"strings", [this] { return Holding(VT_ARRAY | VT_BSTR, MakeSafeArrayVector(VT_BSTR, 0, {m_a.get(), m_b.get()})); },
         CIM_STRING | CIM_FLAG_ARRAY, R"({"Items":["a","b"]})", "<p:Items>a</p:Items><p:Items>b</p:Items>"},
        {"lower bound not 0",
         [this] { return Holding(VT_ARRAY | VT_I4, MakeSafeArrayVector(VT_I4, 3, {&m_one, &m_two})); },
         CIM_SINT32 | CIM_FLAG_ARRAY, R"({"Items":[1,2]})", "<p:Items>1</p:Items><p:Items>2</p:Items>"},
        {"empty", [] { return Holding(VT_ARRAY | VT_I4, MakeSafeArrayVector(VT_I4, 0, {})); },
         CIM_SINT32 | CIM_FLAG_ARRAY, R"({"Items":[]})", ""},
        {"VARIANT elements",
         [this] {
           return Holding(VT_ARRAY | VT_VARIANT, MakeSafeArrayVector(VT_VARIANT, 0, {m_number.get(), m_text.get()}));
         },
         CIM_STRING | CIM_FLAG_ARRAY, R"({"Items":[5,"x"]})", "<p:Items>5</p:Items><p:Items>x</p:Items>"},
        {"strings said to be integers",
         [this] { return Holding(VT_ARRAY | VT_I4, MakeSafeArrayVector(VT_BSTR, 0, {m_a.get()})); },
         CIM_SINT32 | CIM_FLAG_ARRAY, R"({"Items":[]})", ""},
        {"two dimensions",
         [] {
           SAFEARRAYBOUND bounds[] = {{1, 0}, {1, 0}};
           return Holding(VT_ARRAY | VT_I4, unique_safearray(SafeArrayCreate(VT_I4, 2, bounds)));
         },
         CIM_SINT32 | CIM_FLAG_ARRAY, R"({"Items":[]})", ""},
    };
  }

 private:
  static VARIANT Holding(VARTYPE vt, unique_safearray array) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.parray = array.release();
    return v;
  }

  LONG m_one = 1, m_two = 2;
  unique_bstr m_a{SysAllocString(u"a")}, m_b{SysAllocString(u"b")};
  unique_variant m_number, m_text;
};

// Runs check(case, object) for every case on an object whose one property "Items" holds the
// case's value, then checks that the writer gave back every reference it took to the object.
inline void ForEachArrayVariantCase(const std::function<void(const ArrayVariantCase&, IWbemClassObject*)>& check) {
  ArrayVariantCases values;
  for (const ArrayVariantCase& c : values.cases()) {
    SCOPED_TRACE(c.name);
    VARIANT value = c.make();
    OnePropertyObject object(u"Items", value, c.type);
    check(c, &object);
    EXPECT_EQ(object.ExtraRefs(), 0);
  }
}

}  // namespace qxtesting
