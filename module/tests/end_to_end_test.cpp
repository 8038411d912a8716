// The whole system through the WMI service stand-in, with no fakes: the module loaded by the
// service through HKCR\CLSID, readings of a polled disk class reaching its consumer provider
// through a permanent subscription, and its indications reaching a temporary subscriber.
#include <set>

#include <gtest/gtest.h>

#include "module/tests/support/end_to_end_machine.h"
#include "testing/machine_root.h"

namespace {

using moduletest::PropertyText;

TEST(EndToEndTest, TheReadingSequenceGivesExactlyItsIndicationsInOrder) {
  qxtesting::ScopedMachineRoot root;
  moduletest::CEndToEndMachine machine;
  ASSERT_EQ(machine.Error(), "");

  for (unsigned used : {50u, 85u, 86u, 91u, 93u, 89u, 87u, 80u, 79u, 77u, 81u}) machine.Reading(used);
  machine.Reading(95);  // a last critical crossing marks the end of the sequence's indications

  struct Expected {
    const char *eventId, *threshold, *observed, *severity, *description;
  };
  const char* warning = "The used space on disk C: is above its warning threshold.";
  const char* critical = "The used space on disk C: has risen above its critical threshold.";
  const Expected expected[] = {
      {"2", "80", "85", "3", warning}, {"1", "90", "91", "6", critical}, {"2", "80", "89", "3", warning},
      {"2", "80", "81", "3", warning}, {"1", "90", "95", "6", critical},
  };
  std::set<std::string> identifiers;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.observed);
    com_ptr<IWbemClassObject> indication = machine.NextIndication();
    ASSERT_TRUE(indication) << "no indication within 30 s";
    EXPECT_EQ(PropertyText(indication.get(), u"__CLASS"), "QX_DiskThresholdIndication");
    EXPECT_EQ(PropertyText(indication.get(), u"EventID"), e.eventId);
    EXPECT_EQ(PropertyText(indication.get(), u"ThresholdValue"), e.threshold);
    EXPECT_EQ(PropertyText(indication.get(), u"ObservedValue"), e.observed);
    EXPECT_EQ(PropertyText(indication.get(), u"Description"), e.description);
    EXPECT_EQ(PropertyText(indication.get(), u"PerceivedSeverity"), e.severity);
    EXPECT_EQ(PropertyText(indication.get(), u"ProviderName"), "QX Disk Threshold");
    EXPECT_EQ(PropertyText(indication.get(), u"AlertType"), "5");
    EXPECT_EQ(PropertyText(indication.get(), u"ProbableCause"), "50");
    EXPECT_EQ(PropertyText(indication.get(), u"SystemCreationClassName"), "QX_WinComputerSystem");
    EXPECT_EQ(PropertyText(indication.get(), u"IndicationTime").size(), 25u);
    const std::string identifier = PropertyText(indication.get(), u"IndicationIdentifier");
    EXPECT_EQ(identifier.size(), 38u);
    EXPECT_TRUE(identifiers.insert(identifier).second) << "each indication has its own identifier";
    EXPECT_EQ(PropertyText(indication.get(), u"Trending"), "NULL");
  }
}

}  // namespace
