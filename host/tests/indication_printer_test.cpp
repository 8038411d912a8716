// The readable form of an indication: CIM time made readable, arrays as JSON lists, every
// value kind in the JSON line.
#include <gtest/gtest.h>

#include "indication_printer.h"
#include "testing/array_variant_cases.h"
#include "host/tests/support/mof_text.h"
#include "testing/machine_root.h"
#include "wbem/repository/repository.h"
#include "wmi_client.h"

namespace host {
namespace {

// The first 14 digits are laid out as date and time; the fraction is dropped and the +060 offset
// does not shift the clock. A single wrong character, like the X in the seconds, returns the whole
// text unchanged instead of a partly converted time.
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


// An indication with a value of every kind the service hands out, and properties named like
// the routing fields (which then take the routing value in their own place): the line is fixed
// byte for byte, since readers of the output compare it.
class IndicationJsonTest : public ::testing::Test {
 protected:
  // The JSON line lists properties in the order this class declares them, so reordering the MOF
  // changes the expected text. Missing and Numbers are never given a value and must appear as
  // null. disk and host are declared here so that they collide with the routing fields of the same
  // names.
  void SetUp() override {
    repo_ = testing::RepositoryWithMof(root_.path() + "/wbem", uR"(class __ExtrinsicEvent { };
      class QX_Part { string Name; uint32 Size; };
      class QX_DiskThresholdIndication : __ExtrinsicEvent {
        string EventID; string ThresholdValue; string ObservedValue; string Description;
        string IndicationTime; string SystemName; string disk; uint32 Big; sint32 Negative;
        uint64 Huge; sint64 Low; uint16 Small; boolean Flag; real64 Ratio; string Missing;
        string Texts[]; uint32 Numbers[]; object Part; string host; };)");
    ASSERT_TRUE(repo_);
    part_ = testing::ClassObjectOf(*repo_, u"QX_Part");
    const com_ptr<IWbemClassObject> cls = testing::ClassObjectOf(*repo_, u"QX_DiskThresholdIndication");
    ASSERT_TRUE(part_ && cls);
    ASSERT_EQ(cls->SpawnInstance(0, indication_.put()), S_OK);
  }

  // Sets values at the edges of their types, such as 4294967295 for Big and 18446744073709551615
  // for Huge, so that a signed or narrowed conversion shows up in the text. The string
  // "overwritten" in disk must not reach the output. A failed assertion in here leaves this
  // method, not the test that called it.
  void Fill() {
    IWbemClassObject* o = indication_.get();
    com_ptr<IWbemClassObject> part;
    ASSERT_EQ(part_->SpawnInstance(0, part.put()), S_OK);
    ASSERT_EQ(PutString(part.get(), u"Name", "p\xc3\xa9"), S_OK);
    ASSERT_EQ(PutUInt32(part.get(), u"Size", 7), S_OK);
    for (const auto& [name, value] : std::vector<std::pair<std::u16string, std::string>>{
             {u"EventID", "2"}, {u"ThresholdValue", "80"}, {u"ObservedValue", "85"},
             {u"Description", "The used space on disk /d \"x\"\t is high."},
             {u"IndicationTime", "20261226073954.168000-090"}, {u"SystemName", "vm"}, {u"disk", "overwritten"}}) {
      ASSERT_EQ(PutString(o, name, value), S_OK);
    }
    ASSERT_EQ(PutUInt32(o, u"Big", 4294967295u), S_OK);
    ASSERT_EQ(PutUInt64(o, u"Huge", 18446744073709551615ull), S_OK);
    ASSERT_EQ(PutBool(o, u"Flag", true), S_OK);
    ASSERT_EQ(PutStringArray(o, u"Texts", {"a", "b\nc", "\x01"}), S_OK);
    ASSERT_EQ(PutObject(o, u"Part", part.get()), S_OK);
    PutVariant(u"Negative", VT_I4, [](VARIANT& v) { v.lVal = -5; });
    // WMI carries 64-bit integers as strings in a VARIANT, hence the BSTR. The text is the lowest
    // sint64, and the JSON must show it as a number without quotes.
    PutVariant(u"Low", VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"-9223372036854775808"); });
    // A uint16 travels in a 32-bit VT_I4, so 65535 stays positive; read back as a signed 16-bit
    // value it would become -1.
    PutVariant(u"Small", VT_I4, [](VARIANT& v) { v.lVal = 65535; });
    PutVariant(u"Ratio", VT_R8, [](VARIANT& v) { v.dblVal = 0.25; });
  }

