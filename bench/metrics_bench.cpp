// The metrics endpoint and the Alertmanager consumer under load. BM_RenderMetrics: the
// exposition of N disks; BM_ScrapeMetrics: a whole GET /metrics through libmicrohttpd on
// loopback (the goal: 1,000 disks under 5 ms, growing linearly). Reported: the time per
// scrape and its size in bytes. BM_AlertmanagerConsumer: 1,000 indications a second for a
// second through the consumer to a loopback receiver; reported: the process CPU the second
// cost, in percent of one core (the delivering loop itself is a sleep between events).
#include <time.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <utf.h>

#include "endpoints/metrics.h"
#include "endpoints/metrics_server.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"
#include "wbem/consumers/standard_consumer.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace {

// Builds synthetic load and measures what it costs to expose or deliver it. Disks fills a snapshot
// that one benchmark renders to text directly and another serves through a local server to a curl
// client, with the snapshot built before timing starts. The consumer benchmark compiles MOF into a
// scratch repository, makes a consumer and its events from the classes stored there, and runs the
// same paced loop with and without delivery. Subtracting the two CPU figures leaves the share that
// delivery adds.
endpoints::MetricsSnapshot Disks(int n) {
  endpoints::MetricsSnapshot s;
  s.version = "0.1.0";
  for (int i = 0; i < n; ++i) {
    endpoints::DiskFigures d;
    d.disk = "/srv/volume-" + std::to_string(i);
    d.device = "/dev/mapper/vg-lv" + std::to_string(i);
    d.fstype = "xfs";
    // 2^40 bytes in size with 2^38 free leaves three quarters used, which matches the 75 percent
    // below; adding i only makes each disk's figures differ.
    d.sizeBytes = (1ull << 40) + i;
    d.freeBytes = (1ull << 38) + i;
    d.usedPercent = 75;
    d.warningPercent = 80;
    d.criticalPercent = 90;
    d.lastReadingSeconds = 1798263000.25;
    d.indications = {{"warning", 3}, {"critical", 1}, {"cleared", 1}};
    s.disks.push_back(std::move(d));
  }
  return s;
}

void BM_RenderMetrics(benchmark::State& state) {
  const auto snapshot = Disks(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = endpoints::RenderMetrics(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetrics)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// curl may call this several times for one response, so it adds to the total. It must return the
// full s * n, because curl takes any other count as a write error and aborts the transfer.
size_t Discard(char*, size_t s, size_t n, void* total) {
  *static_cast<size_t*>(total) += s * n;
  return s * n;
}

void BM_ScrapeMetrics(benchmark::State& state) {
  const auto snapshot = Disks(static_cast<int>(state.range(0)));
  // Port 0 lets the system pick a free port; the URL below is built from the port actually bound.
  auto where = endpoints::ParseListenAddress("127.0.0.1:0");
  // The callback holds the snapshot by reference, so the snapshot must be declared before the
  // server and so outlive it.
  auto server = endpoints::MetricsServer::Start(*where, [&] { return endpoints::RenderMetrics(snapshot); });
  if (!server.ok()) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/metrics";
  // One handle serves all iterations, which lets curl reuse the connection if the server keeps it
  // open.
  CURL* curl = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  for (auto _ : state) {
    // Reset on each pass so that the counter reports one response, not the sum of all.
    bytes = 0;
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("scrape failed");
  }
  curl_easy_cleanup(curl);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeMetrics)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Counts the CPU time of all threads in the process, so work done off the calling thread is
// included while sleeping adds nothing.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 1,000 events in one second, paced; with `consumer` null the same loop without delivery.
double CpuPercentOfOneSecond(wbem::consumers::StandardConsumer* consumer, const std::vector<wbem::Object>& events) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ProcessCpuSeconds();
  for (size_t i = 0; i < 1000; ++i) {
    // Deadlines are counted from the start, not from the previous event: event 250 is due at 250
    // ms however long the earlier ones took, and a loop that is late catches up without sleeping.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    // The index wraps, so 200 events are each delivered five times; the list must not be empty
    // when there is a consumer.
    if (consumer) benchmark::DoNotOptimize(consumer->deliver(events[i % events.size()]).ok());
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(1));
  // 0.03 CPU seconds over the second gives 3 percent; several busy threads can push it above 100.
  return (ProcessCpuSeconds() - cpu) * 100.0;
}

void BM_AlertmanagerConsumer(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  auto repo = wbem::Repository::Open(root.path() + "/wbem");
  auto compile = [&](const std::string& mof) { wbem::CompileMofText(platform::ToUtf16(mof), "bench.mof", **repo); };
  // The namespace must exist before the class below is compiled into it. Escaping happens twice:
  // eight backslashes here are four in the MOF text and two in the path.
  compile("#pragma namespace(\"\\\\\\\\.\\\\root\")\ninstance of __Namespace { Name = \"subscription\"; };\n");
  compile(ReadFile(std::string(QX_SOURCE_DIR) + "/host/deploy/50-consumers.mof"));
  compile("#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
          "class QX_DiskThresholdIndication : __ExtrinsicEvent { string EventID; string Description;"
          " string SystemName; string Summary; };\n");
  constexpr std::u16string_view kNs = u"root\\subscription";
  qxtesting::HttpReceiver peer;
  wbem::Object instance = wbem::Object::MakeInstance(*(*repo)->get_class(kNs, u"QX_AlertmanagerEventConsumer"));
  (void)instance.put(u"Name", wbem::Value::String(u"bench"));
  (void)instance.put(u"Url", wbem::Value::List({wbem::Value::String(platform::ToUtf16(peer.url()))}));
  auto consumer = wbem::consumers::MakeStandardConsumer(instance, nullptr);
  // 100 disks, each alternating warning and critical: every event changes an alert.
  std::vector<wbem::Object> events;
  // Events come in pairs per disk: i = 6 is the warning for /d3 with EventID 2, i = 7 its critical
  // alert with EventID 1.
  for (int i = 0; i < 200; ++i) {
    wbem::Object e = wbem::Object::MakeInstance(*(*repo)->get_class(kNs, u"QX_DiskThresholdIndication"));
    const bool critical = i % 2;
    (void)e.put(u"EventID", wbem::Value::String(critical ? u"1" : u"2"));
    (void)e.put(u"Description", wbem::Value::String(platform::ToUtf16(
                                    "The used space on disk /d" + std::to_string(i / 2) +
                                    (critical ? " has risen above its critical threshold." : " is above its warning threshold."))));
    (void)e.put(u"SystemName", wbem::Value::String(u"bench-01"));
    events.push_back(std::move(e));
  }
  double with = 0, without = 0;
  for (auto _ : state) {
    // Both loops run in every iteration, so slow drift in the machine's load touches both figures
    // alike.
    without += CpuPercentOfOneSecond(nullptr, events);
    with += CpuPercentOfOneSecond(consumer->get(), events);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_percent_loop"] = without / n;
  state.counters["cpu_percent_with_consumer"] = with / n;
  state.counters["cpu_percent_added"] = (with - without) / n;
  state.counters["posts"] = static_cast<double>(peer.requests().size());
}
// An iteration lasts at least two seconds, so the count is fixed instead of left to the library.
BENCHMARK(BM_AlertmanagerConsumer)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
