// The standard consumers inside the service: the template expander, the per-consumer queue,
// the system log entry of an event, the owner-only writes, and consumers that do not wait for
// one another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <machine.h>
#include <utf.h>

#include "support/consumer_repository.h"
#include "testing/machine_root.h"
#include "wbem/consumers/consumer_set.h"
#include "wbem/consumers/delivery_queue.h"
#include "wbem/consumers/event_log_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/path/object_path.h"
#include "wbem/repository/repository.h"

namespace wbem::consumers {
namespace {

// Runs the standard consumers against a private repository and checks what they leave behind:
// expanded text, log files, recorded log entries and diagnostics. The fixture compiles consumer
// instances from MOF, reads them back as objects and builds the alert events that are fed to them.
// The queue tests instead use a bare DeliveryQueue and hold its deliveries at chosen points, so
// their outcome does not depend on timing. Two tests fork, because file rotation must hold across
// processes and write permission depends on the effective user. ReadFile gives an empty string for
// a file that cannot be opened, which the last test uses while it waits for a log to appear.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A repository with the deployment's consumer classes in root\subscription and an alert class.
class ConsumerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra classes are compiled next to the consumer classes, so templates can name their
    // properties and filters can select QX_Alert.
    repo_ = test_support::OpenConsumerRepository(
        root_.path() + "/wbem",
        "class QX_Target { [key] string Name; };\n"
        "class QX_Alert : __ExtrinsicEvent { string Text; uint16 Severity; string Tags[]; boolean Urgent;"
        " object Target; string Nothing; };\n");
    ASSERT_TRUE(repo_);
  }
  MofLoadResult Compile(const std::string& mof) { return test_support::CompileInto(*repo_, mof); }
  // Fills every property except Nothing, which stays null for the template cases. Target is an
  // embedded object whose Name is C:\, so a dotted path has something to step into.
  ObjectPtr Alert(const std::u16string& text, uint16_t severity) {
    auto cls = repo_->get_class(kNs, u"QX_Alert");
    auto target = std::make_shared<Object>(Object::MakeInstance(*repo_->get_class(kNs, u"QX_Target")));
    EXPECT_TRUE(target->put(u"Name", Value::String(u"C:\\")).ok());
    auto alert = std::make_shared<Object>(Object::MakeInstance(*cls));
    EXPECT_TRUE(alert->put(u"Text", Value::String(text)).ok());
    EXPECT_TRUE(alert->put(u"Severity", Value::Unsigned(severity)).ok());
    EXPECT_TRUE(alert->put(u"Tags", Value::List({Value::String(u"x"), Value::String(u"y")})).ok());
    EXPECT_TRUE(alert->put(u"Urgent", Value::Bool(true)).ok());
    EXPECT_TRUE(alert->put(u"Target", Value::Embedded(target)).ok());
    return alert;
  }
  // Reads the instance back from the repository, so consumers are built from what was stored and
  // not from the MOF text. A missing instance is reported as a failure and gives null.
  ObjectPtr Consumer(const std::string& relpath) {
    auto path = ObjectPath::parse(ToUtf16(relpath));
    EXPECT_TRUE(path.ok());
    auto got = repo_->get_instance(kNs, *path);
    EXPECT_TRUE(got.ok()) << relpath;
    return got.ok() ? *got : nullptr;
  }
  static std::u16string ToUtf16(const std::string& s) { return platform::ToUtf16(s); }

  static constexpr std::u16string_view kNs = u"root\\subscription";
  // Declared before the repository so that it is destroyed after it; the repository's directory
  // lies under this root.
  qxtesting::ScopedMachineRoot root_;
  std::shared_ptr<Repository> repo_;
};

struct Expansion {
  // Becomes part of the gtest test name, so it may hold only letters and digits.
  const char* name;
  const char16_t* text;
  const char16_t* expected;
};

// Needs the fixture as well as the parameter, because expansion reads a real event object.
class TemplateTest : public ConsumerFixture, public ::testing::WithParamInterface<Expansion> {};

