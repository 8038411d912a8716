// Instances in the CIM XML binding: an array property is its elements repeated, each read as
// what it is; an array that is not what its VARIANT says writes nothing.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/wsman/cim_xml.h"
#include "testing/array_variant_cases.h"

namespace endpoints::wsman {
namespace {

// What the instance element holds between its opening and closing tags.
std::string Content(const std::string& xml) {
  const size_t open = xml.find('>');
  const size_t close = xml.rfind("</p:");
  if (open == std::string::npos || close == std::string::npos || close < open) return "<malformed>" + xml;
  return xml.substr(open + 1, close - open - 1);
}

TEST(CimXmlTest, ArraysAreTheirElementsRepeated) {
  qxtesting::ForEachArrayVariantCase([](const qxtesting::ArrayVariantCase& c, IWbemClassObject* object) {
    std::string xml;
    AppendInstanceXml(xml, object, "http://example.test/");
    EXPECT_EQ(Content(xml), c.xml);
  });
}

}  // namespace
}  // namespace endpoints::wsman