  // Covers the kinds set here directly as a VARIANT. The type tag is set first and the callback
  // then fills the matching union member, so vt and the member it writes must agree.
  template <typename Set>
  void PutVariant(const char16_t* name, VARTYPE vt, Set set) {
    unique_variant value;
    value->vt = vt;
    set(*value.get());
    // The last argument is the CIM type; 0 leaves the type declared in the class in force.
    ASSERT_EQ(indication_->Put(name, 0, value.get(), 0), S_OK);
  }

  qxtesting::ScopedMachineRoot root_;
  std::shared_ptr<wbem::Repository> repo_;
  com_ptr<IWbemClassObject> part_;
  com_ptr<IWbemClassObject> indication_;
};

TEST_F(IndicationJsonTest, EveryValueKindHasItsFixedText) {
  Fill();
  DiskStateBoard board;
  DiskReading reading;
  reading.name = "/d";
  reading.device = "/dev/vdb";
  reading.fsType = "xfs";
  reading.sizeBytes = 1000;
  reading.freeBytes = 150;
  reading.percentFree = 15;
  // 15 percent free means 85 used, which lies between the thresholds 80 and 90, so the board holds
  // this disk as warning.
  board.ApplyRound({reading}, [](const std::string&) { return ThresholdPair{80, 90}; }, SystemTime{});
  const IndicationFacts facts = ClaimIndicationFacts(indication_.get(), &board);
  // disk and host take the routing value at their declared places, and the routing fields without
  // a property of that name follow at the end. Offset -090 is in minutes and becomes -01:30, and
  // .168000 is cut to .168. ThresholdValue and ObservedValue stay strings, while threshold_percent
  // and used_percent repeat them as numbers. The é bytes sit in an ordinary literal because a raw
  // string would not process the \x escapes. Without a board, further down, disk, device, fstype,
  // state and the sizes turn null, while severity and the percentages still come from the
  // indication itself.
  EXPECT_EQ(FormatIndicationJson(indication_.get(), facts),
            R"({"EventID":"2","ThresholdValue":"80","ObservedValue":"85",)"
            R"("Description":"The used space on disk /d \"x\"\t is high.",)"
            R"("IndicationTime":"20261226073954.168000-090","SystemName":"vm","disk":"/d","Big":4294967295,)"
            R"("Negative":-5,"Huge":18446744073709551615,"Low":-9223372036854775808,"Small":65535,"Flag":true,)"
            R"("Ratio":0.25,"Missing":null,"Texts":["a","b\nc","\u0001"],"Numbers":null,)"
            R"("Part":{"Name":"p)" "\xC3\xA9" R"(","Size":7},"host":"vm","device":"/dev/vdb","fstype":"xfs",)"
            R"("state":"warning","severity":"warning","used_percent":85,"threshold_percent":80,"size_bytes":1000,)"
            R"("free_bytes":150,"time":"2026-12-26T07:39:54.168-01:30"})");
  // No board: nothing known about the disk.
  EXPECT_EQ(FormatIndicationJson(indication_.get(), ClaimIndicationFacts(indication_.get(), nullptr)),
            R"({"EventID":"2","ThresholdValue":"80","ObservedValue":"85",)"
            R"("Description":"The used space on disk /d \"x\"\t is high.",)"
            R"("IndicationTime":"20261226073954.168000-090","SystemName":"vm","disk":null,"Big":4294967295,)"
            R"("Negative":-5,"Huge":18446744073709551615,"Low":-9223372036854775808,"Small":65535,"Flag":true,)"
            R"("Ratio":0.25,"Missing":null,"Texts":["a","b\nc","\u0001"],"Numbers":null,)"
            R"("Part":{"Name":"p)" "\xC3\xA9" R"(","Size":7},"host":"vm","device":null,"fstype":null,)"
            R"("state":null,"severity":"warning","used_percent":85,"threshold_percent":80,"size_bytes":null,)"
            R"("free_bytes":null,"time":"2026-12-26T07:39:54.168-01:30"})");
}

}  // namespace
}  // namespace host
