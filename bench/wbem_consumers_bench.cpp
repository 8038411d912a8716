// One indication at a time through each standard consumer, from the moment the service hands
// it over (as a binding's delivery does) to the moment the consumer is done with it: the log
// file line written, the command exited, the system log entry sent, the mail accepted by a
// loopback SMTP sink. BM_PrintIndication is the floor: what `wmihost run` does with each
// indication (the text line, here to /dev/null). Reported: items/s (events per second, one
// in flight) and the p50/p99 added latency per event in microseconds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <objbase.h>
#include <utf.h>

#include "host/indication_printer.h"
#include "host/line_output.h"
#include "testing/machine_root.h"
#include "wbem/consumers/consumer_set.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/path/object_path.h"
#include "wbem/repository/repository.h"
#include "wbem/service/class_object.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::u16string_view kNs = u"root\\subscription";

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The loopback mail sink of the consumer tests; port 0 when it could not start.
struct SmtpSink {
  // Stays -1 when the pipe or the fork fails. The destructor tests for a positive value because
  // kill with -1 would signal every process this user may signal.
  pid_t pid = -1;
  int port = 0;
  // Starts the Python sink with its standard output on a pipe and blocks until it has written one
  // line, which is the port it listens on. Reading that line also means the sink is up before a
  // mail is sent.
  explicit SmtpSink(const std::string& mailbox) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", (std::string(QX_SOURCE_DIR) + "/host/tests/testdata/smtp_sink.py").c_str(),
            mailbox.c_str(), nullptr);
      // Reached when python3 could not be executed. _exit ends the child without running the
      // parent's exit handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    // The parent has to drop its own write end. Otherwise the read below would not see the end of
    // the pipe when the child dies without printing a port, and would wait for ever.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line means the child ended early or was not forked, and leaves port 0, on which
    // BM_SmtpConsumer skips itself. Any other line has to start with a number, since stoi throws
    // on anything else.
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~SmtpSink() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Collects the exit status, so that no zombie process stays behind.
      waitpid(pid, nullptr, 0);
    }
  }
};

// A repository in a directory of its own, prepared in three steps that build on each other: the
// subscription namespace, the deployed consumer classes, then the event class the benchmarks
// raise.
class Machine {
 public:
  Machine() {
    auto repo = wbem::Repository::Open(root_.path() + "/wbem");
    if (!repo.ok()) return;
    repo_ = *repo;
    // The backslashes are escaped twice, once for C++ and once for MOF. Eight in the source are
    // four in the MOF text and two in the namespace path, which ends up as \\.\root.
    Compile("#pragma namespace(\"\\\\\\\\.\\\\root\")\ninstance of __Namespace { Name = \"subscription\"; };\n");
    Compile(ReadFile(std::string(QX_SOURCE_DIR) + "/host/deploy/50-consumers.mof"));
    Compile("#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
            "class QX_DiskThresholdIndication : __ExtrinsicEvent { string EventID; string Description;"
            " string ObservedValue; string ThresholdValue; string SystemName; };\n");
  }
  // Also returns false when the repository did not open. Deliver therefore stops at its first
  // Compile call, before Get or Indication would use the null repo_.
  bool Compile(const std::string& mof) {
    return repo_ && wbem::CompileMofText(platform::ToUtf16(mof), "bench.mof", *repo_).ok();
  }
  // The relative path has to be well formed, as the parse result is used without a test. An
  // instance that cannot be read comes back as a null pointer.
  wbem::ObjectPtr Get(const std::string& relpath) {
    auto path = wbem::ObjectPath::parse(platform::ToUtf16(relpath));
    auto got = repo_->get_instance(kNs, *path);
    return got.ok() ? *got : nullptr;
  }
  // Sets every property that the consumer templates below refer to with %Name%, so each of their
  // placeholders has a value to take.
  wbem::ObjectPtr Indication() {
    auto cls = repo_->get_class(kNs, u"QX_DiskThresholdIndication");
    auto o = std::make_shared<wbem::Object>(wbem::Object::MakeInstance(*cls));
    (void)o->put(u"EventID", wbem::Value::String(u"1"));
    (void)o->put(u"Description", wbem::Value::String(u"The used space on disk /srv/data has risen above its critical threshold."));
    (void)o->put(u"ObservedValue", wbem::Value::String(u"91"));
    (void)o->put(u"ThresholdValue", wbem::Value::String(u"90"));
    (void)o->put(u"SystemName", wbem::Value::String(u"bench"));
    return o;
  }
  const std::string& root() const { return root_.path(); }

 private:
  // Declared before repo_ so that it is destroyed after it: the directory must outlive the
  // Machine's hold on the repository inside it.
  qxtesting::ScopedMachineRoot root_;
  std::shared_ptr<wbem::Repository> repo_;
};

// Sorts the caller's samples in place, so their order in time is lost afterwards.
void Report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Integer arithmetic picks the sample: of 1,000 samples p99 is the one at index 990, and of 10
    // it is index 9, the slowest. With few iterations p99 is therefore simply the maximum.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// Hands each event to the consumer and waits until it is done with it.
