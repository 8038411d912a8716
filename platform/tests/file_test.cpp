// Files in one process: dispositions, share modes between handles, positions, appends,
// delete/move/copy rules, folders, attributes and Windows paths under the root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine.h"
#include "testing/machine_root.h"

namespace {

// Runs the Win32 file calls on real files under a temporary machine root and checks results, last
// errors and what is then on disk. A typical test writes a file with Put, opens it through Open,
// and looks at the outcome with Contents, where Put and Contents use plain streams that bypass the
// share modes. File owns a handle and closes it at the end of its scope, so the braces and
// temporaries in the tests decide when a share mode is released. GetLastError is read right after
// the call it belongs to, before another call can replace it.
class File {
 public:
  explicit File(HANDLE h) : mHandle(h) {}
  ~File() {
    if (mHandle != INVALID_HANDLE_VALUE) CloseHandle(mHandle);
  }
  // A copy would close the same handle a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return mHandle; }
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, which is not null, so a null check
  // would take a failed open for a success.
  explicit operator bool() const { return mHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE mHandle;
};

// GoogleTest builds a new fixture for each test, so files never carry over from one test to the
// next. The root outlives the File objects local to a test body, since these are destroyed first.
class FileTest : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot root;
  const std::u16string dir = u"C:\\WINDOWS\\system32\\wbem\\logs";
  std::u16string Path(const char16_t* name) { return dir + u"\\" + name; }

  std::string Posix(const std::u16string& path) { return platform::MapWindowsPath(path); }
  // A missing file also reads as an empty string, so a test for absence has to ask
  // GetFileAttributesW instead.
  std::string Contents(const std::u16string& path) {
    std::ifstream in(Posix(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Creates the file or replaces its whole contents; the stream is closed again when the statement
  // ends.
  void Put(const std::u16string& path, const std::string& text) {
    std::ofstream(Posix(path), std::ios::binary) << text;
  }
  // Returns the bare handle, which the caller must close or hand to a File. On failure it is
  // INVALID_HANDLE_VALUE.
  static HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  // A short write counts as a failure, even when WriteFile itself succeeds.
  static bool WriteText(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  }
  // Reads from the handle's current position and leaves it at the end. Success with 0 bytes marks
  // the end of the file; a failed read stops the loop too and returns what was read so far.
  static std::string ReadAll(HANDLE file) {
    std::string out;
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
  }
};

TEST_F(FileTest, Dispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool succeeds;
    DWORD error;            // last error after the call
    // Null means that the file must not exist afterwards, which differs from "", an existing empty
    // file.
    const char* contents;   // afterwards
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " absent"));
    const std::u16string path = Path(u"d.txt");
    // Removes what the case before left behind; when there is nothing to remove, the failure does
    // not matter.
    DeleteFileW(path.c_str());
    if (c.exists) Put(path, "old");
    // A value that no case expects, so ERROR_SUCCESS in the table proves that CreateFileW sets the
    // last error on success as well.
    SetLastError(12345);
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds);
    EXPECT_EQ(GetLastError(), c.error);
    // The handle shares nothing, so leaving it open would make the next case's DeleteFileW fail
    // and keep the old file.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.contents) {
      EXPECT_EQ(Contents(path), c.contents);
    } else {
      EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }
}

