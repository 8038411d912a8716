// Threshold values from the command line: what is refused, and with which message.
#include <gtest/gtest.h>

#include "testing/case_name.h"
#include "thresholds.h"

namespace host {
namespace {

// One command-line text with its outcome: a number when it is accepted, nullopt when it is
// refused.
struct PercentCase {
  const char* text;
  std::optional<uint32_t> expected;
  const char* errorPart;  // part of the message when refused
};

class ParsePercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(ParsePercentTest, AcceptsWholePercentagesOnly) {
  const PercentCase& c = GetParam();
  const wbem::Result<uint32_t> parsed = ParsePercent("warning", c.text);
  // Folding the result into an optional lets one comparison cover both outcomes, a wrong number as
  // well as a wrong refusal.
  EXPECT_EQ(parsed ? std::optional<uint32_t>(*parsed) : std::nullopt, c.expected);
  if (!c.expected) {
    ASSERT_FALSE(parsed);
    const std::string& error = parsed.error().message;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    // The bare name passed in must come back as the option the user typed, here "--warning".
    EXPECT_NE(error.find("--warning"), std::string::npos) << error;
  }
}

// The edges 1 and 100 are accepted, and 0 and 101 refused. "007" is read as decimal 7, and "8O"
// ends in a letter. The twenty-digit number does not fit in 64 bits, yet it must be refused as
// over 100 and not wrap round to a small value.
INSTANTIATE_TEST_SUITE_P(Values, ParsePercentTest,
                         ::testing::Values(PercentCase{"80", 80u, ""}, PercentCase{"1", 1u, ""},
                                           PercentCase{"100", 100u, ""}, PercentCase{"007", 7u, ""},
                                           PercentCase{"", std::nullopt, "not a whole number"},
                                           PercentCase{"-5", std::nullopt, "not a whole number"},
                                           PercentCase{"8O", std::nullopt, "not a whole number"},
                                           PercentCase{"85.5", std::nullopt, "not a whole number"},
                                           PercentCase{" 80", std::nullopt, "not a whole number"},
                                           PercentCase{"101", std::nullopt, "over 100"},
                                           PercentCase{"99999999999999999999", std::nullopt, "over 100"},
                                           PercentCase{"0", std::nullopt, "at least 1"}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.text); });

// The order alone is not enough: 99 and 100 are in order but refused, because use never goes above
// 100 percent. Equal values are refused too, and so is a warning of 0, although it is below 90.
TEST(ValidateThresholdsTest, WarningMustBeBelowCritical) {
  EXPECT_TRUE(ValidateThresholds(80, 90));
  EXPECT_TRUE(ValidateThresholds(1, 99));
  const wbem::Status never = ValidateThresholds(99, 100);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().message.find("100 percent is never crossed"), std::string::npos) << never.error().message;
  const wbem::Status equal = ValidateThresholds(90, 90);
  ASSERT_FALSE(equal);
  EXPECT_NE(equal.error().message.find("below the critical"), std::string::npos);
  EXPECT_FALSE(ValidateThresholds(95, 90));
  EXPECT_FALSE(ValidateThresholds(0, 90));
}

}  // namespace
}  // namespace host
