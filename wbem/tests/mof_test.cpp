// The MOF compiler against a repository: a file with pragmas, qualifiers, classes,
// instances, aliases and references; broken files with their file:line:column messages,
// each of which loads nothing.
#include "wbem/mof/mof_loader.h"

#include <gtest/gtest.h>

#include "testing/machine_root.h"
#include "wbem/object/names.h"

namespace wbem {
namespace {

// Compiles MOF text held in strings into a repository and reads the result back through get_class,
// get_instance and instances. The fixture opens a new repository for every test, so a test that
// needs earlier content compiles it first. kGood is the shared good input: one test checks what it
// stores, one compiles it with check_only, and one uses it to set up a round trip through
// mof_text(). The others bring their own short texts and check the first error, with its place,
// and the result code.
constexpr char16_t kGood[] = uR"(// line comment
#pragma namespace("\\\\.\\root\\QXQ")
#pragma classflags("forceupdate")
[abstract, Description("base" " of all")]
class QX_Named { [key, read] string Name; };

[dynamic, provider("QXProv")]
class QX_Disk : QX_Named {
  uint32 Warning = 80;
  real64 Ratio;
  string Tags[] = {"a", "b\"q\\"};
  char16 Letter = 'C';
  datetime When;
};

class QX_Link { [key] QX_Named ref Left; [key] QX_Named ref Right; };

instance of QX_Disk as $c { Name = "C:"; Ratio = -1.5e2; When = "20250101120000.000000+060"; };
instance of QX_Disk as $d { Name = "D:"; Warning = 0x10; };
instance of QX_Link { Left = $c; Right = $d; };

#pragma namespace("default")
class QXVelDiskThresh { [key] string Name; uint32 WarningThreshold; uint32 CriticalThreshold; };
instance of QXVelDiskThresh { Name = "C:"; WarningThreshold = 80; CriticalThreshold = 90; };
)";

class MofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r) << r.error().message;
    repo = *r;
  }
  // Declared before repo, so the fixture drops its repository before the root object is destroyed.
  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
};

TEST_F(MofTest, LoadsClassesInstancesAliasesAndReferences) {
  MofLoadResult r = CompileMofText(kGood, "good.mof", *repo);
  // The streamed text is evaluated only when the check fails, so front() is not called on the
  // empty error list of a good load.
  ASSERT_TRUE(r.ok()) << r.errors.front().text();
  // QX_Named, QX_Disk, QX_Link and QXVelDiskThresh; the four instances are the two disks, the link
  // and the threshold.
  EXPECT_EQ(r.classes, 4u);
  EXPECT_EQ(r.instances, 4u);

  auto disk = repo->get_class(u"root\\QXQ", u"QX_Disk").value();
  EXPECT_TRUE(disk->is_dynamic());
  EXPECT_EQ(disk->provider(), u"QXProv");
  EXPECT_EQ(disk->qualifiers().string_value(u"Description"), u"base of all");  // propagated
  EXPECT_FALSE(disk->is_abstract());  // abstract is not
  auto base = repo->get_class(u"root\\QXQ", u"QX_Named").value();
  EXPECT_TRUE(base->is_abstract());

  auto c = repo->get_instance(u"root\\QXQ", ObjectPath::parse(u"QX_Disk.Name=\"C:\"").value());
  ASSERT_TRUE(c) << c.error().message;
  // $c sets no Warning, so this is the class default; $d overrides it with 0x10, read below as 16.
  EXPECT_EQ(*(*c)->find_value(u"Warning"), Value::Unsigned(80));
  EXPECT_EQ(*(*c)->find_value(u"Ratio"), Value::Real(-150.0));
  EXPECT_EQ(*(*c)->find_value(u"Letter"), Value::Unsigned(u'C'));
  EXPECT_EQ(*(*c)->find_value(u"Tags"), Value::List({Value::String(u"a"), Value::String(u"b\"q\\")}));
  auto d = repo->get_instance(u"root\\QXQ", ObjectPath::parse(u"QX_Disk=\"D:\"").value());
  ASSERT_TRUE(d);
  EXPECT_EQ(*(*d)->find_value(u"Warning"), Value::Unsigned(16));

  // The aliases became the referenced instances' paths (relative: the same namespace).
  auto links = repo->instances(u"root\\QXQ", u"QX_Link");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  const Value* left = (*links)[0]->find_value(u"Left");
  ASSERT_TRUE(left && left->as_string());
  EXPECT_EQ(*left->as_string(), (*c)->relpath());

  // A relative namespace pragma nests under the current one.
  auto t = repo->get_instance(u"root\\QXQ\\default", ObjectPath::parse(u"QXVelDiskThresh.Name=\"C:\"").value());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*(*t)->find_value(u"CriticalThreshold"), Value::Unsigned(90));

  // Compiling the same file again updates in place.
  MofLoadResult again = CompileMofText(kGood, "good.mof", *repo);
  EXPECT_TRUE(again.ok()) << again.errors.front().text();
}

