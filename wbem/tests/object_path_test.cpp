// Object paths: parsing into the canonical form, escapes, namespaces, and bad paths with
// the position of the fault.
#include "wbem/path/object_path.h"

#include <gtest/gtest.h>

#include "wbem/object/names.h"

namespace wbem {
namespace {

// Parses object paths and namespaces with no repository behind them, so the text alone decides the
// outcome. The first table compares to_string() with the canonical form; the second expects one
// error code and a message that gives a position or names the culprit. The remaining tests look at
// a path nested in a key and at NormalizeNamespace, which takes a namespace on its own.
TEST(ObjectPathTest, ParsesToCanonicalText) {
  // On the way to canonical text, keys are sorted by name (B=5,A="x" becomes A="x",B=5), slashes
  // become backslashes, 0x10 becomes 16 and true becomes TRUE. The unnamed key of QX_Disk="C:"
  // stays unnamed.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"QX_Disk", u"QX_Disk"},
      {u"QX_Disk.Name=\"C:\"", u"QX_Disk.Name=\"C:\""},
      {u"QX_Disk=\"C:\"", u"QX_Disk=\"C:\""},
      {u"QX_Pair.B=5,A=\"x\"", u"QX_Pair.A=\"x\",B=5"},
      {u"QX_Pair.A=\"x\",B=-5", u"QX_Pair.A=\"x\",B=-5"},
      {u"QX_Flag.On=true", u"QX_Flag.On=TRUE"},
      {u"QX_Set=@", u"QX_Set=@"},
      {u"QX_Esc.Name=\"a\\\"b\\\\c\"", u"QX_Esc.Name=\"a\\\"b\\\\c\""},
      {u"root/cimv2:QX_Disk.Name=\"C:\"", u"root\\cimv2:QX_Disk.Name=\"C:\""},
      {u"\\\\.\\root\\QXQ\\default:QXVelDiskThresh.Name=\"C:\"", u"\\\\.\\root\\QXQ\\default:QXVelDiskThresh.Name=\"C:\""},
      {u"//HOST/root/cimv2:QX_Disk", u"\\\\HOST\\root\\cimv2:QX_Disk"},
      {u"QX_Disk.Id=0x10", u"QX_Disk.Id=16"},
      // A path as a reference key is escaped once more.
      {u"QX_Link.Left=\"QX_Disk.Name=\\\"C:\\\"\"", u"QX_Link.Left=\"QX_Disk.Name=\\\"C:\\\"\""},
  };
  for (const Case& c : cases) {
    auto p = ObjectPath::parse(c.in);
    ASSERT_TRUE(p) << ToUtf8(c.in) << ": " << p.error().message;
    EXPECT_EQ(ToUtf8(p->to_string()), ToUtf8(c.out)) << ToUtf8(c.in);
    // Canonical text has to parse back to an equal path.
    auto again = ObjectPath::parse(p->to_string());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *p) << ToUtf8(c.in);
  }
}

TEST(ObjectPathTest, RejectsBadPathsWithThePosition) {
  // Positions count from 1. A path that stops too early is faulted one past its end, as QX_Disk.
  // is at 9, while an open string is faulted at its opening quote, 14.
  struct Case {
    const char16_t* in;
    const char* words;
  } cases[] = {
      {u"", "position 1"},
      {u"QX_Disk.", "position 9"},
      {u"QX_Disk.Name", "position 13"},
      {u"QX_Disk.Name=", "position 14"},
      {u"QX_Disk.Name=\"C:", "position 14"},
      {u"QX_Disk.Name=\"C:\"junk", "position 18"},
      {u"QX_Disk.Name=\"C:\",", "position 19"},
      {u"QX_Disk.Name=\"a\",Name=\"b\"", "Name"},
      {u"9Disk", "position 1"},
      {u"root\\cim v2:QX", "namespace"},
      {u"QX_Disk=@x", "position 10"},
  };
  for (const Case& c : cases) {
    auto p = ObjectPath::parse(c.in);
    ASSERT_FALSE(p) << ToUtf8(c.in) << " parsed as " << ToUtf8(p->to_string());
    EXPECT_EQ(p.error().code, WBEM_E_INVALID_OBJECT_PATH) << ToUtf8(c.in);
    EXPECT_NE(p.error().message.find(c.words), std::string::npos) << ToUtf8(c.in) << ": " << p.error().message;
  }
}

TEST(ObjectPathTest, AReferenceKeyHoldsThePathUnescaped) {
  auto p = ObjectPath::parse(u"QX_Link.Left=\"QX_Disk.Name=\\\"C:\\\"\"");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->keys().size(), 1u);
  // One level of escaping is gone, so the value can be parsed as a path just as it stands.
  EXPECT_EQ(*p->keys()[0].value.value.as_string(), u"QX_Disk.Name=\"C:\"");
  auto inner = ObjectPath::parse(*p->keys()[0].value.value.as_string());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->class_name(), u"QX_Disk");
}

TEST(ObjectPathTest, NormalizesNamespaces) {
  // Separators at either end are dropped and doubled ones collapse; case is kept.
  EXPECT_EQ(NormalizeNamespace(u"root/CIMV2").value(), u"root\\CIMV2");
  EXPECT_EQ(NormalizeNamespace(u"\\root\\QXQ\\").value(), u"root\\QXQ");
  EXPECT_EQ(NormalizeNamespace(u"root\\\\x").value(), u"root\\x");
  EXPECT_EQ(NormalizeNamespace(u"").code(), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(NormalizeNamespace(u"root\\a b").code(), WBEM_E_INVALID_NAMESPACE);
}

}  // namespace
}  // namespace wbem