TEST_P(TemplateTest, ExpandsPropertiesAsText) {
  auto t = StringTemplate::Parse(GetParam().text);
  ASSERT_TRUE(t.ok()) << t.error().message;
  // Both sides are compared as UTF-8 so that a failure prints readable text.
  EXPECT_EQ(ToUtf8(t->expand(*Alert(u"disk \"C:\\\" 95%", 6))), ToUtf8(GetParam().expected));
}

// A doubled percent sign gives one and does not open a name, so "%%Text%%" comes out as "%Text%"
// with nothing looked up. A path that leads nowhere gives empty text, not an error: an unknown
// name, a null value, or a step into a string as in Text.Deeper.
INSTANTIATE_TEST_SUITE_P(
    Consumers, TemplateTest,
    ::testing::Values(Expansion{"String", u"[%Text%]", u"[disk \"C:\\\" 95%]"},
                      Expansion{"NumberAndBoolean", u"%Severity% %Urgent%", u"6 TRUE"},
                      Expansion{"DoublePercentIsOne", u"100%% %%Text%%", u"100% %Text%"},
                      Expansion{"CaseOfNamesDoesNotMatter", u"%severity%", u"6"},
                      Expansion{"EmbeddedObject", u"%Target.Name%", u"C:\\"},
                      Expansion{"Array", u"%Tags%", u"{x,y}"},
                      Expansion{"MissingAndNullAreEmpty", u"<%NoSuch%|%Nothing%|%Target.NoSuch%|%Text.Deeper%>", u"<|||>"}),
    [](const ::testing::TestParamInfo<Expansion>& info) { return std::string(info.param.name); });

struct BrokenTemplate {
  const char* name;
  const char16_t* text;
  size_t position;
  const char* message;
};

// Parsing alone finds these errors, so no event or repository is needed.
class TemplateErrorTest : public ::testing::TestWithParam<BrokenTemplate> {};

TEST_P(TemplateErrorTest, IsRefusedWithThePosition) {
  auto t = StringTemplate::Parse(GetParam().text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().position, GetParam().position);
  EXPECT_EQ(t.error().message, GetParam().message);
}

// Positions count from 0. In "%Target..Name%" the first dot is at 7 and the second at 8, where a
// name should have begun; "%Target.%" fails at 8 on the closing percent sign. An unclosed name is
// reported at its opening sign, 3 in "ok %Text".
INSTANTIATE_TEST_SUITE_P(
    Consumers, TemplateErrorTest,
    ::testing::Values(BrokenTemplate{"Unclosed", u"ok %Text", 3, "'%' without a closing '%'"},
                      BrokenTemplate{"BlankInName", u"%Event ID%", 6, "' ' cannot be part of a property name"},
                      BrokenTemplate{"EmptyStep", u"%Target..Name%", 8, "a property name is missing"},
                      BrokenTemplate{"TrailingDot", u"%Target.%", 8, "a property name is missing"}),
    [](const ::testing::TestParamInfo<BrokenTemplate>& info) { return std::string(info.param.name); });

// Holds the consumer's thread inside its first delivery until released.
class Gate {
 public:
  // Announces the arrival before it blocks, and the wait gives up the mutex so that open() can get
  // in. Once the gate is open, later calls pass straight through.
  void enter() {
    std::unique_lock lock(mMutex);
    mEntered = true;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mOpen; });
  }
  void wait_entered() {
    std::unique_lock lock(mMutex);
    // Waiting on the flag and not on the bare notification means an arrival that came earlier is
    // not missed.
    mChanged.wait(lock, [&] { return mEntered; });
  }
  void open() {
    std::lock_guard lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  // Both are guarded by mMutex and only ever go from false to true, so a Gate serves for one hold.
  bool mEntered = false, mOpen = false;
};

