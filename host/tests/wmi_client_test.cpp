// The host's property helpers: each VARIANT kind read as the module reads it (a signed 16-bit
// value is sign-extended), and what Put receives owned and released exactly once.
#include "host/wmi_client.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <comobject.h>
#include <gtest/gtest.h>
#include <holders.h>

#include "testing/wbem_object_stub.h"

namespace {

// Keeps a copy of every value put and hands out copies on Get, like a class object does.
class PropertyBag final : public ComObject<qxtesting::WbemClassObjectStub> {
 public:

  STDMETHODIMP Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    // VariantCopy clears its destination first, so an uninitialised VARIANT has to become VT_EMPTY
    // before that call. A missing name leaves it that way.
    VariantInit(value);
    const auto found = mValues.find(name);
    if (found == mValues.end()) return WBEM_E_NOT_FOUND;
    return VariantCopy(value, found->second.get());
  }
  STDMETHODIMP Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
    // The index creates the entry on a first Put, and a later Put replaces the value under the
    // same name.
    return mValues[name].copy_from(value);
  }

  // Stores a finished VARIANT without going through Put. Assigning over a name releases the value
  // held before, which the embedded object test relies on.
  void Set(const std::u16string& name, VARIANT value) { mValues[name] = unique_variant(value); }
  ULONG refs() const { return RefCount(); }

 private:
  std::map<std::u16string, unique_variant> mValues;
};

// A type without a case, such as VT_R8 below, gets only its tag, which is enough for a read that
// has to be refused by type.
VARIANT Numeric(VARTYPE type, LONGLONG number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = type;
  switch (type) {
    case VT_I2: value.iVal = static_cast<SHORT>(number); break;
    case VT_UI1: value.bVal = static_cast<BYTE>(number); break;
    case VT_I4: value.lVal = static_cast<LONG>(number); break;
    case VT_UI4: value.ulVal = static_cast<ULONG>(number); break;
    default: break;
  }
  return value;
}

// A signed 16-bit value is widened with its sign and then taken as unsigned: -32768 is 0x8000,
// becomes 0xFFFF8000 and reads as 4294934528. A VT_UI1 of 255 has no sign and stays 255.
TEST(WmiClientProperties, UInt32ReadsEachIntegerKindAsTheModuleDoes) {
  struct Case {
    VARTYPE type;
    LONGLONG stored;
    std::optional<uint32_t> read;
  } const cases[] = {
      {VT_I2, -1, 4294967295u},  {VT_I2, -32768, 4294934528u}, {VT_I2, 32767, 32767u},
      {VT_UI1, 255, 255u},       {VT_I4, -1, 4294967295u},     {VT_UI4, 4000000000LL, 4000000000u},
      {VT_R8, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto bag = MakeComObject<PropertyBag>();
    bag->Set(u"Value", Numeric(c.type, c.stored));
    EXPECT_EQ(host::GetUInt32(bag.get(), u"Value"), c.read) << "type " << c.type << " value " << c.stored;
  }
  const auto empty = MakeComObject<PropertyBag>();
  EXPECT_EQ(host::GetUInt32(empty.get(), u"Missing"), std::nullopt);
}

// 4000000000 does not fit a signed 32-bit integer, so it shows a lost sign. The empty string must
// keep its place in the list, and an empty list comes back as an empty vector, not as a missing
// value.
TEST(WmiClientProperties, PutValuesComeBackThroughGet) {
  const auto bag = MakeComObject<PropertyBag>();
  ASSERT_EQ(host::PutString(bag.get(), u"Name", "C: disk"), S_OK);
  ASSERT_EQ(host::PutUInt32(bag.get(), u"Size", 4000000000u), S_OK);
  const std::vector<std::string> list = {"one", "", "three"};
  ASSERT_EQ(host::PutStringArray(bag.get(), u"List", list), S_OK);
  ASSERT_EQ(host::PutStringArray(bag.get(), u"None", {}), S_OK);

  EXPECT_EQ(host::GetString(bag.get(), u"Name"), "C: disk");
  EXPECT_EQ(host::GetUInt32(bag.get(), u"Size"), 4000000000u);
  EXPECT_EQ(host::GetStringArray(bag.get(), u"List"), list);
  EXPECT_EQ(host::GetStringArray(bag.get(), u"None"), std::vector<std::string>{});
  EXPECT_EQ(host::GetString(bag.get(), u"Size"), std::nullopt) << "a number is not a string";
}

TEST(WmiClientProperties, PutObjectLeavesTheEmbeddedReferencesBalanced) {
  const auto bag = MakeComObject<PropertyBag>();
  const auto embedded = MakeComObject<PropertyBag>();
  ASSERT_EQ(host::PutObject(bag.get(), u"Target", embedded.get()), S_OK);
  EXPECT_EQ(embedded->refs(), 2u) << "the bag keeps one reference, the caller its own";
  // Overwriting the property must drop the bag's reference, leaving the caller's one.
  bag->Set(u"Target", Numeric(VT_I4, 0));
  EXPECT_EQ(embedded->refs(), 1u);
}

}  // namespace
