// `wmihost reg`: the reg.exe command line over a machine root of its own.
#include "host/reg_command.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/machine_root.h"

using host::RunRegCommand;

namespace {

// Runs the reg command in process and compares its exit code and text with what each command line
// should give. Reg feeds it scripted answers and returns a RegRun, and the fixture gives each test
// a fresh machine root, so tests build up keys with add and inspect them with query. Two tests
// also go through the Windows registry API, to confirm what was really stored or left alone. Exit
// code 0 is success, 1 a failed or declined operation, and 2 a usage error.
struct RegRun {
  int rc;
  std::string out;
  std::string err;
};

// Streams are made anew for each call, so a result holds that command's text alone. With the
// default empty answers, a confirmation prompt meets end of input at once, which counts as no.
RegRun Reg(std::vector<std::string> args, const std::string& answers = "") {
  std::istringstream in(answers);
  std::ostringstream out, err;
  const int rc = RunRegCommand(args, in, out, err);
  return {rc, out.str(), err.str()};
}

class RegCommand : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot mRoot;
  // Written with the short root name; query prints it back as HKEY_LOCAL_MACHINE.
  const std::string kKey = "HKLM\\Software\\Quexal\\WBEM";
};

TEST_F(RegCommand, AddThenQueryShowsEachTypeAsRegDoes) {
  // add holds the options after the key, and line is the exact row query must print. The rows show
  // the normalising: type names match in any case, 0x1F comes back as 0x1f, binary 00ff10 as
  // 00FF10, and a missing /t means REG_SZ. A list split at # by /s is still printed with \0
  // between its strings.
  struct Case {
    std::vector<std::string> add;
    std::string line;
  } cases[] = {
      {{"/v", "LogLevel", "/t", "REG_DWORD", "/d", "4"}, "    LogLevel    REG_DWORD    0x4\n"},
      {{"/v", "Hex", "/t", "reg_dword", "/d", "0x1F"}, "    Hex    REG_DWORD    0x1f\n"},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000"}, "    Big    REG_QWORD    0x100000000\n"},
      {{"/v", "LogFolder", "/d", "C:\\Logs\\My Dir"}, "    LogFolder    REG_SZ    C:\\Logs\\My Dir\n"},
      {{"/v", "Expand", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"}, "    Expand    REG_EXPAND_SZ    %SystemRoot%\\x\n"},
      {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0c"}, "    Multi    REG_MULTI_SZ    a\\0b\\0c\n"},
      {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y"}, "    Sep    REG_MULTI_SZ    x\\0y\n"},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, "    Bin    REG_BINARY    00FF10\n"},
      {{"/ve", "/d", "the default"}, "    (Default)    REG_SZ    the default\n"},
      {{"/v", "Empty"}, "    Empty    REG_SZ    \n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"add", kKey};
    args.insert(args.end(), c.add.begin(), c.add.end());
    args.push_back("/f");
    RegRun r = Reg(args);
    ASSERT_EQ(r.rc, 0) << c.line << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");

    // The first option of each case tells how the value is named. /ve stands alone, while /v is
    // followed by the name in add[1], which the query needs as well.
    const std::string name = c.add[0] == "/ve" ? "/ve" : "/v";
    std::vector<std::string> query{"query", kKey, name};
    if (name == "/v") query.push_back(c.add[1]);
    r = Reg(query);
    ASSERT_EQ(r.rc, 0) << r.err;
    // A query prints a blank line, the full key name, the value row and a closing blank line;
    // comparing the whole text also catches stray rows from earlier cases.
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM\n" + c.line + "\n");
  }

  // The module reads what the command wrote, with the documented types.
  DWORD level = 0, size = sizeof level, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogLevel", RRF_RT_REG_DWORD, &type, &level,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(level, 4u);
  WCHAR folder[64];
  // size is both input and output: the previous call left the DWORD's 4 bytes in it, too few for
  // the string, so it is set again to the buffer's size.
  size = sizeof folder;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogFolder", RRF_RT_REG_SZ, &type, folder,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(folder), u"C:\\Logs\\My Dir");
  // The size is in bytes and includes the terminator: 14 characters plus the null, at 2 bytes
  // each, make 30.
  EXPECT_EQ(size, sizeof(u"C:\\Logs\\My Dir"));
}

TEST_F(RegCommand, QueryListsValuesThenSubkeysAndRecursesWithS) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "A", "/d", "1", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey + "\\Sub", "/v", "A", "/d", "2", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey + "\\Sub\\Deeper"}).rc, 0);

  // The key is given in lower case with a trailing backslash. The output spells the root in full,
  // keeps the rest as typed and drops the backslash. Sub is listed by name only, and Deeper not at
  // all, because there is no /s.
  RegRun r = Reg({"query", "hkey_local_machine\\software\\quexal\\wbem\\"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\software\\quexal\\wbem\n"
            "    A    REG_SZ    1\n"
            "\nHKEY_LOCAL_MACHINE\\software\\quexal\\wbem\\Sub\n\n");

  // Value names match without regard to case, so "a" finds A and prints its stored name. Deeper
  // has no such value, so it gets no heading and the count is 2.
  r = Reg({"query", kKey, "/v", "a", "/s"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM\n    A    REG_SZ    1\n"
            "\nHKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM\\Sub\n    A    REG_SZ    2\n"
            "End of search: 2 match(es) found.\n");

  // A search without matches exits 1 yet still prints its count on standard output.
  r = Reg({"query", kKey, "/v", "Nowhere", "/s"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "End of search: 0 match(es) found.\n");
}

TEST_F(RegCommand, MissingKeyOrValueFailsWithThePlatformMessage) {
  ASSERT_EQ(Reg({"add", kKey}).rc, 0);
  // These command lines are well formed, so the result is 1, not 2. /f suppresses a confirmation
  // but does not turn deleting something missing into a success.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"query", "HKLM\\Software\\Missing"},
           {"query", kKey, "/v", "Missing"},
           {"delete", kKey, "/v", "Missing", "/f"},
           {"delete", "HKCU\\Software\\Missing", "/f"},
           {"export", "HKLM\\Software\\Missing", mRoot.path() + "/x.reg"},
       }) {
    RegRun r = Reg(args);
    EXPECT_EQ(r.rc, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
  }
}

TEST_F(RegCommand, UsageErrorsExitTwoAndNameTheProblem) {
  // Several rows sit right at a limit: 4294967296 is one more than a DWORD can hold, and abc has
  // an odd number of hex digits. a\0\0b has an empty string in the middle, which is also what
  // marks the end of a REG_MULTI_SZ. The pair /s and -S counts as one option given twice, since
  // prefix and case make no difference.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no operation"},
      {{"frobnicate"}, "unknown operation 'frobnicate'"},
      {{"query"}, "query needs exactly one KEY"},
      {{"query", "HKXX\\Software"}, "invalid key name 'HKXX\\Software'"},
      {{"query", "\\\\server\\HKLM\\Software"}, "remote machines are not supported"},
      {{"query", "HKLM\\Software", "/x"}, "invalid option '/x'"},
      {{"query", "HKLM\\Software", "/v"}, "option '/v' needs a value"},
      {{"query", "HKLM\\Software", "/v", "a", "/ve"}, "/v and /ve cannot be used together"},
      {{"query", "HKLM\\Software", "/s", "-S"}, "option '-S' given more than once"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_WHATEVER"}, "unknown type 'REG_WHATEVER'"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_DWORD", "/d", "12a"}, "'12a' for REG_DWORD is not a number"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "is too large"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_DWORD"}, "/d is needed for REG_DWORD"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_BINARY", "/d", "abc"}, "even number of hex digits"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_BINARY", "/d", "zz"}, "is not hexadecimal"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "has an empty string"},
      {{"add", "HKLM\\Software\\Q", "/v", "x", "/s", ","}, "/s is only for REG_MULTI_SZ"},
      {{"delete", "HKLM", "/f"}, "a root key cannot be deleted"},
      {{"delete", "HKLM\\Software\\Q", "/v", "a", "/va"}, "use only one of /v, /ve and /va"},
      {{"import"}, "import needs exactly one FILE"},
      {{"export", "HKLM\\Software"}, "export needs a KEY and a FILE"},
  };
  for (const auto& c : cases) {
    RegRun r = Reg(c.args);
    EXPECT_EQ(r.rc, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: reg"), std::string::npos) << r.err;
    // Usage errors go to the error stream alone, so a script reading standard output gets nothing.
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by the refused adds.
  HKEY k = nullptr;
  // The key itself must be absent too: a bad type or value has to be refused before add creates
  // the key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Q", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegCommand, ConfirmationsGuardOverwritesAndDeletes) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "A", "/d", "old"}).rc, 0);  // a new value needs no confirmation

  // "maybe" is neither yes nor no, so the question is put again and "no" then cancels. The prompts
  // end without a newline and input is not echoed, so both appear on one line.
  RegRun r = Reg({"add", kKey, "/v", "A", "/d", "new"}, "maybe\nno\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "Value A exists, overwrite (Yes/No)? Value A exists, overwrite (Yes/No)? "
                   "The operation was canceled by the user.\n");
  EXPECT_NE(Reg({"query", kKey, "/v", "A"}).out.find("REG_SZ    old"), std::string::npos);

  r = Reg({"add", kKey, "/v", "A", "/d", "new"}, "");  // end of input answers no
  EXPECT_EQ(r.rc, 1);
  r = Reg({"add", kKey, "/v", "A", "/d", "new"}, "Yes\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(Reg({"query", kKey, "/v", "A"}).out.find("REG_SZ    new"), std::string::npos);

  // Single letters are accepted as well as whole words, and declining leaves the key in place.
  r = Reg({"delete", kKey}, "n\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(Reg({"query", kKey}).rc, 0);
  r = Reg({"delete", kKey}, "y\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(Reg({"query", kKey}).rc, 1);
}

TEST_F(RegCommand, DeleteValueAllValuesOrTheWholeTree) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "A", "/d", "1", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey, "/v", "B", "/d", "2", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey, "/ve", "/d", "3", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey + "\\Sub", "/v", "C", "/d", "4", "/f"}).rc, 0);

  // The lower-case name removes A, and B must survive, so the deletion is limited to the named
  // value.
  EXPECT_EQ(Reg({"delete", kKey, "/v", "a", "/f"}).rc, 0);
  EXPECT_EQ(Reg({"query", kKey, "/v", "A"}).rc, 1);
  EXPECT_EQ(Reg({"query", kKey, "/v", "B"}).rc, 0);

  EXPECT_EQ(Reg({"delete", kKey, "/ve", "/f"}).rc, 0);
  // An unset default value is still shown by query, with a placeholder in place of its data.
  EXPECT_NE(Reg({"query", kKey, "/ve"}).out.find("(value not set)"), std::string::npos);

  // B is the one value left in the key by now, so its absence shows that /va took effect.
  EXPECT_EQ(Reg({"delete", kKey, "/va", "/f"}).rc, 0);
  EXPECT_EQ(Reg({"query", kKey, "/v", "B"}).rc, 1);
  EXPECT_EQ(Reg({"query", kKey + "\\Sub", "/v", "C"}).rc, 0);  // /va leaves subkeys alone

  // With no value option the key goes together with its subkeys, while the parent key stays.
  EXPECT_EQ(Reg({"delete", kKey, "/f"}).rc, 0);
  EXPECT_EQ(Reg({"query", kKey + "\\Sub"}).rc, 1);
  EXPECT_EQ(Reg({"query", "HKLM\\Software\\Quexal"}).rc, 0);
}

// Binary mode keeps the bytes as they are on disk, which the exact comparisons of exported files
// rely on. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(RegCommand, ExportImportRoundTripAndOverwriteRules) {
  ASSERT_EQ(Reg({"add", kKey, "/v", "LogLevel", "/t", "REG_DWORD", "/d", "2", "/f"}).rc, 0);
  ASSERT_EQ(Reg({"add", kKey + "\\Sub", "/v", "Text", "/d", "a \"quoted\" text", "/f"}).rc, 0);
  const std::string file = mRoot.path() + "/wbem.reg";
  RegRun r = Reg({"export", kKey, file});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string exported = ReadFile(file);
  // FF FE is the byte order mark of little-endian UTF-16.
  ASSERT_EQ(exported.substr(0, 2), "\xFF\xFE");

  // An existing file is kept unless the user agrees or /y is given.
  r = Reg({"export", kKey, file}, "no\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "File " + file + " already exists. Overwrite (Yes/No)? The operation was canceled by the user.\n");
  EXPECT_EQ(Reg({"export", kKey, file, "/y"}).rc, 0);
  // Holds after both the declined export and the forced one: the same keys produce the same bytes.
  EXPECT_EQ(ReadFile(file), exported);

  // The tree is removed first, so whatever the query below finds must have come from the import.
  ASSERT_EQ(Reg({"delete", kKey, "/f"}).rc, 0);
  r = Reg({"import", file});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Reg({"query", kKey + "\\Sub", "/v", "Text"}).out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM\\Sub\n    Text    REG_SZ    a \"quoted\" text\n\n");
  EXPECT_EQ(Reg({"export", kKey, file, "/y"}).rc, 0);
  // Exporting again and comparing bytes checks the whole tree at once, including LogLevel, which
  // has no query of its own here.
  EXPECT_EQ(ReadFile(file), exported);
}

TEST_F(RegCommand, ImportOfABadFileNamesTheLineAndChangesNothing) {
  const std::string file = mRoot.path() + "/bad.reg";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the import reads it.
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM]\n"
                         "\"LogLevel\"=dword:00000004\n"
                         "\"Broken\"=dword:xyz\n";
  RegRun r = Reg({"import", file});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find(file + ":5: "), std::string::npos) << r.err;
  // Even the key is missing, although its line and the LogLevel line come before the error and are
  // valid.
  EXPECT_EQ(Reg({"query", kKey}).rc, 1);

  r = Reg({"import", mRoot.path() + "/absent.reg"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

TEST_F(RegCommand, HelpPrintsUsageAndSucceeds) {
  RegRun r = Reg({"add", "/?"});
  EXPECT_EQ(r.rc, 0);
  // rfind with position 0 tests for a prefix: help for one operation starts with that operation's
  // own usage.
  EXPECT_EQ(r.out.rfind("usage: reg add KEY", 0), 0u);
  r = Reg({"/?"});
  EXPECT_EQ(r.rc, 0);
  // Without an operation, the help must cover the others too; export stands in for them.
  EXPECT_NE(r.out.find("usage: reg export"), std::string::npos);
}

}  // namespace
