// The Alertmanager consumer against a stand-in Alertmanager on loopback: what an instance may
// hold, the alerts it posts for warning, critical and cleared indications, re-sends, every
// peer served, and a peer that fails being retried without holding up the others.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>

#include <utf.h>

#include "support/consumer_repository.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"
#include "wbem/consumers/standard_consumer.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace wbem::consumers {
namespace {

using Json = nlohmann::json;
using qxtesting::HttpReceiver;
using qxtesting::HttpRequest;

// The alerts of the last post, by alertname.
std::map<std::string, Json> LastAlerts(const std::vector<HttpRequest>& requests) {
  // Alerts sharing an alertname overwrite one another, so this suits tests that watch a single
  // disk.
  std::map<std::string, Json> out;
  // The wait predicates may run before the first post has arrived, when back() would be invalid.
  if (requests.empty()) return out;
  for (const Json& a : Json::parse(requests.back().body)) out[a["labels"]["alertname"]] = a;
  return out;
}

// Resolved: it ended already (a firing alert ends minutes ahead, when it is no longer re-sent).
// The times are RFC 3339 in UTC, the same width, so they compare as text.
bool Resolved(const Json& alert) {
  // The current second is rounded up to .999, so an alert that ended within it counts as resolved:
  // an endsAt of 12:00:05.250Z compares below 12:00:05.999Z.
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.999Z", &utc);
  return alert["endsAt"].get<std::string>() <= text;
}

// Each test gets its own repository, builds consumer and event instances from its classes, and
// collects the consumer's log lines. The log callback points back into the fixture, so a consumer
// must not outlive it; the tests keep theirs in local variables.
class AlertmanagerConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares only the two event classes. The consumer class that Instance looks up has to come
    // from OpenConsumerRepository.
    repo_ = test_support::OpenConsumerRepository(
        root_.path() + "/wbem",
        "class QX_DiskThresholdIndication : __ExtrinsicEvent { string EventID; string Description;"
        " string SystemName; string Summary; string RecommendedActions[]; string ObservedValue; };\n"
        "class QX_DiskThresholdClearedIndication : __ExtrinsicEvent { string Disk; string SystemName; };\n");
    // A fatal failure here makes the framework skip the test body, so the tests can use repo_
    // unchecked.
    ASSERT_TRUE(repo_);
  }
  // cls must exist in kNs, since the look-up result is dereferenced directly.
  Object Instance(const std::u16string& cls) { return Object::MakeInstance(*repo_->get_class(kNs, cls)); }

  // The default of 60 seconds keeps re-sends out of the short tests; the re-send test passes 1.
  Object Consumer(std::vector<std::string> urls, std::vector<std::string> labels = {}, uint32_t resend = 60) {
    Object c = Instance(u"QX_AlertmanagerEventConsumer");
    auto list = [](const std::vector<std::string>& items) {
      std::vector<Value> values;
      for (const auto& i : items) values.push_back(Value::String(platform::ToUtf16(i)));
      return Value::List(std::move(values));
    };
    EXPECT_TRUE(c.put(u"Name", Value::String(u"am")).ok());
    EXPECT_TRUE(c.put(u"Url", list(urls)).ok());
    EXPECT_TRUE(c.put(u"Labels", list(labels)).ok());
    EXPECT_TRUE(c.put(u"ResendInterval", Value::Unsigned(resend)).ok());
    return c;
  }
  // Yields null after recording a failure, so callers assert on the result before delivering.
  std::unique_ptr<StandardConsumer> Make(const Object& instance) {
    auto made = MakeStandardConsumer(instance, [this](const std::string& line) {
      {
        // The callback can run on the consumer's own thread while the test reads log_, hence the
        // lock. It is released before the notify so a woken waiter can take it at once.
        std::lock_guard lock(logMutex_);
        log_.push_back(line);
      }
      logged_.notify_all();
    });
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made.ok() ? std::move(*made) : nullptr;
  }
  // No property holds the disk on its own: it appears only within the Description sentence, so the
  // expected disk label has to be drawn from that text. Event ID 1 stands for critical here, and
  // any other gives the warning texts.
  Object Indication(const std::string& eventId, const std::string& disk) {
    Object e = Instance(u"QX_DiskThresholdIndication");
    const bool critical = eventId == "1";
    const std::string description = "The used space on disk " + disk +
                                    (critical ? " has risen above its critical threshold." : " is above its warning threshold.");
    EXPECT_TRUE(e.put(u"EventID", Value::String(platform::ToUtf16(eventId))).ok());
    EXPECT_TRUE(e.put(u"Description", Value::String(platform::ToUtf16(description))).ok());
    EXPECT_TRUE(e.put(u"SystemName", Value::String(u"web-01")).ok());
    EXPECT_TRUE(e.put(u"Summary", Value::String(critical ? u"Disk space critically low" : u"Disk space low")).ok());
    EXPECT_TRUE(e.put(u"RecommendedActions", Value::List({Value::String(u"Free space."), Value::String(u"Extend.")})).ok());
    return e;
  }
  // Unlike the threshold event, this one names the disk in a property. Disk and SystemName must
  // match those of the earlier indication for the clearing to reach its alert.
  Object Cleared(const std::string& disk) {
    Object e = Instance(u"QX_DiskThresholdClearedIndication");
    EXPECT_TRUE(e.put(u"Disk", Value::String(platform::ToUtf16(disk))).ok());
    EXPECT_TRUE(e.put(u"SystemName", Value::String(u"web-01")).ok());
    return e;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  static constexpr std::u16string_view kNs = u"root\\subscription";
  qxtesting::ScopedMachineRoot root_;
  // Declared after root_ and so destroyed before it, while the directory it was opened in is still
  // held.
  std::shared_ptr<Repository> repo_;
  std::mutex logMutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

// Each case spoils one setting and leaves the others valid, so the expected text can come only
// from that setting.
TEST_F(AlertmanagerConsumerTest, RefusesAnInstanceItCouldNotRun) {
  struct Case {
    std::vector<std::string> urls, labels;
    uint32_t resend;
    std::string error;
  } cases[] = {
      {{}, {}, 60, "Url: an Alertmanager consumer needs at least one address"},
      {{"ftp://am:9093"}, {}, 60, "is not an http:// or https:// address"},
      {{"http://am:9093/?x=1"}, {}, 60, "is not an http:// or https:// address"},
      {{"http://am 9093"}, {}, 60, "is not an http:// or https:// address"},
      {{"http://am:9093"}, {"team"}, 60, "Labels: 'team' is not name=template"},
      {{"http://am:9093"}, {"1team=x"}, 60, "is not name=template"},
      {{"http://am:9093"}, {"severity=page"}, 60, "'severity' is set by the consumer"},
      {{"http://am:9093"}, {"team=a", "team=b"}, 60, "'team' is given twice"},
      {{"http://am:9093"}, {"team=%Broken"}, 60, "Labels: bad template"},
      {{"http://am:9093"}, {}, 0, "ResendInterval: 0 is not 1 to 86400 seconds"},
  };
  for (const Case& c : cases) {
    // The refusal comes from making the consumer, before anything is delivered or logged, so no
    // log callback is needed.
    auto made = MakeStandardConsumer(Consumer(c.urls, c.labels, c.resend), nullptr);
    // Fatal because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(made.ok()) << c.error;
    EXPECT_NE(made.error().message.find(c.error), std::string::npos) << made.error().message;
  }
}

TEST_F(AlertmanagerConsumerTest, WarningThenCriticalThenClearedGoToEveryPeer) {
  // The receivers are declared before the consumer, so the consumer is destroyed first and does
  // not post to a receiver already gone. The same order is used in the other tests.
  HttpReceiver one, two;
  // One address is bare and the other already has the API path. Both must be posted to at
  // /api/v2/alerts, so the path is added only where it is absent.
  auto consumer = Make(Consumer({one.url(), two.url() + "/api/v2/alerts"}, {"team=storage %SystemName%"}));
  ASSERT_TRUE(consumer);
  auto posted = [](size_t n) { return [n](const std::vector<HttpRequest>& r) { return r.size() >= n; }; };

  // The quotes and the space in the disk name check that it survives both the reading of the
  // description and the JSON escaping.
  ASSERT_TRUE(consumer->deliver(Indication("2", "/srv/my \"data\"")).ok());
  for (HttpReceiver* peer : {&one, &two}) {
    ASSERT_TRUE(peer->WaitUntil(posted(1)));
    const HttpRequest first = peer->requests()[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/api/v2/alerts");
    auto alerts = LastAlerts(peer->requests());
    ASSERT_TRUE(alerts.count("DiskSpaceWarning")) << first.body;
    const Json& w = alerts["DiskSpaceWarning"];
    EXPECT_EQ(w["labels"]["disk"], "/srv/my \"data\"");
    EXPECT_EQ(w["labels"]["host"], "web-01");
    EXPECT_EQ(w["labels"]["severity"], "warning");
    // The template's %SystemName% is filled from the event, turning "storage %SystemName%" into
    // "storage web-01".
    EXPECT_EQ(w["labels"]["team"], "storage web-01");
    EXPECT_EQ(w["annotations"]["summary"], "Disk space low");
    EXPECT_EQ(w["annotations"]["recommended_actions"], "Free space.\nExtend.");
    EXPECT_FALSE(Resolved(w));
  }

  // Worse: the warning ends and the critical one fires, in one post.
  ASSERT_TRUE(consumer->deliver(Indication("1", "/srv/my \"data\"")).ok());
  // Posting happens apart from deliver, so the test waits for the critical alert to appear in the
  // latest post instead of reading it straight away.
  ASSERT_TRUE(one.WaitUntil([](const std::vector<HttpRequest>& r) { return LastAlerts(r).count("DiskSpaceCritical") > 0; }));
  auto alerts = LastAlerts(one.requests());
  EXPECT_TRUE(Resolved(alerts["DiskSpaceWarning"])) << alerts["DiskSpaceWarning"].dump();
  EXPECT_FALSE(Resolved(alerts["DiskSpaceCritical"]));
  EXPECT_EQ(alerts["DiskSpaceCritical"]["labels"]["severity"], "critical");

  // Cleared: the critical one is resolved and nothing fires. (A peer whose post came after
  // the critical and the clearing alike gets both resolved alerts in one post.)
  ASSERT_TRUE(consumer->deliver(Cleared("/srv/my \"data\"")).ok());
  for (HttpReceiver* peer : {&one, &two}) {
    ASSERT_TRUE(peer->WaitUntil([](const std::vector<HttpRequest>& r) {
      auto a = LastAlerts(r);
      // The count is needed because all_of is true for an empty map and would also accept a post
      // that lacks the critical alert. A post with the warning resolved and the critical still
      // firing fails the second half, so the wait goes on.
      return a.count("DiskSpaceCritical") &&
             std::all_of(a.begin(), a.end(), [](const auto& named) { return Resolved(named.second); });
    })) << peer->requests().back().body;
  }
}

TEST_F(AlertmanagerConsumerTest, ResendsActiveAlertsAndRetriesAFailingPeer) {
  HttpReceiver good, failing;
  failing.AnswerWith(503);
  // A re-send interval of one second lets several rounds happen within the wait.
  auto consumer = Make(Consumer({good.url(), failing.url()}, {}, 1));
  ASSERT_TRUE(consumer);
  ASSERT_TRUE(consumer->deliver(Indication("1", "C:\\")).ok());
  // Re-sent while active, whatever the other peer does.
  ASSERT_TRUE(good.WaitUntil([](const std::vector<HttpRequest>& r) { return r.size() >= 3; }));
  // A second post to the peer that answered 503 shows that it is tried again.
  ASSERT_TRUE(failing.WaitUntil([](const std::vector<HttpRequest>& r) { return r.size() >= 2; }));
  bool logged = false;
  // Read without waiting: this relies on the first failure having been logged by the time the
  // second post arrived.
  for (const auto& line : Log()) logged |= line.find("HTTP 503") != std::string::npos && line.find("trying again") != std::string::npos;
  EXPECT_TRUE(logged);
  // The peer comes back and gets the active alert.
  failing.AnswerWith(200);
  // Counted after the switch to 200, so the wait needs a post beyond those already received.
  const size_t before = failing.requests().size();
  ASSERT_TRUE(failing.WaitUntil([&](const std::vector<HttpRequest>& r) { return r.size() > before; }));
  EXPECT_TRUE(LastAlerts(failing.requests()).count("DiskSpaceCritical"));
}

TEST_F(AlertmanagerConsumerTest, DeliveringDoesNotWaitForAnUnreachablePeer) {
  // A port with no listener (the receiver is gone): delivery returns at once, the post fails
  // on the consumer's own thread and is logged.
  uint16_t closed = 0;
  {
    // Binding a receiver and letting it go yields a port number that was just free, without fixing
    // one in the test.
    HttpReceiver gone;
    closed = gone.port();
  }
  auto consumer = Make(Consumer({"http://127.0.0.1:" + std::to_string(closed)}));
  ASSERT_TRUE(consumer);
  // Odd rounds are critical and even ones warnings, each on its own disk (/d0, /d1 and so on), so
  // the alerts pile up instead of replacing one another.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(consumer->deliver(Indication(i % 2 ? "1" : "2", "/d" + std::to_string(i))).ok());
  {
    // The lock must end with this block: Log() below takes the same non-recursive mutex and would
    // deadlock.
    std::unique_lock lock(logMutex_);
    // The predicate also covers a line logged before the wait began, whose notification would
    // otherwise be missed. The 20 seconds are only an upper limit.
    ASSERT_TRUE(logged_.wait_for(lock, std::chrono::seconds(20), [&] { return !log_.empty(); }));
  }
  EXPECT_NE(Log()[0].find("cannot post alerts"), std::string::npos) << Log()[0];
}

TEST_F(AlertmanagerConsumerTest, AnEventThatIsNoDiskIndicationIsRefused) {
  HttpReceiver peer;
  auto consumer = Make(Consumer({peer.url()}));
  // The class is the right one but no property is set, so the refusal rests on the event's content
  // and must come back from deliver itself.
  Object other = Instance(u"QX_DiskThresholdIndication");
  EXPECT_FALSE(consumer->deliver(other).ok());
}

}  // namespace
}  // namespace wbem::consumers