TEST_F(FileTest, OpenErrors) {
  Put(Path(u"ro.txt"), "x");
  // Without write permission bits the file counts as read-only: opening it for writing is refused,
  // while the read at the end of this test still succeeds.
  chmod(Posix(Path(u"ro.txt")).c_str(), 0444);
  struct Case {
    const char* what;
    std::u16string path;
    DWORD access, disposition, error;
  };
  // The first two cases differ in what is missing: an absent parent folder gives
  // ERROR_PATH_NOT_FOUND, an absent last name ERROR_FILE_NOT_FOUND. The value 0 is none of the
  // dispositions, which run from CREATE_NEW (1) to TRUNCATE_EXISTING (5).
  const Case cases[] = {
      {"missing folder", dir + u"\\nope\\f.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"missing file", Path(u"absent.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"folder as file", dir, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"read-only for write", Path(u"ro.txt"), GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"bad name", dir + u"\\a|b", GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
      {"bad disposition", Path(u"x"), GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File f(Open(c.path, c.access, FILE_SHARE_READ, c.disposition));
    EXPECT_FALSE(f);
    EXPECT_EQ(GetLastError(), c.error);
  }
  File readable(Open(Path(u"ro.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  EXPECT_TRUE(readable);
}

TEST_F(FileTest, ShareModesBetweenHandles) {
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
  };
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_APPEND_DATA, D = DELETE;
  const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // The check works in both directions. In {R, SR, W, SR | SW} the first handle does not share the
  // writing that the second wants; in {W, SR | SW, R, SR} the second does not share the writing
  // that the first holds. Appending counts as writing, so {A, SR, A, SR | SW} is refused.
  const Case cases[] = {
      {R, SR, R, SR, true},           {R, 0, R, SR | SW, false},       {R, SR, W, SR | SW, false},
      {R, SR | SW, W, SR, true},     {R, SR | SW, W, SR | SW, true},  {A, SR | SW, A, SR | SW, true},
      {A, SR, A, SR | SW, false},     {W, SR | SW, R, SR, false},      {R, SR, D, SR, false},
      {R, SR | SD, D, SR | SW, true}, {0, 0, R | W, 0, true},          {R | W, SR | SW, 0, 0, true},
  };
  const std::u16string path = Path(u"share.txt");
  Put(path, "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/"
                                    << c.secondShare);
    File first(Open(path, c.firstAccess, c.firstShare, OPEN_EXISTING));
    ASSERT_TRUE(first);
    // Both handles close at the end of each pass, so the next case starts with nobody holding the
    // file.
    File second(Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING));
    EXPECT_EQ(static_cast<bool>(second), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    }
  }
  // A refused CREATE_ALWAYS does not truncate.
  File holder(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  // The share check has to come before the truncation; in the other order the call would fail and
  // still have destroyed "data".
  File truncating(Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
  EXPECT_FALSE(truncating);
  EXPECT_EQ(Contents(path), "data");
}

// Handles of one process are counted: what one of several denies stays denied until the last
// handle that denies it closes, and a rename right after the last close (as a log rotates)
// finds nothing held. Repeated, since closed files keep their sharing state for the next open.
TEST_F(FileTest, ShareModesAreCountedOverAProcesssHandles) {
  const std::u16string path = Path(u"counted.txt"), moved = Path(u"counted.old");
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  // Each round ends by deleting the moved file, so the next Put creates a different file at the
  // same path. Sharing state kept from the round before must not stand in its way.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Put(path, "data");
    {
      File deniesWrite(Open(path, R, SR, OPEN_EXISTING));
      ASSERT_TRUE(deniesWrite);
      {
        File alsoDeniesWrite(Open(path, R, SR, OPEN_EXISTING));
        ASSERT_TRUE(alsoDeniesWrite);
        File sharesWrite(Open(path, R, SR | SW, OPEN_EXISTING));
        ASSERT_TRUE(sharesWrite);
      }
      // The inner handles are closed, but deniesWrite still shares only reading. Neither the close
      // of a second denying handle nor that of one which shares writing may lift its denial.
      EXPECT_FALSE(File(Open(path, W, SR | SW, OPEN_EXISTING)));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
      // A rename needs every open handle to share deletion, and deniesWrite does not.
      EXPECT_FALSE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    }
    // The temporary File closes at the end of this statement, so the rename on the next line runs
    // directly after the last close.
    EXPECT_TRUE(File(Open(path, W, SR | SW, OPEN_EXISTING)));
    EXPECT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(DeleteFileW(moved.c_str()));
  }
}

// Threads opening and closing one file at once keep the counts whole: every line lands, and
// once all handles are closed the file can be opened exclusively.
TEST_F(FileTest, HandlesOpenedAndClosedByManyThreadsBalanceTheirCounts) {
  const std::u16string path = Path(u"threads.txt");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) {
        // OPEN_ALWAYS lets whichever thread comes first create the file. All of them share
        // writing, so no open may be refused however the threads overlap.
        File file(Open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS));
        EXPECT_TRUE(file && WriteText(file.get(), "line\n"));
      }
    });
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 200 lines times 5 bytes is 8000; a lost or overwritten line would make the
  // file shorter.
  EXPECT_EQ(Contents(path).size(), size_t(kThreads * kLines * 5));
  // Asks for all access and shares nothing, so a single count left over from any thread would
  // refuse it.
  EXPECT_TRUE(File(Open(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING)));
}