void Deliver(benchmark::State& state, const std::string& mof, const std::string& relpath) {
  // Made before the consumer set, and so destroyed after it: the set goes first and the repository
  // and its directory follow.
  Machine machine;
  if (!machine.Compile(mof)) return state.SkipWithError("the consumer did not compile");
  wbem::consumers::ConsumerSet set([](const std::string&) {});
  auto consumer = set.attach(kNs, machine.Get(relpath));
  if (!consumer.ok()) return state.SkipWithError(consumer.error().message.c_str());
  // Built once before the loop, so making the event is not part of the measured time.
  std::vector<wbem::ObjectPtr> batch{machine.Indication()};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The consumer gets a vector of its own each time. This copies the pointer in it and not the
    // event, so it adds little to the time.
    auto copy = batch;
    (*consumer)(copy);
    // Without the flush the clock would stop at the hand-over, before the consumer had finished
    // with the event.
    set.flush();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // A delivery that fails does not show in the loop and may be quicker than a real one. The states
  // are read afterwards so that such a run is reported as an error and not as a good latency.
  for (const auto& s : set.states())
    if (s.failed) state.SkipWithError(("failed: " + s.lastError).c_str());
  Report(state, micros);
}

std::string Header() { return "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"; }

void BM_PrintIndication(benchmark::State& state) {
  Machine machine;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  FILE* out = std::fopen("/dev/null", "w");
  {
    // The inner block makes the printer, the indication and the line output go out of scope before
    // the stream is closed and COM is uninitialised.
    auto lines = std::make_shared<host::LineOutput>(out);
    com_ptr<IWbemObjectSink> printer = host::MakeIndicationPrinter(lines, host::OutputFormat::Text, nullptr);
    com_ptr<IWbemClassObject> indication;
    wbem::MakeClassObject(machine.Indication(), indication.put());
    std::vector<double> micros;
    for (auto _ : state) {
      const auto start = Clock::now();
      // Indicate takes an array of pointers, so the address of this one variable serves as an
      // array of length 1. The reference stays with indication, which is why the same object can
      // be sent in every iteration.
      IWbemClassObject* raw = indication.get();
      printer->Indicate(1, &raw);
      // Pushes the line through to /dev/null inside the timed span. Otherwise the cost of the
      // write would fall on whichever iteration happened to fill the stdio buffer.
      std::fflush(out);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Report(state, micros);
  }
  std::fclose(out);
  CoUninitialize();
}
BENCHMARK(BM_PrintIndication)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogFileConsumer(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from writing to one file.
  const std::string log = "/tmp/wmihost-bench-" + std::to_string(getpid()) + ".log";
  Deliver(state,
          Header() + "instance of LogFileEventConsumer { Name = \"L\"; Filename = \"" + log +
              "\"; MaximumFileSize = 0; Text = \"%EventID% %ObservedValue%/%ThresholdValue% %Description%\"; };\n",
          "LogFileEventConsumer.Name=\"L\"");
  // Deliver has returned by now, so the consumer set that wrote the file is already destroyed.
  unlink(log.c_str());
}
BENCHMARK(BM_LogFileConsumer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CommandLineConsumer(benchmark::State& state) {
  // The command does nothing, so the figure is the cost of expanding the template, starting a
  // process and waiting for it. The description contains spaces and therefore stands in quotes,
  // which makes it one argument.
  Deliver(state,
          Header() + "instance of CommandLineEventConsumer { Name = \"K\";"
                     " CommandLineTemplate = \"/bin/true \\\"%Description%\\\" %ObservedValue%\"; };\n",
          "CommandLineEventConsumer.Name=\"K\"");
}
// Real time matters here because the work is done in another process, which the CPU time of the
// benchmark thread would leave out.
BENCHMARK(BM_CommandLineConsumer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SystemLogConsumer(benchmark::State& state) {
  Deliver(state,
          Header() + "instance of NTEventLogEventConsumer { Name = \"J\"; SourceName = \"wmihost-bench\"; EventType = 2;"
                     " InsertionStringTemplates = {\"%Description%\", \"%ObservedValue%\"}; };\n",
          "NTEventLogEventConsumer.Name=\"J\"");
}
BENCHMARK(BM_SystemLogConsumer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SmtpConsumer(benchmark::State& state) {
  const std::string mailbox = "/tmp/wmihost-bench-" + std::to_string(getpid()) + ".mbox";
  // Started before Deliver because the port it reports is written into the consumer's SMTPServer
  // property.
  SmtpSink sink(mailbox);
  if (!sink.port) return state.SkipWithError("no loopback SMTP sink (python3-aiosmtpd)");
  Deliver(state,
          Header() + "instance of SMTPEventConsumer { Name = \"M\"; SMTPServer = \"127.0.0.1:" + std::to_string(sink.port) +
              "\"; FromLine = \"a@example.org\"; ToLine = \"b@example.org\"; Subject = \"%ObservedValue%\";"
              " Message = \"%Description%\"; };\n",
          "SMTPEventConsumer.Name=\"M\"");
  unlink(mailbox.c_str());
}
BENCHMARK(BM_SmtpConsumer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
