// The readable form of an indication: the disk recovered from the description template, and
// CIM time made readable.
#include <gtest/gtest.h>

#include "indication_printer.h"

namespace host {
namespace {

TEST(DiskFromDescriptionTest, FindsTheDiskInEitherTemplate) {
  const std::vector<DescriptionTemplate> templates = {{"Disk %s is critically full."},
                                                      {"Disk %s is 100%% sure to fill up."}};
  struct Case {
    std::string description;
    std::string disk;
  };
  const Case cases[] = {
      {"Disk C: is critically full.", "C:"},
      {"Disk /srv/my data is critically full.", "/srv/my data"},
      {"Disk \\\\?\\Volume{1} is 100% sure to fill up.", "\\\\?\\Volume{1}"},
      {"Something else entirely", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DiskFromDescription(c.description, templates), c.disk) << c.description;
}

TEST(ReadableCimTimeTest, ShowsDateAndTimeOrTheTextAsIs) {
  EXPECT_EQ(ReadableCimTime("20261222183713.123000+060"), "2026-12-22 18:37:13");
  EXPECT_EQ(ReadableCimTime("soon"), "soon");
  EXPECT_EQ(ReadableCimTime("2026122218371X.123000+060"), "2026122218371X.123000+060");
}

}  // namespace
}  // namespace host