TEST_F(MofTest, QualifierFlavorsGovernPropagationAndOverrides) {
  MofLoadResult r = CompileMofText(uR"(
[Note("base"): Restricted, Fixed(1): DisableOverride, Shown("yes"): ToInstance]
class QX_Base { [key] string Name; };
class QX_Kid : QX_Base { };
)",
                                   "flavors.mof", *repo);
  ASSERT_TRUE(r.ok()) << r.errors.front().text();
  auto kid = repo->get_class(u"root\\default", u"QX_Kid").value();
  EXPECT_FALSE(kid->qualifiers().find(u"Note"));  // restricted to the class itself
  // DisableOverride does not stop propagation: Fixed reaches the subclass and is only closed to
  // change there.
  ASSERT_TRUE(kid->qualifiers().find(u"Fixed"));
  const Qualifier* shown = kid->qualifiers().find(u"Shown");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE);
  // A qualifier that may not be overridden stays as it is.
  MofLoadResult bad = CompileMofText(u"[Fixed(2)] class QX_Kid2 : QX_Base { };", "override.mof", *repo);
  ASSERT_FALSE(bad.ok());
  // Column 18 is the class name, after the 10 characters of [Fixed(2)], a space, the word class
  // and another space; the message does not point at the qualifier itself.
  EXPECT_EQ(bad.errors.front().text(), "override.mof:1:18: qualifier 'Fixed' of QX_Kid2 cannot be overridden");
  EXPECT_EQ(bad.code, WBEM_E_OVERRIDE_NOT_ALLOWED);
  EXPECT_EQ(repo->get_class(u"root\\default", u"QX_Kid2").code(), WBEM_E_NOT_FOUND);
}

TEST_F(MofTest, CheckOnlyStoresNothing) {
  MofLoadOptions options;
  options.check_only = true;
  MofLoadResult r = CompileMofText(kGood, "good.mof", *repo, options);
  ASSERT_TRUE(r.ok()) << r.errors.front().text();
  EXPECT_FALSE(repo->namespace_exists(u"root\\QXQ"));
}

TEST_F(MofTest, BrokenFilesNameThePlaceAndLoadNothing) {
  // Something to be left alone by every broken file below.
  ASSERT_TRUE(CompileMofText(u"class Keep { [key] string N; uint32 V; };\ninstance of Keep { N = \"k\"; V = 1; };",
                             "keep.mof", *repo)
                  .ok());
  // Every case starts with a class and an instance that would load, then breaks.
  const std::u16string prefix = u"class Fresh { [key] string N; uint8 S; Fresh ref R; };\n"
                                u"instance of Keep { N = \"k\"; V = 2; };\n";
  struct Case {
    const char16_t* tail;
    const char* where;  // file:line:column of the message
    HRESULT code;
    const char* words;  // part of the message
  } cases[] = {
      {u"class A { [key] string N };", "bad.mof:3:26", WBEM_E_INVALID_SYNTAX, "expected ';'"},
      {u"class A { [key] strin N; };", "bad.mof:3:17", WBEM_E_INVALID_PROPERTY_TYPE, "unknown type 'strin'"},
      {u"class A : Missing { [key] string N; };", "bad.mof:3:7", WBEM_E_INVALID_SUPERCLASS, "Missing"},
      {u"instance of Fresh { N = 5; };", "bad.mof:3:25", WBEM_E_TYPE_MISMATCH, "cannot take 5"},
      {u"instance of Fresh { N = \"a\"; S = 300; };", "bad.mof:3:34", WBEM_E_TYPE_MISMATCH, "out of range"},
      {u"instance of Fresh { N = \"a\"; Q = 1; };", "bad.mof:3:30", WBEM_E_NOT_FOUND, "no property Q"},
      {u"instance of Fresh { };", "bad.mof:3:13", WBEM_E_ILLEGAL_NULL, "key N"},
      {u"instance of Fresh { N = \"a\"; R = $nope; };", "bad.mof:3:34", WBEM_E_NOT_FOUND, "alias $nope"},
      {u"instance of Fresh as $x { N = \"a\"; };\ninstance of Fresh as $x { N = \"b\"; };", "bad.mof:4:13",
       WBEM_E_ALREADY_EXISTS, "defined twice"},
      {u"instance of Nope { N = \"a\"; };", "bad.mof:3:13", WBEM_E_INVALID_CLASS, "Nope"},
      {u"class B { [key] string N = \"open; };", "bad.mof:3:28", WBEM_E_INVALID_SYNTAX, "unterminated string"},
      {u"/* never closed", "bad.mof:3:1", WBEM_E_INVALID_SYNTAX, "unterminated comment"},
      {u"#pragma namespace(\"\\\\\\\\.\\\\nope\\\\x\")\nclass C { [key] string N; };", "bad.mof:3:9",
       WBEM_E_INVALID_NAMESPACE, "not below root"},
      {u"#pragma bogus(\"x\")", "bad.mof:3:9", WBEM_E_INVALID_PARAMETER, "unknown pragma 'bogus'"},
  };
  for (const Case& c : cases) {
    const std::u16string text = prefix + c.tail;
    MofLoadResult r = CompileMofText(text, "bad.mof", *repo);
    SCOPED_TRACE(ToUtf8(c.tail));
    ASSERT_FALSE(r.ok());
    const std::string message = r.errors.front().text();
    EXPECT_EQ(message.rfind(c.where, 0), 0u) << message;
    EXPECT_NE(message.find(c.words), std::string::npos) << message;
    EXPECT_EQ(r.code, c.code) << std::hex << r.code << " " << message;
    // Fresh was complete before the fault, so finding it would mean that part of a broken file had
    // been kept.
    EXPECT_EQ(repo->get_class(u"root\\default", u"Fresh").code(), WBEM_E_NOT_FOUND);
    auto keep = repo->get_instance(u"root\\default", ObjectPath::parse(u"Keep.N=\"k\"").value());
    ASSERT_TRUE(keep);
    // The prefix sets V to 2 before the fault; 1 means that the update was dropped along with the
    // rest.
    EXPECT_EQ(*(*keep)->find_value(u"V"), Value::Unsigned(1));
  }
}

