// wmihost with the real Prometheus and Alertmanager from Debian, each on 127.0.0.1 with free
// ports and folders of its own: Prometheus scrapes a replay's metrics, a pair of clustered
// Alertmanagers follows a disk's alert from warning to critical to resolved and notifies a
// webhook the test runs, a fleet of 20 watchers reports to that pair, and a peer that
// restarts gets the active alerts back. Skipped where a server is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "testing/child_process.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"

namespace host::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using qxtesting::HttpGet;
using qxtesting::HttpReceiver;
using qxtesting::HttpRequest;

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kAlertmanager[] = "/usr/bin/prometheus-alertmanager";

uint16_t FreePort() { return qxtesting::FreeLoopbackPort(); }

// Polls `done` until it holds; a server's API is read this way, within a bound against a hang.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string Mkdir(const std::string& path) {
  mkdir(path.c_str(), 0700);
  return path;
}

// A Debian server as a child of the test, its output in `dir`/log; stopped at the end.
class Server {
 public:
  Server(const std::string& program, const std::vector<std::string>& args, const std::string& dir) : log_(dir + "/log") {
    std::string command = "exec " + program;
    for (const auto& a : args) command += " '" + a + "'";
    command += " >'" + log_ + "' 2>&1";
    pid_ = qxtesting::SpawnChild("/bin/sh", {"-c", command});
  }
  ~Server() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    qxtesting::WaitExit(pid_);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

Json GetJson(const std::string& url) {
  auto answer = HttpGet(url);
  if (answer.status != 200) return Json();
  return Json::parse(answer.body, nullptr, false);
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') out += static_cast<char>(c);
    else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A Prometheus scraping `targets` every second.
class Prometheus {
 public:
  Prometheus(const std::string& dir, const std::vector<std::string>& targets) : port_(FreePort()) {
    std::string list;
    for (const auto& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                              "scrape_configs:\n  - job_name: wmihost\n    static_configs:\n"
                                              "      - targets: [" << list << "]\n";
    server_ = std::make_unique<Server>(
        kPrometheus,
        std::vector<std::string>{"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + Mkdir(dir + "/tsdb"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        dir);
  }
  // The samples of an instant query, by the value of `label`.
  std::map<std::string, double> Query(const std::string& promql, const std::string& label) const {
    std::map<std::string, double> out;
    Json j = GetJson("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + UrlEncode(promql));
    if (!j.is_object() || j["status"] != "success") return out;
    for (const Json& r : j["data"]["result"]) out[r["metric"].value(label, "")] = std::stod(r["value"][1].get<std::string>());
    return out;
  }
  std::string Log() const { return server_->Log(); }

 private:
  uint16_t port_;
  std::unique_ptr<Server> server_;
};

// One Alertmanager of a cluster on loopback, notifying `webhook`.
class Alertmanager {
 public:
  Alertmanager(const std::string& dir, const std::string& webhook, uint16_t clusterPort, std::vector<uint16_t> peers)
      : dir_(Mkdir(dir)), port_(FreePort()), clusterPort_(clusterPort), peers_(std::move(peers)) {
    std::ofstream(dir_ + "/alertmanager.yml")
        << "route:\n  receiver: hook\n  group_by: [alertname, disk, host]\n  group_wait: 200ms\n"
           "  group_interval: 1s\n  repeat_interval: 1h\n"
           "receivers:\n  - name: hook\n    webhook_configs:\n      - url: '" << webhook << "'\n        send_resolved: true\n";
    Start();
  }
  void Start() {
    std::vector<std::string> args = {"--config.file=" + dir_ + "/alertmanager.yml", "--storage.path=" + Mkdir(dir_ + "/data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--cluster.listen-address=127.0.0.1:" + std::to_string(clusterPort_),
                                     "--cluster.advertise-address=127.0.0.1:" + std::to_string(clusterPort_),
                                     "--cluster.gossip-interval=50ms", "--cluster.pushpull-interval=2s",
                                     "--cluster.peer-timeout=3s", "--cluster.settle-timeout=2s",
                                     "--cluster.probe-interval=200ms", "--cluster.reconnect-interval=1s"};
    for (uint16_t p : peers_) args.push_back("--cluster.peer=127.0.0.1:" + std::to_string(p));
    server_ = std::make_unique<Server>(kAlertmanager, args, dir_);
  }
  void Stop() { server_.reset(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Ready() const { return HttpGet(url() + "/-/ready").status == 200; }
  // Members of the cluster this peer sees (itself included).
  size_t ClusterPeers() const {
    Json j = GetJson(url() + "/api/v2/status");
    return j.is_object() && j["cluster"]["peers"].is_array() ? j["cluster"]["peers"].size() : 0;
  }
  // Active alerts (not resolved), as "alertname severity host disk".
  std::multiset<std::string> Active() const {
    std::multiset<std::string> out;
    Json j = GetJson(url() + "/api/v2/alerts");
    if (!j.is_array()) return {"(no answer)"};
    for (const Json& a : j) {
      const Json& l = a["labels"];
      out.insert(l.value("alertname", "") + " " + l.value("severity", "") + " " + l.value("host", "") + " " +
                 l.value("disk", ""));
    }
    return out;
  }
  std::string Log() const { return server_ ? server_->Log() : std::string(); }

 private:
  std::string dir_;
  uint16_t port_, clusterPort_;
  std::vector<uint16_t> peers_;
  std::unique_ptr<Server> server_;
};

// Notifications the webhook got, as "status alertname host disk" per alert in them.
std::multiset<std::string> Notifications(const std::vector<HttpRequest>& requests) {
  std::multiset<std::string> out;
  for (const auto& r : requests) {
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object()) continue;
    for (const Json& a : j["alerts"]) {
      const Json& l = a["labels"];
      out.insert(a.value("status", "") + " " + l.value("alertname", "") + " " + l.value("host", "") + " " +
                 l.value("disk", ""));
    }
  }
  return out;
}

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kPrometheus, kPromtool, kAlertmanager})
      if (access(program, X_OK) != 0)
        GTEST_SKIP() << program << " is not installed (Debian packages prometheus, prometheus-alertmanager)";
  }
  std::string Dir(const std::string& name) { return Mkdir(root_.path() + "/" + name); }
  std::string File(const std::string& name, const std::string& text) { return WriteTextFile(root_.path(), name, text); }

  // A machine root of its own with an Alertmanager consumer bound to both alert classes.
  std::string Watcher(const std::string& name, const std::vector<std::string>& urls, const std::string& hostLabel) {
    const std::string root = Dir(name);
    chmod(root.c_str(), 0700);
    std::string list;
    for (const auto& u : urls) list += (list.empty() ? "\"" : ", \"") + u + "\"";
    const std::string mof =
        "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
        "instance of __EventFilter as $A { Name = \"Alerts\"; QueryLanguage = \"WQL\";"
        " Query = \"SELECT * FROM QX_DiskThresholdIndication\"; EventNamespace = \"root\\\\QXQ\"; };\n"
        "instance of __EventFilter as $C { Name = \"Cleared\"; QueryLanguage = \"WQL\";"
        " Query = \"SELECT * FROM QX_DiskThresholdClearedIndication\"; EventNamespace = \"root\\\\QXQ\"; };\n"
        "instance of QX_AlertmanagerEventConsumer as $M { Name = \"Alertmanager\"; Url = {" + list + "};"
        " Labels = {\"host=" + hostLabel + "\"}; ResendInterval = 1; };\n"
        "instance of __FilterToConsumerBinding { Filter = $A; Consumer = $M; };\n"
        "instance of __FilterToConsumerBinding { Filter = $C; Consumer = $M; };\n";
    const std::string file = WriteTextFile(root, "alertmanager.mof", mof);
    Finished c = RunWmihost({"mofcomp", file}, root);
    EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
    return root;
  }

  qxtesting::ScopedMachineRoot root_;
};

TEST_F(ServersTest, PrometheusScrapesTheStateAndUsedPercentOfEveryDisk) {
  // Warning, critical, recovered and untouched disks; one name with quotes, one with raw bytes.
  const std::string replay = File("disks.replay",
                                  "/ 50\n/srv/\"data\" 50\n/mnt/raw\xFF 50\n/recovers 50\n--\n"
                                  "/ 15\n/srv/\"data\" 5\n/mnt/raw\xFF 60\n/recovers 5\n--\n"
                                  "/ 15\n/srv/\"data\" 5\n/mnt/raw\xFF 60\n/recovers 40\n");
  const uint16_t port = FreePort();
  Running run({"run", "--readings", replay, "--listen", "127.0.0.1:" + std::to_string(port)}, root_.path());
  ASSERT_TRUE(run.WaitForErr("replayed 3 round(s)", 60000));

  // The exposition as served passes promtool's lint.
  auto scrape = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  const std::string file = File("scrape.prom", scrape.body);
  EXPECT_EQ(system((std::string(kPromtool) + " check metrics < '" + file + "' >/dev/null 2>&1").c_str()), 0) << scrape.body;

  Prometheus prometheus(Dir("prometheus"), {"127.0.0.1:" + std::to_string(port)});
  const std::map<std::string, double> states = {
      {"/", 1}, {"/srv/\"data\"", 2}, {"/mnt/raw\\xFF", 0}, {"/recovers", 0}};
  std::map<std::string, double> got;
  ASSERT_TRUE(Eventually([&] { return (got = prometheus.Query("wmihost_disk_state", "disk")) == states; }))
      << "last answer had " << got.size() << " series\n" << prometheus.Log();
  EXPECT_EQ(prometheus.Query("wmihost_disk_used_percent", "disk"),
            (std::map<std::string, double>{{"/", 85}, {"/srv/\"data\"", 95}, {"/mnt/raw\\xFF", 40}, {"/recovers", 60}}));
  EXPECT_EQ(prometheus.Query("wmihost_indications_total{severity=\"cleared\"}", "disk")["/recovers"], 1);
  EXPECT_EQ(prometheus.Query("wmihost_disk_threshold_percent{level=\"critical\"}", "disk")["/"], 90);
  EXPECT_EQ(prometheus.Query("up", "job")["wmihost"], 1);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

std::set<std::string> DistinctNotifications(const std::vector<HttpRequest>& requests) {
  const auto all = Notifications(requests);
  return {all.begin(), all.end()};
}

// Two clustered Alertmanagers and the webhook they notify.
class AlertmanagerPair {
 public:
  AlertmanagerPair(const std::string& dir, const std::string& webhook) {
    const uint16_t c1 = FreePort(), c2 = FreePort();
    one = std::make_unique<Alertmanager>(dir + "/am1", webhook, c1, std::vector<uint16_t>{c2});
    two = std::make_unique<Alertmanager>(dir + "/am2", webhook, c2, std::vector<uint16_t>{c1});
  }
  // Both serve and have joined each other: a notification is only deduplicated between peers
  // that gossip.
  bool Ready() const {
    return Eventually([&] { return one->Ready() && two->Ready() && one->ClusterPeers() == 2 && two->ClusterPeers() == 2; });
  }
  std::vector<std::string> urls() const { return {one->url(), two->url()}; }
  std::unique_ptr<Alertmanager> one, two;
};

TEST_F(ServersTest, AClusterFollowsAnAlertFromWarningToCriticalToResolved) {
  HttpReceiver webhook;
  AlertmanagerPair am(Dir("am"), webhook.url());
  ASSERT_TRUE(am.Ready()) << am.one->Log() << am.two->Log();
  const std::string root = Watcher("watcher", am.urls(), "web-01");
  // Rounds 3 s apart: each state is seen at both peers before the next comes.
  const std::string replay = WriteTextFile(root, "disk.replay", "/srv 50\n--\n/srv 15\n--\n/srv 5\n--\n/srv 50\n");
  Running run({"run", "--readings", replay, "--pace", "3"}, root);
  auto both = [&](const std::multiset<std::string>& want) {
    return Eventually([&] { return am.one->Active() == want && am.two->Active() == want; }, std::chrono::seconds(20));
  };
  EXPECT_TRUE(both({"DiskSpaceWarning warning web-01 /srv"})) << am.one->Log();
  EXPECT_TRUE(both({"DiskSpaceCritical critical web-01 /srv"}));
  EXPECT_TRUE(both({}));
  ASSERT_TRUE(run.WaitForErr("replayed 4 round(s)", 30000));
  // Each change was notified, and nothing else was. How often is the cluster's own business:
  // its peers deduplicate by gossip, at least once, and under load both may notify before
  // their gossip meets. What the watcher owes them is the same alert with the same labels at
  // both peers, which the waits above check.
  const std::set<std::string> expected = {"firing DiskSpaceWarning web-01 /srv", "resolved DiskSpaceWarning web-01 /srv",
                                          "firing DiskSpaceCritical web-01 /srv",
                                          "resolved DiskSpaceCritical web-01 /srv"};
  EXPECT_TRUE(webhook.WaitUntil([&](const std::vector<HttpRequest>& r) { return DistinctNotifications(r) == expected; }))
      << webhook.requests().size() << " notifications";
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
  EXPECT_EQ(DistinctNotifications(webhook.requests()), expected);
}

TEST_F(ServersTest, AFleetOfTwentyWatchersLosesNoAlertAndLeavesNoneFiring) {
  HttpReceiver webhook;
  AlertmanagerPair am(Dir("am"), webhook.url());
  ASSERT_TRUE(am.Ready());
  constexpr int kWatchers = 20;
  std::vector<std::unique_ptr<Running>> fleet;
  std::vector<std::string> targets;
  std::multiset<std::string> firing;
  for (int i = 0; i < kWatchers; ++i) {
    const std::string host = "web-" + std::to_string(i);
    const std::string root = Watcher(host, am.urls(), host);
    // Every third host goes critical, the others warn; all hold there until the test says.
    const std::string level = i % 3 == 0 ? "5" : "15";
    const std::string replay = WriteTextFile(root, "disk.replay", "/data 50\n--\n/data " + level + "\n");
    const uint16_t port = FreePort();
    targets.push_back("127.0.0.1:" + std::to_string(port));
    fleet.push_back(std::make_unique<Running>(
        std::vector<std::string>{"run", "--readings", replay, "--listen", targets.back()}, root));
    firing.insert(i % 3 == 0 ? "DiskSpaceCritical critical " + host + " /data" : "DiskSpaceWarning warning " + host + " /data");
  }
  for (auto& w : fleet) ASSERT_TRUE(w->WaitForErr("replayed 2 round(s)", 60000));
  Prometheus prometheus(Dir("prometheus"), targets);
  EXPECT_TRUE(Eventually([&] { return am.one->Active() == firing && am.two->Active() == firing; }))
      << am.one->Active().size() << " active";
  EXPECT_TRUE(Eventually([&] { return prometheus.Query("count(wmihost_disk_state >= 1)", "")[""] == kWatchers; }));

  // Recovery: each watcher stops (its alerts stay active at the peers until their endsAt) and
  // a new run on the same machine root replays the disk back to normal. It raises the same
  // alert again, which is no new notification, and then clears it.
  for (auto& w : fleet) {
    w->Signal(SIGTERM);
    EXPECT_EQ(w->Wait().exitCode, 0);
  }
  fleet.clear();
  for (int i = 0; i < kWatchers; ++i) {
    const std::string host = "web-" + std::to_string(i);
    const std::string root = root_.path() + "/" + host;
    const std::string level = i % 3 == 0 ? "5" : "15";
    const std::string replay = WriteTextFile(root, "recover.replay", "/data " + level + "\n--\n/data 50\n");
    fleet.push_back(std::make_unique<Running>(std::vector<std::string>{"run", "--readings", replay, "--pace", "1"}, root));
  }
  for (auto& w : fleet) ASSERT_TRUE(w->WaitForErr("replayed 2 round(s)", 60000));
  EXPECT_TRUE(Eventually([&] { return am.one->Active().empty() && am.two->Active().empty(); }))
      << am.one->Active().size() << " still firing";
  // Every alert was notified firing and resolved, and nothing else was.
  std::set<std::string> expected;
  for (const std::string& a : firing) {
    const size_t space = a.find(' ');
    const std::string rest = a.substr(a.find(' ', space + 1) + 1);
    expected.insert("firing " + a.substr(0, space) + " " + rest);
    expected.insert("resolved " + a.substr(0, space) + " " + rest);
  }
  EXPECT_TRUE(webhook.WaitUntil([&](const std::vector<HttpRequest>& r) { return DistinctNotifications(r) == expected; }))
      << DistinctNotifications(webhook.requests()).size() << " distinct alert notifications of " << expected.size();
  for (auto& w : fleet) {
    w->Signal(SIGTERM);
    EXPECT_EQ(w->Wait().exitCode, 0);
  }
}

TEST_F(ServersTest, APeerThatRestartsGetsTheActiveAlertsAgainAtTheNextResend) {
  HttpReceiver webhook;
  AlertmanagerPair am(Dir("am"), webhook.url());
  ASSERT_TRUE(am.Ready());
  const std::string root = Watcher("watcher", am.urls(), "db-01");
  const std::string replay = WriteTextFile(root, "disk.replay", "/db 50\n--\n/db 15\n");
  Running run({"run", "--readings", replay}, root);
  const std::multiset<std::string> warning = {"DiskSpaceWarning warning db-01 /db"};
  ASSERT_TRUE(Eventually([&] { return am.one->Active() == warning && am.two->Active() == warning; }));

  am.two->Stop();
  // The other peer keeps getting the re-sends, and notifies once.
  EXPECT_TRUE(run.WaitForErr("cannot post alerts", 20000));
  EXPECT_EQ(am.one->Active(), warning);
  // Its data folder is removed, so only a re-send can give it the alert back.
  ASSERT_EQ(system(("rm -rf '" + root_.path() + "/am/am2/data'").c_str()), 0);
  am.two->Start();
  ASSERT_TRUE(Eventually([&] { return am.two->Ready(); }));
  EXPECT_TRUE(Eventually([&] { return am.two->Active() == warning; }, std::chrono::seconds(20)));
  EXPECT_TRUE(run.WaitForErr("reached again", 20000));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
}

}  // namespace
}  // namespace host::testing