// The sharing state a process keeps for files it has closed is bounded: opening many files
// one after another does not use up descriptors.
TEST_F(FileTest, ClosedFilesKeepBoundedSharingState) {
  // Listing the folder takes a descriptor of its own, but it does so in both counts and cancels
  // out in the difference.
  auto Descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = Descriptors();
  for (int i = 0; i < 200; ++i) {
    // Two letters make each name unique: i = 27 gives "many-bb" and i = 199 gives "many-rh".
    const std::u16string path = Path(u"many-") + std::u16string(1, char16_t(u'a' + i % 26)) +
                                std::u16string(1, char16_t(u'a' + i / 26));
    EXPECT_TRUE(File(Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS)));
  }
  // One descriptor kept for each closed file would add 200. The limit leaves room for a bounded
  // number of kept ones without fixing how many.
  EXPECT_LT(Descriptors() - before, 50);
}

// Every pair of access and share sets against the rule: a second open is refused when it
// wants what the first does not share, or does not share what the first holds. Opens
// without data or delete access take no part.
TEST_F(FileTest, ShareModesFollowTheRuleForEveryCombination) {
  const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, DELETE};
  const DWORD share[] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};
  // Turns a 3-bit set into access flags, bit k choosing access[k]; 5 becomes GENERIC_READ |
  // DELETE. Access and Share must list read, write and delete in the same order, because the
  // expected result compares the two sets bit by bit.
  auto Access = [&](unsigned kinds) {
    DWORD out = 0;
    for (unsigned k = 0; k < 3; ++k) out |= (kinds & (1u << k)) ? access[k] : 0;
    return out;
  };
  auto Share = [&](unsigned kinds) {
    DWORD out = 0;
    for (unsigned k = 0; k < 3; ++k) out |= (kinds & (1u << k)) ? share[k] : 0;
    return out;
  };
  const std::u16string path = Path(u"every-share.txt");
  Put(path, "data");
  // Runs 8 * 8 * 7 * 8 = 3584 pairs. The second access set starts at 1, so an open without any
  // access is tried only as the first of a pair.
  for (unsigned a1 = 0; a1 < 8; ++a1)
    for (unsigned s1 = 0; s1 < 8; ++s1)
      for (unsigned a2 = 1; a2 < 8; ++a2)
        for (unsigned s2 = 0; s2 < 8; ++s2) {
          File first(Open(path, Access(a1), Share(s1), OPEN_EXISTING));
          ASSERT_TRUE(first);
          File second(Open(path, Access(a2), Share(s2), OPEN_EXISTING));
          // With a1 = 1, s1 = 1, a2 = 2 and s2 = 3, a2 & ~s1 is 2: the second wants to write,
          // which the first does not share. With s1 = 3 and s2 = 1 both terms are 0 and the open
          // is allowed.
          const bool allowed = a1 == 0 || ((a2 & ~s1) == 0 && (a1 & ~s2) == 0);
          EXPECT_EQ(static_cast<bool>(second), allowed) << "first " << a1 << "/" << s1 << ", second " << a2 << "/" << s2;
        }
}