// With room for 2, event 1 is in delivery while 2 and 3 wait. Event 4 pushes out 2, event 5 pushes
// out 3, and 4 and 5 are left to follow 1. The drop callback gets the running total, hence {1, 2}
// and not {1, 1}.
TEST_F(ConsumerFixture, AFullQueueDropsTheOldestEventsAndKeepsTheOrderOfTheRest) {
  Gate gate;
  std::mutex m;
  std::vector<std::u16string> delivered;
  std::vector<uint64_t> drops;
  {
    // The inner scope ends the queue before the results are read without a lock.
    DeliveryQueue queue(
        2,
        [&](const ObjectPtr& e) {
          // Nothing has been delivered only during the first call, so event 1 alone is held.
          if (delivered.empty()) gate.enter();
          std::lock_guard lock(m);
          delivered.push_back(*e->find_value(u"Text")->as_string());
        },
        [&](uint64_t n) { drops.push_back(n); });
    queue.push(Alert(u"1", 1));
    // Event 1 must have left the queue before the others are pushed. Otherwise it would take up
    // one of the two places and could be dropped itself.
    gate.wait_entered();
    for (const char16_t* t : {u"2", u"3", u"4", u"5"}) queue.push(Alert(t, 1));
    gate.open();
    // The gate has to be open by now, or this would wait for a delivery that cannot end.
    queue.flush();
    EXPECT_EQ(queue.dropped(), 2u);
  }
  EXPECT_EQ(delivered, (std::vector<std::u16string>{u"1", u"4", u"5"}));
  EXPECT_EQ(drops, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ConsumerFixture, StoppingCutsShortADeliveryThatOutlastsTheDrainLimit) {
  std::mutex m;
  std::condition_variable changed;
  bool started = false, cancelled = false;
  {
    DeliveryQueue queue(
        4,
        [&](const ObjectPtr&) {
          std::unique_lock lock(m);
          started = true;
          changed.notify_all();
          // Ends only through the cancel callback. The wait releases `m`, so the callback can take
          // it and set the flag.
          changed.wait(lock, [&] { return cancelled; });
        },
        nullptr,
        [&] {
          std::lock_guard lock(m);
          cancelled = true;
          changed.notify_all();
        },
        std::chrono::milliseconds(20));
    queue.push(Alert(u"hangs", 1));
    // Makes sure the delivery is running before the queue is destroyed. The lock is declared after
    // the queue and so is released before the queue's destructor runs; held any longer, it would
    // block the cancel callback that the destructor depends on.
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return started; });
  }  // returns only once the delivery was cancelled and the thread joined
  EXPECT_TRUE(cancelled);
}

TEST_F(ConsumerFixture, LinesOfSeveralThreadsAndProcessesNeverTearAcrossRotations) {
  const std::string log = root_.path() + "/alerts.log";
  Compile("#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
          "instance of LogFileEventConsumer { Name = \"L\"; Filename = \"" + log +
          "\"; MaximumFileSize = 4096; Text = \"begin %Text% end\"; };\n");
  const ObjectPtr instance = Consumer("LogFileEventConsumer.Name=\"L\"");
  // A line is 6 + 101 + 4 characters and a newline, 112 bytes. Three writers of 300 lines make
  // 100800 bytes, about 25 times the 4096-byte limit, so many rotations happen while all of them
  // write.
  constexpr int kLines = 300;
  const std::u16string payload(100, u'x');
  // Each writer builds its own consumer, so the writers have only the file in common and can't
  // lean on a lock inside a shared consumer object.
  auto write = [&](char16_t who) {
    auto consumer = MakeStandardConsumer(*instance, nullptr);
    ASSERT_TRUE(consumer.ok());
    const ObjectPtr event = Alert(std::u16string(1, who) + payload, 1);
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE((*consumer)->deliver(*event).ok());
  };
  // Forks before the two writer threads start, since a child gets only the calling thread and any
  // lock another one holds would stay locked in it.
  const pid_t child = fork();
  if (child == 0) {
    write(u'c');
    // _exit skips destructors and exit handlers, so the child does not tear down the fixture it
    // shares with the parent. Failed checks are recorded only in the child's memory and have to
    // travel as the exit status.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::thread a(write, u'a'), b(write, u'b');
  a.join();
  b.join();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::map<char, int> counts;
  // Number 0 stands for the current file; rotated ones carry .001, .002 and so on. The first gap
  // ends the search, so a line behind a gap would show up as missing in the counts.
  for (int n = 0; n <= 999; ++n) {
    char ext[16];
    std::snprintf(ext, sizeof ext, ".%03d", n);
    const std::string path = n ? log + ext : log;
    if (access(path.c_str(), F_OK) != 0) break;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
      // "begin " has 6 characters, so the writer's letter is at index 6. A torn or merged line
      // differs from the expected text, and the '?' keeps a line too short for that index from
      // being read past its end.
      ASSERT_EQ(line, "begin " + std::string(1, line.size() > 6 ? line[6] : '?') + std::string(100, 'x') + " end")
          << path;
      ++counts[line[6]];
    }
  }
  // Exact counts catch lost and repeated lines, which the check of each line's form would let
  // through.
  EXPECT_EQ(counts, (std::map<char, int>{{'a', kLines}, {'b', kLines}, {'c', kLines}}));
}

