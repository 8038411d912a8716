// The readable form of an indication: CIM time made readable.
#include <gtest/gtest.h>

#include "indication_printer.h"

namespace host {
namespace {

TEST(ReadableCimTimeTest, ShowsDateAndTimeOrTheTextAsIs) {
  EXPECT_EQ(ReadableCimTime("20261222183713.123000+060"), "2026-12-22 18:37:13");
  EXPECT_EQ(ReadableCimTime("soon"), "soon");
  EXPECT_EQ(ReadableCimTime("2026122218371X.123000+060"), "2026122218371X.123000+060");
}

}  // namespace
}  // namespace host
