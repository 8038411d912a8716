// The one decoder of requests: what it accepts, and a refusal that names what was wrong.
#include <gtest/gtest.h>

#include "endpoints/protocol.h"

namespace endpoints {
namespace {


// `text` is decoded and the whole Request compared with `expected`, so a member that is set by
// mistake fails the row too.
struct AcceptCase {
  const char* name;
  const char* text;
  Request expected;
};

// Members that a command does not carry keep their defaults, which is also what the decoder must
// leave in them.
Request Make(Operation operation, std::string disk = {}, uint32_t warning = 0, uint32_t critical = 0) {
  Request r;
  r.operation = operation;
  r.disk = std::move(disk);
  r.warning = warning;
  r.critical = critical;
  return r;
}

// The parameters are the three members that only a query has; disk and limits stay empty and 0.
Request Query(std::string wql, std::string ns, bool json) {
  Request r = Make(Operation::Query);
  r.wql = std::move(wql);
  r.queryNamespace = std::move(ns);
  r.queryJson = json;
  return r;
}

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

// The second half encodes the decoded request and decodes it again. Values are compared, not text,
// so the encoder is free in its order of members and its spacing.
TEST_P(Accepts, DecodesTheRequestAndEncodingGivesItBack) {
  auto decoded = DecodeRequest(GetParam().text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, GetParam().expected);
  auto again = DecodeRequest(EncodeRequest(*decoded));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, GetParam().expected);
}

// The rows also fix the defaults: a query without a namespace gets root\CIMv2, and one without a
// format is not JSON. The out-of-range row has its members in another order and keeps 700 and 5 as
// they are.
INSTANTIATE_TEST_SUITE_P(
    Protocol, Accepts,
    ::testing::Values(
        AcceptCase{"Status", R"({"command":"status"})", Make(Operation::Status)},
        AcceptCase{"List", R"({"command":"thresholds list"})", Make(Operation::ThresholdsList)},
        AcceptCase{"Set", R"({"command":"thresholds set","disk":"C:\\","warning":80,"critical":90})",
                   Make(Operation::ThresholdsSet, "C:\\", 80, 90)},
        // The handler validates the values, so a refusal reads the same as on the command line.
        AcceptCase{"SetOutOfRangeIsForTheHandler",
                   R"({"critical":5,"warning":700,"disk":"/srv/my \"data\"","command":"thresholds set"})",
                   Make(Operation::ThresholdsSet, "/srv/my \"data\"", 700, 5)},
        AcceptCase{"Remove", R"({"command":"thresholds remove","disk":"/srv"})",
                   Make(Operation::ThresholdsRemove, "/srv")},
        AcceptCase{"QueryDefaults", R"({"command":"query","wql":"SELECT * FROM X"})",
                   Query("SELECT * FROM X", "root\\CIMv2", false)},
        AcceptCase{"QueryJson",
                   R"({"command":"query","wql":"SELECT * FROM X WHERE N = 'é'","namespace":"root\\QXQ","format":"json"})",
                   Query("SELECT * FROM X WHERE N = 'é'", "root\\QXQ", true)}),
    [](const auto& info) { return std::string(info.param.name); });

// `text` is a std::string because one row is put together at run time; the others are plain
// literals.
struct RefuseCase {
  const char* name;
  std::string text;
  const char* message;  // a part of the refusal
};

class Refuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Refuses, WithAMessageThatNamesWhatWasWrong) {
  auto decoded = DecodeRequest(GetParam().text);
  ASSERT_FALSE(decoded.ok());
  // Every refusal has the same code, so only the message tells a client what to correct.
  EXPECT_EQ(decoded.error().code, WBEM_E_INVALID_PARAMETER);
  EXPECT_NE(decoded.error().message.find(GetParam().message), std::string::npos) << decoded.error().message;
}