// Stands in for the system log and keeps each entry, so the test can look at its fields without
// writing to the machine's log.
class RecordingLog : public SystemLog {
 public:
  Status write(const SystemLogEntry& entry) override {
    entries.push_back(entry);
    return Ok();
  }
  std::vector<SystemLogEntry> entries;
};

// One row pairs the EventType of the consumer instance with the priority expected in the entry: 1
// gives 3, 2 gives 4 and 4 gives 6.
struct Severity {
  const char* name;
  int eventType;
  int priority;
};

class EventLogTest : public ConsumerFixture, public ::testing::WithParamInterface<Severity> {};

TEST_P(EventLogTest, AnEventBecomesOneEntryWithItsOwnFields) {
  Compile("#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
          "instance of NTEventLogEventConsumer { Name = \"J\"; SourceName = \"qx-disk\"; EventID = 7; Category = 3;"
          " EventType = " + std::to_string(GetParam().eventType) +
          "; InsertionStringTemplates = {\"%Text%\", \"severity %Severity%\"}; };\n");
  // Declared before the consumer that writes to it, so it outlives the consumer.
  RecordingLog log;
  auto consumer = MakeEventLogConsumerFor(*Consumer("NTEventLogEventConsumer.Name=\"J\""), log);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message;
  ASSERT_TRUE((*consumer)->deliver(*Alert(u"C: is full", 6)).ok());
  ASSERT_EQ(log.entries.size(), 1u);
  const SystemLogEntry& e = log.entries[0];
  EXPECT_EQ(e.priority, GetParam().priority);
  EXPECT_EQ(e.identifier, "qx-disk");
  // Each insertion template is expanded by itself and the results are joined with a blank. They
  // also appear singly as fields numbered from 1, and the numeric ids turn into text.
  EXPECT_EQ(e.message, "C: is full severity 6");
  using Field = std::pair<std::string, std::string>;
  EXPECT_EQ(e.fields, (std::vector<Field>{{"EVENT_ID", "7"},
                                          {"EVENT_CATEGORY", "3"},
                                          {"INSERTION_STRING_1", "C: is full"},
                                          {"INSERTION_STRING_2", "severity 6"}}));
}

INSTANTIATE_TEST_SUITE_P(Consumers, EventLogTest,
                         ::testing::Values(Severity{"Error", 1, 3}, Severity{"Warning", 2, 4},
                                           Severity{"Information", 4, 6}),
                         [](const ::testing::TestParamInfo<Severity>& info) { return std::string(info.param.name); });