// C0 <- C1 <- ... <- C`last`: class Ck has k levels of inheritance.
std::u16string InheritanceChain(int last) {
  // One class per line: class Ck stands on line k + 1, which the position expected in the next
  // test depends on.
  std::u16string text = u"class C0 { [key] string N; };\n";
  for (int k = 1; k <= last; ++k)
    text += u"class C" + FromUtf8(std::to_string(k)) + u" : C" + FromUtf8(std::to_string(k - 1)) + u" { };\n";
  return text;
}

TEST_F(MofTest, InheritanceDeeperThanTheLimitNamesTheLimit) {
  // C256 is accepted: the first class refused is the one past the limit.
  MofLoadResult r = CompileMofText(InheritanceChain(258), "deeper.mof", *repo);
  ASSERT_FALSE(r.ok());
  const std::string message = r.errors.front().text();
  EXPECT_EQ(message.rfind("deeper.mof:258:7:", 0), 0u) << message;
  EXPECT_NE(message.find("class C257 would have 257 levels of inheritance; the limit is 256"), std::string::npos) << message;
  EXPECT_EQ(r.code, WBEM_E_INVALID_SUPERCLASS);
}

TEST_F(MofTest, ObjectTextCompilesBackToTheSameInstance) {
  ASSERT_TRUE(CompileMofText(kGood, "good.mof", *repo).ok());
  auto c = repo->get_instance(u"root\\QXQ", ObjectPath::parse(u"QX_Disk.Name=\"C:\"").value()).value();
  const std::u16string text = c->mof_text();
  EXPECT_NE(text.find(u"instance of QX_Disk"), std::u16string::npos) << ToUtf8(text);
  auto fresh = Repository::Open(root.path() + "/other").value();
  MofLoadOptions options;
  options.default_namespace = u"root\\QXQ";
  ASSERT_TRUE(CompileMofText(kGood, "good.mof", *fresh).ok());
  // kGood supplies the classes but also C: itself. With that instance deleted, the copy read below
  // can come only from the compiled text.
  ASSERT_TRUE(fresh->delete_instance(u"root\\QXQ", ObjectPath::parse(u"QX_Disk.Name=\"C:\"").value()).ok());
  MofLoadResult back = CompileMofText(text, "text.mof", *fresh, options);
  ASSERT_TRUE(back.ok()) << back.errors.front().text() << "\n" << ToUtf8(text);
  auto copy = fresh->get_instance(u"root\\QXQ", ObjectPath::parse(u"QX_Disk.Name=\"C:\"").value()).value();
  // The two objects come from different repositories, so the comparison is told to ignore their
  // source.
  EXPECT_TRUE(copy->same_as(*c, WBEM_FLAG_IGNORE_OBJECT_SOURCE)) << ToUtf8(copy->mof_text());
}

}  // namespace
}  // namespace wbem
