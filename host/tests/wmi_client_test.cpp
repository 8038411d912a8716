// The host's property helpers: each VARIANT kind read as the module reads it (a signed 16-bit
// value is sign-extended), and what Put receives owned and released exactly once.
#include "host/wmi_client.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <holders.h>

#include "testing/wbem_object_stub.h"

namespace {

// Keeps a copy of every value put and hands out copies on Get, like a class object does.
class PropertyBag final : public qxtesting::WbemClassObjectStub {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++mRefs; }
  STDMETHODIMP_(ULONG) Release() override { return --mRefs; }

  STDMETHODIMP Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    VariantInit(value);
    const auto found = mValues.find(name);
    if (found == mValues.end()) return WBEM_E_NOT_FOUND;
    return VariantCopy(value, found->second.get());
  }
  STDMETHODIMP Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
    return mValues[name].copy_from(value);
  }

  void Set(const std::u16string& name, VARIANT value) { mValues[name] = unique_variant(value); }
  ULONG refs() const { return mRefs; }

 private:
  std::atomic<ULONG> mRefs{1};
  std::map<std::u16string, unique_variant> mValues;
};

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
    PropertyBag bag;
    bag.Set(u"Value", Numeric(c.type, c.stored));
    EXPECT_EQ(host::GetUInt32(&bag, u"Value"), c.read) << "type " << c.type << " value " << c.stored;
  }
  PropertyBag empty;
  EXPECT_EQ(host::GetUInt32(&empty, u"Missing"), std::nullopt);
}

TEST(WmiClientProperties, PutValuesComeBackThroughGet) {
  PropertyBag bag;
  ASSERT_EQ(host::PutString(&bag, u"Name", "C: disk"), S_OK);
  ASSERT_EQ(host::PutUInt32(&bag, u"Size", 4000000000u), S_OK);
  const std::vector<std::string> list = {"one", "", "three"};
  ASSERT_EQ(host::PutStringArray(&bag, u"List", list), S_OK);
  ASSERT_EQ(host::PutStringArray(&bag, u"None", {}), S_OK);

  EXPECT_EQ(host::GetString(&bag, u"Name"), "C: disk");
  EXPECT_EQ(host::GetUInt32(&bag, u"Size"), 4000000000u);
  EXPECT_EQ(host::GetStringArray(&bag, u"List"), list);
  EXPECT_EQ(host::GetStringArray(&bag, u"None"), std::vector<std::string>{});
  EXPECT_EQ(host::GetString(&bag, u"Size"), std::nullopt) << "a number is not a string";
}

TEST(WmiClientProperties, PutObjectLeavesTheEmbeddedReferencesBalanced) {
  PropertyBag bag;
  PropertyBag embedded;
  ASSERT_EQ(host::PutObject(&bag, u"Target", &embedded), S_OK);
  EXPECT_EQ(embedded.refs(), 2u) << "the bag keeps one reference, the caller its own";
  bag.Set(u"Target", Numeric(VT_I4, 0));
  EXPECT_EQ(embedded.refs(), 1u);
}

}  // namespace
