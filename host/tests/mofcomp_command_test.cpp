// `wmihost mofcomp`: files compiled into the machine's repository, -check, -N, errors with
// file:line:column, nothing stored from a broken file, usage errors.
#include "mofcomp_command.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/tests/support/mof_text.h"
#include "testing/machine_root.h"
#include "wbem/repository/repository.h"

using host::RunMofcompCommand;

namespace {

using host::testing::CompileMofIntoMachine;

// Runs the mofcomp command in process against a machine root of the test's own, then opens the
// repository to see what was stored. Tests write MOF files into that root, pass their paths to
// Run, and judge the exit code, the two streams and HasClass. The exit codes expected here are 0
// for success, 1 for a file that cannot be read or compiled, and 2 for a bad command line. The
// last test compiles text from memory instead.
class MofcompTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = root.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int Run(std::vector<std::string> args) {
    // Both streams outlive a single Run, so without this a find could match text left by an
    // earlier one.
    out.str("");
    err.str("");
    return RunMofcompCommand(args, out, err);
  }
  bool HasClass(const std::u16string& ns, const std::u16string& cls) {
    // False covers two cases: the repository did not open, or it has no such class.
    auto repo = wbem::Repository::ForMachine();
    return repo && (*repo)->get_class(ns, cls).ok();
  }

  qxtesting::ScopedMachineRoot root;
  std::ostringstream out, err;
};

TEST_F(MofcompTest, CompilesFilesIntoTheMachine) {
  const std::string a = Write("a.mof", "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\nclass QX_A { [key] string N; };\n");
  const std::string b = Write("b.mof", "class QX_B { [key] string N; };\ninstance of QX_B { N = \"x\"; };\n");
  EXPECT_EQ(Run({a, "-N:root\\QXQ\\default", b}), 0) << err.str();
  EXPECT_NE(out.str().find("Done!"), std::string::npos);
  EXPECT_TRUE(HasClass(u"root\\QXQ", u"QX_A"));
  EXPECT_TRUE(HasClass(u"root\\QXQ\\default", u"QX_B"));
}

TEST_F(MofcompTest, CheckStoresNothing) {
  const std::string a = Write("a.mof", "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\nclass QX_A { [key] string N; };\n");
  EXPECT_EQ(Run({"/CHECK", a}), 0) << err.str();
  EXPECT_NE(out.str().find("nothing stored"), std::string::npos);
  EXPECT_FALSE(HasClass(u"root\\QXQ", u"QX_A"));
}

TEST_F(MofcompTest, ABrokenFileLoadsNothingAndNamesThePlace) {
  const std::string bad = Write("bad.mof", "class QX_Good { [key] string N; };\nclass QX_Bad { [key] strng N; };\n");
  const std::string later = Write("later.mof", "class QX_Later { [key] string N; };\n");
  EXPECT_EQ(Run({bad, later}), 1);
  // Line and column count from 1: 'strng' starts at the 22nd character of the second line.
  EXPECT_NE(err.str().find(bad + ":2:22: unknown type 'strng'"), std::string::npos) << err.str();
  // QX_Good is valid and precedes the error, and later.mof is valid throughout, yet neither may be
  // stored.
  EXPECT_FALSE(HasClass(u"root\\default", u"QX_Good"));
  EXPECT_FALSE(HasClass(u"root\\default", u"QX_Later"));
  EXPECT_EQ(Run({root.path() + "/missing.mof"}), 1);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos) << err.str();
}

TEST_F(MofcompTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* words;
  } cases[] = {
      {{}, "no MOF file given"},
      {{"-bogus", "x.mof"}, "unknown option '-bogus'"},
      {{"-class:sometimes", "x.mof"}, "unknown -class mode 'sometimes'"},
      {{"-N:", "x.mof"}, "unknown option '-N:'"},
  };
  for (const Case& c : cases) {
    // x.mof does not exist, so 2 rather than 1 shows that the command line is judged first.
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_NE(err.str().find(c.words), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
  }
  EXPECT_EQ(Run({"-?"}), 0);
  EXPECT_NE(out.str().find("usage:"), std::string::npos);
}

TEST_F(MofcompTest, CompilesTextIntoTheMachine) {
  std::vector<std::string> errors;
  EXPECT_TRUE(CompileMofIntoMachine(u"class QX_Mem { [key] string N; };", "embedded.mof", errors));
  EXPECT_TRUE(HasClass(u"root\\default", u"QX_Mem"));
  EXPECT_FALSE(CompileMofIntoMachine(u"class QX_Mem2 { [key] string N }", "embedded.mof", errors));
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 matches only at the start of the message; the column is left open.
  EXPECT_EQ(errors[0].rfind("embedded.mof:1:", 0), 0u) << errors[0];
  EXPECT_FALSE(HasClass(u"root\\default", u"QX_Mem2"));
}

}  // namespace