// Runs `body` in a child whose effective user is not the machine's owner; its exit code.
int AsAnotherUser(const std::function<int()>& body) {
  platform::MachineRoot();  // made by the owner, before the child looks at it
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the effective user changes, and only in the child. 100 and 101 lie outside the codes
    // the bodies return, so a failed switch or an exception can't pass for a test result.
    if (seteuid(65534) != 0) _exit(100);
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; -1 matches nothing a body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConsumerFixture, OnlyTheOwnerOfTheMachineMayWriteConsumersAndBindings) {
  // Only a privileged process may switch to an arbitrary user, so without root the test is skipped
  // and not failed.
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string log = root_.path() + "/alerts.log";
  const std::string mof = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
                          "instance of LogFileEventConsumer as $C { Name = \"L\"; Filename = \"" + log + "\"; Text = \"x\"; };\n"
                          "instance of __EventFilter as $F { Name = \"F\"; Query = \"SELECT * FROM QX_Alert\"; };\n"
                          "instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };\n";
  // The child goes on using the repository the owner opened, so the refusal has to come from the
  // write itself and not from opening files. The codes say which check failed: 1 the error code, 2
  // the message, 3 an instance that was stored all the same.
  const int refused = AsAnotherUser([&] {
    MofLoadResult r = CompileMofText(ToUtf16(mof), "other.mof", *repo_);
    if (r.code != WBEM_E_ACCESS_DENIED) return 1;
    if (r.errors.empty() || r.errors[0].message.find("only the machine's owner") == std::string::npos) return 2;
    return repo_->instances(kNs, u"__EventConsumer").value().empty() ? 0 : 3;
  });
  EXPECT_EQ(refused, 0);
  Compile(mof);  // the owner may
  // Runs after the owner's compile, so there is an instance to delete and the refusal can't be
  // confused with a missing object. The lookup that follows confirms that it survived.
  const int deleteRefused = AsAnotherUser([&] {
    auto path = ObjectPath::parse(u"LogFileEventConsumer.Name=\"L\"");
    return repo_->delete_instance(kNs, *path).code() == WBEM_E_ACCESS_DENIED ? 0 : 1;
  });
  EXPECT_EQ(deleteRefused, 0);
  EXPECT_TRUE(Consumer("LogFileEventConsumer.Name=\"L\""));
}

TEST_F(ConsumerFixture, ACommandThatDoesNotReturnDoesNotHoldUpAnotherConsumer) {
  const std::string fifo = root_.path() + "/held", log = root_.path() + "/alerts.log";
  // Opening a fifo for reading blocks until someone opens it for writing, so /bin/cat hangs for as
  // long as the test likes, without a sleep or a timeout.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Compile("#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n"
          "instance of CommandLineEventConsumer { Name = \"Held\"; CommandLineTemplate = \"/bin/cat " + fifo + "\"; };\n"
          "instance of LogFileEventConsumer { Name = \"L\"; Filename = \"" + log + "\"; Text = \"%Text%\"; };\n");
  std::vector<std::string> diagnostics;
  std::mutex m;
  // The callback locks because lines may come from a consumer's thread. The vector and mutex are
  // declared before the set, so they still exist while it shuts down.
  ConsumerSet set([&](const std::string& line) {
    std::lock_guard lock(m);
    diagnostics.push_back(line);
  });
  auto held = set.attach(kNs, Consumer("CommandLineEventConsumer.Name=\"Held\""));
  auto logged = set.attach(kNs, Consumer("LogFileEventConsumer.Name=\"L\""));
  ASSERT_TRUE(held.ok() && logged.ok());
  std::vector<ObjectPtr> batch{Alert(u"full", 6)};
  const auto start = std::chrono::steady_clock::now();
  (*held)(batch);
  (*logged)(batch);
  // The command blocks until the fifo gets a writer; the log line must come without it.
  while (ReadFile(log).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::yield();
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // If no line came within 30 seconds, the wait above gives up and this comparison fails, so the
  // test does not hang.
  EXPECT_EQ(ReadFile(log), "full\n");
  for (const auto& s : set.states()) {
    if (s.relpath.find(u"Held") != std::u16string::npos) {
      // The event of the held command counts as neither delivered nor failed, which shows that the
      // command was still running when the log line arrived.
      EXPECT_EQ(s.delivered + s.failed, 0u);
    }
  }
  RecordProperty("log_latency_us", static_cast<int>(latency.count()));
  // Opening the write end lets cat's own open finish, and closing it at once gives cat an end of
  // file with no data, so it exits with status 0.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  close(writer);
  // Must follow the release of the fifo, since it waits for the held delivery too. After it the
  // command's diagnostic has been recorded.
  set.flush();
  std::lock_guard lock(m);
  // The finished command accounts for the only line; the log file consumer reports nothing when it
  // succeeds.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("/bin/cat exited with status 0"), std::string::npos) << diagnostics[0];
}

}  // namespace
}  // namespace wbem::consumers