// Limits worth knowing: 4294967296 is 2^32, one more than a uint32_t holds, and gets the same
// message as a fraction, a negative number or a text. 1e400 is too big for a double, so the JSON
// parser refuses it before any member is looked at. The oversized text is valid JSON with a
// foreign member "pad", yet the size is reported, so the size check comes first.
INSTANTIATE_TEST_SUITE_P(
    Protocol, Refuses,
    ::testing::Values(
        RefuseCase{"NotJson", "status", "not JSON: "},
        RefuseCase{"TrailingText", R"({"command":"status"} x)", "not JSON: "},
        RefuseCase{"NotAnObject", R"(["status"])", "not a JSON object"},
        RefuseCase{"NoCommand", R"({"disk":"C:\\"})", "member 'command' is missing"},
        RefuseCase{"CommandNotAString", R"({"command":7})", "member 'command' must be a string"},
        RefuseCase{"UnknownCommand", R"({"command":"mofcomp"})", "unknown command 'mofcomp'"},
        RefuseCase{"MemberOfAnotherCommand", R"({"command":"status","disk":"C:\\"})",
                   "member 'disk' does not belong to the command 'status'"},
        RefuseCase{"EmptyMemberName", R"({"command":"status","":1})", "member '' does not belong"},
        RefuseCase{"NoDisk", R"({"command":"thresholds remove"})", "member 'disk' is missing"},
        RefuseCase{"EmptyDisk", R"({"command":"thresholds remove","disk":""})", "member 'disk' is empty"},
        RefuseCase{"NoCritical", R"({"command":"thresholds set","disk":"C:\\","warning":1})",
                   "member 'critical' is missing"},
        RefuseCase{"FractionalWarning", R"({"command":"thresholds set","disk":"C:\\","warning":80.5,"critical":90})",
                   "member 'warning' must be a whole number"},
        RefuseCase{"NegativeWarning", R"({"command":"thresholds set","disk":"C:\\","warning":-1,"critical":90})",
                   "member 'warning' must be a whole number"},
        RefuseCase{"HugeCritical",
                   R"({"command":"thresholds set","disk":"C:\\","warning":1,"critical":4294967296})",
                   "member 'critical' must be a whole number"},
        RefuseCase{"WarningAsText", R"({"command":"thresholds set","disk":"C:\\","warning":"80","critical":90})",
                   "member 'warning' must be a whole number"},
        RefuseCase{"EmptyQuery", R"({"command":"query","wql":""})", "member 'wql' is empty"},
        RefuseCase{"BadFormat", R"({"command":"query","wql":"SELECT * FROM X","format":"xml"})",
                   "member 'format' must be \"mof\" or \"json\""},
        RefuseCase{"NamespaceNotAString", R"({"command":"query","wql":"SELECT * FROM X","namespace":null})",
                   "member 'namespace' must be a string"},
        RefuseCase{"NumberOutOfRange", R"({"command":"thresholds set","disk":"C:\\","warning":1e400,"critical":90})",
                   "not JSON: number overflow"},
        RefuseCase{"InvalidUtf8", "{\"command\":\"query\",\"wql\":\"SELECT \xff\"}", "not JSON: "},
        RefuseCase{"TooLarge", R"({"command":"status","pad":")" + std::string(kMaxRequestBytes, 'x') + "\"}",
                   "larger than 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The response holds newlines, quotes and a backslash, which must survive the escaping both ways.
TEST(ProtocolResponse, RoundTripsAndRefusesABadExitCode) {
  const Response response{1, "DISK  WARNING\n", "wmihost thresholds: \"quoted\" \\ text\n"};
  auto decoded = DecodeResponse(EncodeResponse(response));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, response);
  // 256 is one above the largest exit status a process can report. The next text lacks the exit
  // code altogether.
  EXPECT_FALSE(DecodeResponse(R"({"exit":256,"out":"","err":""})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"out":""})").ok());
}

TEST(ProtocolResponse, TextThatIsNotUtf8IsReplacedNotLost) {
  // The literal is split because a hex escape takes every hex digit after it: written together,
  // the "b" would become part of the number.
  auto decoded = DecodeResponse(EncodeResponse(Response{0, "a\xff" "b", ""}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. One bad byte gives one of them, and
  // the letters around it stay.
  EXPECT_EQ(decoded->out, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace endpoints
