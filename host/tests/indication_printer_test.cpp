// The readable form of an indication: CIM time made readable, arrays as JSON lists.
#include <gtest/gtest.h>

#include "indication_printer.h"
#include "testing/array_variant_cases.h"

namespace host {
namespace {

TEST(ReadableCimTimeTest, ShowsDateAndTimeOrTheTextAsIs) {
  EXPECT_EQ(ReadableCimTime("20261222183713.123000+060"), "2026-12-22 18:37:13");
  EXPECT_EQ(ReadableCimTime("soon"), "soon");
  EXPECT_EQ(ReadableCimTime("2026122218371X.123000+060"), "2026122218371X.123000+060");
}

// Each element is read as what it is; an array that is not what its VARIANT says is no list of
// guesses.
TEST(FormatObjectJsonTest, ArraysAreListsOfTheirElements) {
  qxtesting::ForEachArrayVariantCase([](const qxtesting::ArrayVariantCase& c, IWbemClassObject* object) {
    EXPECT_EQ(FormatObjectJson(object), c.json);
  });
}

}  // namespace
}  // namespace host
