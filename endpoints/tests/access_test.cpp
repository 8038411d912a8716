// The access rule: any account may read; only an administrator may change anything.
#include <gtest/gtest.h>

#include "endpoints/access.h"

namespace endpoints {
namespace {

// One row of the rule; `allowed` is the expected outcome and `name` becomes the end of the test's
// name.
struct AccessCase {
  const char* name;
  Operation operation;
  bool administrator;
  bool allowed;
};

class AccessRule : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessRule, AllowsReadingToAnyoneAndChangesToAdministrators) {
  const Caller caller{1234, "account 'alice'", GetParam().administrator};
  // An empty optional means the operation may go on, so its absence is compared with `allowed`.
  const auto refusal = RefusalFor(GetParam().operation, caller, "wheel");
  EXPECT_EQ(!refusal.has_value(), GetParam().allowed);
  // Only refused rows have a text to check. The caller's name must appear as given, quotes
  // included, with the group passed in above.
  if (refusal) {
    EXPECT_NE(refusal->find("access denied: account 'alice' is not an administrator"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("group 'wheel'"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("any account may read, only administrators may change anything"), std::string::npos)
        << *refusal;
  }
}

// Both changing operations appear with each value of `administrator`, so that flag alone flips
// their outcome; the reads are tried with the weaker caller only.
INSTANTIATE_TEST_SUITE_P(
    Access, AccessRule,
    ::testing::Values(AccessCase{"StatusByAnyone", Operation::Status, false, true},
                      AccessCase{"ListByAnyone", Operation::ThresholdsList, false, true},
                      AccessCase{"QueryByAnyone", Operation::Query, false, true},
                      AccessCase{"SetByAnyone", Operation::ThresholdsSet, false, false},
                      AccessCase{"RemoveByAnyone", Operation::ThresholdsRemove, false, false},
                      AccessCase{"SetByAdministrator", Operation::ThresholdsSet, true, true},
                      AccessCase{"RemoveByAdministrator", Operation::ThresholdsRemove, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace endpoints
