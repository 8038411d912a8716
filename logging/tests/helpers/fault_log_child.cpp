// Child process of the diagnostic log's fault tests.
//   fault_log_child full-disk <room> <results file>
//     Configures g_Log, writes one entry, then limits the size of any file this process
//     writes (RLIMIT_FSIZE) to the log's size plus <room> bytes, with SIGXFSZ ignored, so
//     writes fail as on a full disk. Writes entries under the limit, lifts it, writes more.
//   fault_log_child server-full-disk <room> <results file>
//     The same for a CServerLog with the default configuration.
//   fault_log_child read-config <results file>
//     Configures a CCommonLog and a CServerLog from the registry, writes one entry to each
//     and reports what they chose. Ends itself by SIGALRM if that takes minutes.
//   fault_log_child lock-registry <locked event> <release event>
//     Holds an exclusive transaction on the registry store file from the side, as a foreign
//     process could, until the release event is set.
// Results are "name value" lines, written at the end (after any limit is lifted).
#include <windows.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "logging/common_log.h"
#include "logging/server_log.h"
#include "logging/tests/support/log_test_support.h"
#include "machine.h"

namespace {

const std::u16string kPadding(100, u'x');

DWORD Entry(CCommonLog& log, const std::string& tag) {
  const CCommonLogEntry entry(log);
  log.SetFunctionName(TEXT("Faults::Run"));
  return log.LogInfo(TEXT("%s %s"), logtest::Utf16(tag).c_str(), kPadding.c_str());
}

bool SetFileSizeLimit(rlim_t limit) {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
  r.rlim_cur = limit == RLIM_INFINITY ? r.rlim_max : limit;
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

int FullDisk(long room, const char* resultsPath) {
  std::string results;
  auto record = [&](const std::string& name, DWORD status) { results += name + " " + std::to_string(status) + "\n"; };
  g_Log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"));
  record("before", Entry(g_Log, "before"));
  const std::u16string path = std::u16string(g_Log.BasePath()) + u".log";
  const LONGLONG size = logtest::FileSize(path);

  signal(SIGXFSZ, SIG_IGN);
  if (!SetFileSizeLimit(static_cast<rlim_t>(size + room))) return 4;
  for (int i = 0; i < 4; ++i) record("during" + std::to_string(i), Entry(g_Log, "during" + std::to_string(i)));
  if (!SetFileSizeLimit(RLIM_INFINITY)) return 5;
  for (int i = 0; i < 3; ++i) record("after" + std::to_string(i), Entry(g_Log, "after" + std::to_string(i)));

  std::ofstream(resultsPath) << results;
  return 0;
}

int ServerFullDisk(long room, const char* resultsPath) {
  std::string results;
  CServerLog log;
  log.SetSource(TEXT("Faults::"));
  if (log.Init() != ERROR_SUCCESS) return 3;
  auto entry = [&](const std::string& tag) {
    const DWORD status = log.LogError(TEXT("%s %s"), logtest::Utf16(tag).c_str(), kPadding.c_str());
    results += tag + " " + std::to_string(status) + "\n";
  };
  entry("before");
  const LONGLONG size = logtest::FileSize(log.FilePath());

  signal(SIGXFSZ, SIG_IGN);
  if (!SetFileSizeLimit(static_cast<rlim_t>(size + room))) return 4;
  for (int i = 0; i < 4; ++i) entry("during" + std::to_string(i));
  if (!SetFileSizeLimit(RLIM_INFINITY)) return 5;
  for (int i = 0; i < 3; ++i) entry("after" + std::to_string(i));

  std::ofstream(resultsPath) << results;
  return 0;
}

int ReadConfig(const char* resultsPath) {
  alarm(120);  // the outer bound: a reader that hangs dies and fails the test
  std::string results;
  auto record = [&](const std::string& name, const std::string& value) { results += name + " " + value + "\n"; };

  CCommonLog log;
  record("init", std::to_string(log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"))));
  record("level", std::to_string(log.Level()));
  record("maxsize", std::to_string(log.MaxSize()));
  record("basepath", logtest::Utf8(log.BasePath()));
  record("entry", std::to_string(Entry(log, "probe")));

  CServerLog server;
  server.SetSource(TEXT("Mutex::"));
  record("server-init", std::to_string(server.Init()));
  record("server-path", logtest::Utf8(server.FilePath()));
  record("server-verbosity", std::to_string(server.Verbosity()));
  record("server-kinds", std::to_string(server.KindMask()));
  record("server-entry", std::to_string(server.LogError(TEXT("probe %d"), 1)));

  std::ofstream(resultsPath) << results;
  return 0;
}

int LockRegistry(const char* lockedEvent, const char* releaseEvent) {
  HANDLE locked = OpenEventW(EVENT_MODIFY_STATE, FALSE, logtest::Utf16(lockedEvent).c_str());
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, logtest::Utf16(releaseEvent).c_str());
  if (!locked || !release) return 3;
  sqlite3* db = nullptr;
  const std::string store = platform::MachineRoot() + "/registry.db";
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 4;
  sqlite3_busy_timeout(db, 30000);
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 5;
  SetEvent(locked);
  const DWORD wait = WaitForSingleObject(release, 300000);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return wait == WAIT_OBJECT_0 ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "full-disk") == 0) return FullDisk(std::atol(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "server-full-disk") == 0) return ServerFullDisk(std::atol(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "read-config") == 0) return ReadConfig(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "lock-registry") == 0) return LockRegistry(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s full-disk <room> <results> | read-config <results> | lock-registry <locked> <release>\n",
               argv[0]);
  return 2;
}
