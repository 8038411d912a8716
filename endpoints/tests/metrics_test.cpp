// The metrics exposition, the address of its endpoint, the endpoint itself and the textfile:
// label values that stay valid whatever a disk's name holds, the exposition accepted by
// promtool, and a textfile that is never seen half-written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "endpoints/metrics.h"
#include "endpoints/metrics_server.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"

namespace endpoints {
namespace {

// Binary, so the bytes are compared as they are. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two steps show in the results: a byte that is not valid UTF-8 becomes the text \xNN, and
// backslashes are doubled. Byte FF therefore ends as two backslashes and "xFF". Valid sequences of
// two, three and four bytes pass unchanged, while overlong forms, surrogates and cut-off sequences
// are escaped byte by byte.
TEST(LabelValue, IsEscapedAndValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"C:\\", "C:\\\\"},
      {"/srv/\"quoted\"", "/srv/\\\"quoted\\\""},
      {"/line\nbreak", "/line\\nbreak"},
      {"/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"/raw\xFF\xFE", "/raw\\\\xFF\\\\xFE"},
      {"/overlong\xC0\xAF", "/overlong\\\\xC0\\\\xAF"},
      {"/surrogate\xED\xA0\x80", "/surrogate\\\\xED\\\\xA0\\\\x80"},
      {"/cut\xE2\x82", "/cut\\\\xE2\\\\x82"},
      // The host's own escape of a raw byte stays text, its backslash escaped.
      {"/mnt/nonutf8_\\xFF", "/mnt/nonutf8_\\\\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

// One disk with all its figures and one with few, whose name holds a quote, a backslash, a newline
// and an invalid byte. The states are set by hand here, not derived from the percentages.
MetricsSnapshot Sample() {
  MetricsSnapshot s;
  s.version = "0.1.0";
  DiskFigures root;
  root.disk = "/";
  root.device = "8:1";
  root.fstype = "ext4";
  // 100 GiB, which the exposition must print in full as 107374182400.
  root.sizeBytes = 100ull << 30;
  root.freeBytes = 20ull << 30;
  root.usedPercent = 80;
  root.warningPercent = 80;
  root.criticalPercent = 90;
  root.state = DiskState::Warning;
  root.lastReadingSeconds = 1798263000.5;
  // No entry for "critical": the exposition must still give that severity, with the value 0.
  root.indications = {{"warning", 2}, {"cleared", 1}};
  // Device, file system, size and time of the last reading stay at their defaults, to show what is
  // printed when they are not known.
  DiskFigures odd;
  odd.disk = "/mnt/\"odd\"\\\n\xFF";
  odd.usedPercent = 95;
  odd.warningPercent = 70;
  odd.criticalPercent = 90;
  odd.state = DiskState::Critical;
  s.disks = {root, odd};
  return s;
}

TEST(Exposition, HasEveryFamilyWithTheDiskLabels) {
  const std::string text = RenderMetrics(Sample());
  // Each text is looked for on its own, so the order of families is not checked. The first one is
  // the exception: it runs on into the next family's HELP line, which proves that the size family
  // has a single sample. The two state samples show Warning as 1 and Critical as 2.
  const char* expected[] = {
      "# TYPE wmihost_disk_size_bytes gauge\n"
      "wmihost_disk_size_bytes{disk=\"/\",device=\"8:1\",fstype=\"ext4\"} 107374182400\n"
      "# HELP wmihost_disk_free_bytes",
      "wmihost_disk_used_percent{disk=\"/\",device=\"8:1\",fstype=\"ext4\"} 80\n",
      "wmihost_disk_threshold_percent{disk=\"/\",device=\"8:1\",fstype=\"ext4\",level=\"warning\"} 80\n",
      "wmihost_disk_threshold_percent{disk=\"/\",device=\"8:1\",fstype=\"ext4\",level=\"critical\"} 90\n",
      "wmihost_disk_state{disk=\"/\",device=\"8:1\",fstype=\"ext4\"} 1\n",
      "wmihost_disk_state{disk=\"/mnt/\\\"odd\\\"\\\\\\n\\\\xFF\",device=\"\",fstype=\"\"} 2\n",
      "# TYPE wmihost_indications_total counter\n",
      "wmihost_indications_total{disk=\"/\",device=\"8:1\",fstype=\"ext4\",severity=\"warning\"} 2\n",
      "wmihost_indications_total{disk=\"/\",device=\"8:1\",fstype=\"ext4\",severity=\"critical\"} 0\n",
      "wmihost_indications_total{disk=\"/\",device=\"8:1\",fstype=\"ext4\",severity=\"cleared\"} 1\n",
      "wmihost_last_reading_timestamp_seconds{disk=\"/\",device=\"8:1\",fstype=\"ext4\"} 1798263000.5\n",
      "wmihost_build_info{version=\"0.1.0\"} 1\n",
  };
  for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << e << "\nin:\n" << text;
  // A disk whose size is not known has no size sample, not a made-up one.
  EXPECT_EQ(text.find("wmihost_disk_size_bytes{disk=\"/mnt/"), std::string::npos);
}

TEST(Exposition, IsAcceptedByPromtool) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  qxtesting::ScopedMachineRoot root;
  const std::string file = root.path() + "/metrics.prom";
  ASSERT_TRUE(WriteFileAtomically(file, RenderMetrics(Sample()), kTextfileMode).ok());
  // The file comes in on standard input, and standard error joins the output so that a failure
  // shows the tool's own complaint.
  const std::string command = std::string(promtool) + " check metrics < '" + file + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  // pclose gives a wait status, not an exit code, so it has to be taken apart before it is
  // compared with 0.
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST(ListenAddress, ParsesWhatAnOperatorWrites) {
  const struct {
    std::string in;
    std::string text;  // empty: refused
    bool loopback;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:9756", true},
      {"127.0.0.1:9100", "127.0.0.1:9100", true},
      {"localhost:0", "127.0.0.1:0", true},
      {"[::1]:9756", "[::1]:9756", true},
      {"::1", "[::1]:9756", true},
      {"0.0.0.0:9756", "0.0.0.0:9756", false},
      {"192.0.2.7", "192.0.2.7:9756", false},
      {"127.0.0.1:65536", "", false},
      {"127.0.0.1:", "", false},
      {"127.0.0.1:80x", "", false},
      {"[::1", "", false},
      {"[::1]9756", "", false},
      {"metrics.example.org:9756", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(parsed.ok()) << c.in;
      if (!parsed.ok()) {
        // The refusal quotes the input exactly as written, even when it is empty.
        EXPECT_NE(parsed.error().message.find("--listen '" + c.in + "'"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().message;
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_EQ(parsed->loopback, c.loopback) << c.in;
  }
}

TEST(MetricsEndpoint, ServesMetricsAndHealthOnly) {
  // Port 0 lets the system choose a free port, so tests do not collide; port() then tells which
  // one it was.
  auto where = ParseListenAddress("127.0.0.1:0");
  ASSERT_TRUE(where.ok());
  int scrapes = 0;
  // The counter in the body shows whether the text is rendered afresh for each scrape or kept from
  // an earlier one.
  auto server = MetricsServer::Start(*where, [&] { return "scrape " + std::to_string(++scrapes) + "\n"; });
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto metrics = qxtesting::HttpGet(base + "/metrics");
  EXPECT_EQ(metrics.status, 200) << metrics.error;
  EXPECT_EQ(metrics.body, "scrape 1\n");
  EXPECT_EQ(qxtesting::HttpGet(base + "/metrics").body, "scrape 2\n");
  auto health = qxtesting::HttpGet(base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(qxtesting::HttpGet(base + "/other").status, 404);
  EXPECT_EQ(qxtesting::HttpPost(base + "/metrics", "x").status, 405);
  // Still 2: the health check, the unknown path and the refused POST did not render anything.
  EXPECT_EQ(scrapes, 2);

  // The same address again: refused with the address and the reason.
  auto taken = ParseListenAddress("127.0.0.1:" + std::to_string((*server)->port()));
  ASSERT_TRUE(taken.ok());
  // The port is still held by the first server, so the failure must come from Start itself and not
  // from a later request.
  auto second = MetricsServer::Start(*taken, [] { return std::string(); });
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("cannot listen on " + taken->text + ": Address already in use"),
            std::string::npos)
      << second.error().message;
}

TEST(Textfile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  qxtesting::ScopedMachineRoot root;
  const std::string dir = root.path() + "/textfile";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/wmihost.prom";
  ASSERT_TRUE(WriteFileAtomically(file, "first\n", kTextfileMode).ok());
  // The second write meets an existing file, so it tests replacing and not just creating.
  ASSERT_TRUE(WriteFileAtomically(file, "second\n", kTextfileMode).ok());
  EXPECT_EQ(ReadFile(file), "second\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mode asked for must be on the final file, whatever mode a temporary one had.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Each name other than "." and ".." adds 1, so a temporary file left behind would make the count
  // 2.
  int entries = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  EXPECT_EQ(entries, 1);

  // The parent folder does not exist. The error must name the path the caller gave.
  auto missing = WriteFileAtomically(dir + "/no/such/folder.prom", "x", kTextfileMode);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find(dir + "/no/such/folder.prom"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace endpoints