TEST_F(FileTest, PositionsAreHandleOwnAndAppendsGoToTheEnd) {
  const std::u16string path = Path(u"pos.txt");
  // Three handles on one file, each sharing reading and writing, so that a move of one position
  // can be told apart from the others.
  File writer(Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS));
  File appender(Open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  File reader(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  ASSERT_TRUE(writer && appender && reader);
  EXPECT_TRUE(WriteText(writer.get(), "0123456789"));
  EXPECT_TRUE(WriteText(appender.get(), "AB"));  // at the end, not at the appender's 0
  // Reading everything leaves this handle at 12, a position that is checked again after the file
  // has been cut.
  EXPECT_EQ(ReadAll(reader.get()), "0123456789AB");
  LARGE_INTEGER at{}, now{};
  at.QuadPart = 2;
  // From offset 2, "xy" replaces "23", while "CD" still goes after "AB" although the writer stands
  // in the middle.
  ASSERT_TRUE(SetFilePointerEx(writer.get(), at, &now, FILE_BEGIN));
  EXPECT_TRUE(WriteText(writer.get(), "xy"));
  EXPECT_TRUE(WriteText(appender.get(), "CD"));
  EXPECT_EQ(Contents(path), "01xy456789ABCD");
  // Truncation through one handle leaves the others' positions; FILE_END finds the new end.
  at.QuadPart = 4;
  SetFilePointerEx(writer.get(), at, nullptr, FILE_BEGIN);
  // Cuts the file at the position of this handle, so the seek to 4 has to come first.
  ASSERT_TRUE(SetEndOfFile(writer.get()));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(reader.get(), &size));
  EXPECT_EQ(size.QuadPart, 4);
  LARGE_INTEGER zero{};
  ASSERT_TRUE(SetFilePointerEx(reader.get(), zero, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, 12);  // where its own reading left it
  char c;
  // Starts at a nonzero value so that the 0 expected below must come from ReadFile.
  DWORD got = 7;
  EXPECT_TRUE(ReadFile(reader.get(), &c, 1, &got, nullptr));  // past the end: success, 0 bytes
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(SetFilePointerEx(reader.get(), zero, &now, FILE_END));
  EXPECT_EQ(now.QuadPart, 4);
  // Access rights of the handle hold.
  EXPECT_FALSE(WriteText(reader.get(), "no"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(ReadFile(appender.get(), &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FlushFileBuffers(writer.get()));
  DWORD written = 5;
  // Writing nothing succeeds and still sets the count, replacing the 5.
  EXPECT_TRUE(WriteFile(writer.get(), "", 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
}

TEST_F(FileTest, SetFilePointerAndGetFileSize) {
  const std::u16string path = Path(u"seek.txt");
  File f(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  WriteText(f.get(), "hello");
  // The file has 5 bytes, so 2 before the end is 3 and one further is 4. Going back 10 from there
  // would give -6, which is refused.
  EXPECT_EQ(SetFilePointer(f.get(), -2, nullptr, FILE_END), 3u);
  EXPECT_EQ(SetFilePointer(f.get(), 1, nullptr, FILE_CURRENT), 4u);
  EXPECT_EQ(SetFilePointer(f.get(), -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(f.get(), 0, nullptr, FILE_CURRENT), 4u);  // unchanged by the failure
  LONG high = 1;
  // The high half is passed in and handed back through the pointer, while the return value holds
  // only the low half: 1 * 2^32 + 16 returns 16.
  EXPECT_EQ(SetFilePointer(f.get(), 16, &high, FILE_BEGIN), 16u);  // 4 GiB + 16, beyond the end
  // The failed seek had set ERROR_NEGATIVE_SEEK, so a successful one must clear it. Callers depend
  // on this, since INVALID_SET_FILE_POINTER can also be the low half of a valid position.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(high, 1);
  DWORD sizeHigh = 9;
  // Seeking beyond the end does not extend the file; its size stays at 5.
  EXPECT_EQ(GetFileSize(f.get(), &sizeHigh), 5u);
  EXPECT_EQ(sizeHigh, 0u);
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, DeleteMoveAndCopyRules) {
  const std::u16string a = Path(u"a.txt"), b = Path(u"b.txt"), c = Path(u"c.txt");
  Put(a, "A");
  Put(b, "B");
  EXPECT_FALSE(DeleteFileW(Path(u"none").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(dir.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  {
    // Sharing reading and writing is not enough here, since both deleting and renaming need
    // FILE_SHARE_DELETE from the open handle.
    File open(Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(DeleteFileW(a.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(a.c_str(), c.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  }
  {
    // Sharing deletion permits the rename, and the handle follows the file and not its name. From
    // here on a.txt is gone and c.txt holds "A".
    File shared(Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    EXPECT_TRUE(MoveFileW(a.c_str(), c.c_str()));
    EXPECT_EQ(ReadAll(shared.get()), "A");  // still readable after the rename
  }
  // MoveFileW does not replace an existing target; only MOVEFILE_REPLACE_EXISTING below allows
  // that.
  EXPECT_FALSE(MoveFileW(c.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // The source is missing and the target exists; the missing source is the error reported.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(MoveFileExW(c.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Contents(b), "A");
  // TRUE forbids overwriting. The first copy works because a.txt was moved away, and the second
  // meets the file that the first one made.
  EXPECT_TRUE(CopyFileW(b.c_str(), a.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(b.c_str(), a.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  Put(b, "newer");
  EXPECT_TRUE(CopyFileW(b.c_str(), a.c_str(), FALSE));
  EXPECT_EQ(Contents(a), "newer");
  chmod(Posix(a).c_str(), 0444);
  // POSIX decides on removal by the permissions of the folder and would let this file go. The
  // Windows rule looks at the read-only state of the file itself.
  EXPECT_FALSE(DeleteFileW(a.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileAttributesW(a.c_str()) & FILE_ATTRIBUTE_READONLY, DWORD(FILE_ATTRIBUTE_READONLY));
}

TEST_F(FileTest, DeleteOnClose) {
  const std::u16string path = Path(u"temp.txt");
  // Kept as a bare handle because the close itself is the step under test and has to happen
  // between the two attribute checks.
  HANDLE h = Open(path, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The name stays visible until the handle closes, and asking for attributes is not blocked by a
  // handle that shares only deletion.
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileTest, FoldersAttributesAndCaseInsensitivePaths) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Windows\\System32\\WBEM\\Logs\\Sub", nullptr));
  // The same folder in another case, so it already exists and no second one may appear beside it.
  EXPECT_FALSE(CreateDirectoryW(u"c:\\windows\\system32\\wbem\\logs\\sub", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\missing\\deeper", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // One folder whatever the case; the spelling of the creator stays.
  EXPECT_EQ(platform::MapWindowsPath(u"c:/WINDOWS/SYSTEM32/wbem/LOGS/sub"), root.path() + "/C/WINDOWS/system32/wbem/logs/Sub");
  File f(Open(u"C:\\windows\\SYSTEM32\\wbem\\logs\\SUB\\File.TXT", GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(f);
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so a failed lookup
  // would not pass for a plain file.
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINDOWS\\system32\\wbem\\logs\\Sub\\file.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINDOWS\\system32\\wbem\\logs\\Sub"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  // Only the last name is absent here, whereas C:\absent\x below lacks the folder as well; the two
  // give different errors.
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINDOWS\\absent"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"C:\\absent\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\WINDOWS\\system32\\wbem\\logs\\Sub\\File.TXT", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 0u);
  // Sub still holds File.TXT, so the removal must fail and not take the contents with it.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\WINDOWS\\system32\\wbem\\logs\\Sub"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
}

// A relative path resolves its first folder in the current directory, never at "/": "tmp"
// names this folder's TMP even though /tmp exists.
TEST_F(FileTest, ARelativePathResolvesItsCaseInTheCurrentDirectory) {
  ASSERT_EQ(mkdir((root.path() + "/TMP").c_str(), 0755), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  const std::string mapped = platform::MapWindowsPath(u"tmp\\x.log");
  // The current directory belongs to the whole process, so it is restored before the result is
  // checked. The mapped path stays relative: "tmp" takes the spelling of the folder, and "x.log",
  // which does not exist, keeps its own.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(mapped, "TMP/x.log");
}

TEST_F(FileTest, StandardErrorIsAFileHandle) {
  // Not wrapped in a File, which would close the standard error handle that the rest of the
  // process shares.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, GetStdHandle(STD_ERROR_HANDLE));
  DWORD written = 0;
  // A write of no bytes shows that the handle accepts file calls without putting anything into the
  // output.
  EXPECT_TRUE(WriteFile(err, "", 0, &written, nullptr));
}

}  // namespace
