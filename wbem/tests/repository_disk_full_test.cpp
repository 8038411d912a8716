// The repository on a machine whose disk is full: a small file system of the test's own,
// filled to the last byte. What is stored reads back; a change fails with
// WBEM_E_OUT_OF_DISK_SPACE and leaves what was there; with space back, changes work again.
#include <optional>

#include <gtest/gtest.h>

#include "testing/machine_root.h"
#include "testing/small_file_system.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/repository/repository.h"

namespace wbem {
namespace {

constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\Test")
class QX_Note { [key] string Name; string Text; };
instance of QX_Note { Name = "kept"; Text = "before"; };
)";

class RepositoryDiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs_.ok()) GTEST_SKIP() << fs_.why();
    root_.emplace(fs_.path());
    auto r = Repository::Open(Directory());
    ASSERT_TRUE(r) << r.error().message;
    repo_ = *r;
    MofLoadResult loaded = CompileMofText(kSchema, "schema.mof", *repo_);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
  }
  void TearDown() override {
    repo_.reset();
    root_.reset();
  }
  std::string Directory() const { return root_->path() + "/wbem"; }

  // Bigger than anything the connection's files already hold, so it needs new blocks.
  Status PutLargeNote() {
    auto cls = repo_->get_class(u"root\\Test", u"QX_Note");
    if (!cls) return cls.error();
    Object note = Object::MakeInstance(*cls);
    (void)note.put(u"Name", Value::String(u"kept"));
    (void)note.put(u"Text", Value::String(std::u16string(512 * 1024, u'x')));
    auto put = repo_->put_instance(u"root\\Test", note, 0);
    if (!put) return put.error();
    return Ok();
  }
  std::u16string KeptText() {
    auto got = repo_->get_instance(u"root\\Test", ObjectPath::parse(u"QX_Note.Name=\"kept\"").value());
    if (!got) return u"(" + FromUtf8(got.error().message) + u")";
    const Value* text = (*got)->find_value(u"Text");
    return text && text->as_string() ? *text->as_string() : u"(no text)";
  }

  qxtesting::SmallFileSystem fs_{"4m"};
  std::optional<qxtesting::ScopedMachineRoot> root_;
  std::shared_ptr<Repository> repo_;
};

// A service started on a full disk: nothing can be written, not even SQLite's index.
TEST_F(RepositoryDiskFullTest, OneOpenedOnAFullDiskReadsAndTakesChangesOnceSpaceIsBack) {
  repo_.reset();  // closed cleanly: its WAL and index files are gone
  ASSERT_TRUE(fs_.Fill());
  auto reopened = Repository::Open(Directory());
  ASSERT_TRUE(reopened) << reopened.error().message;
  repo_ = *reopened;
  EXPECT_EQ(KeptText(), u"before");

  const Status full = PutLargeNote();
  ASSERT_EQ(full.code(), WBEM_E_OUT_OF_DISK_SPACE);
  EXPECT_EQ(full.error().message, "the machine root's file system is full");
  EXPECT_EQ(KeptText(), u"before");

  fs_.Free();
  ASSERT_TRUE(PutLargeNote());
  EXPECT_EQ(KeptText().size(), 512u * 1024);
}

// The disk fills while the service runs.
TEST_F(RepositoryDiskFullTest, OneOpenWhenTheDiskFillsKeepsReadingAndLosesNothing) {
  ASSERT_TRUE(fs_.Fill());
  EXPECT_EQ(KeptText(), u"before");
  EXPECT_EQ(PutLargeNote().code(), WBEM_E_OUT_OF_DISK_SPACE);
  EXPECT_EQ(KeptText(), u"before");
  fs_.Free();
  EXPECT_TRUE(PutLargeNote());
}

}  // namespace
}  // namespace wbem
