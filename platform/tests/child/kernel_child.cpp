// Child process of the kernel objects' multi-process tests.
//   kernel_test_child hold <mutex> <ready-event>: takes the mutex, sets the event, then
//     waits forever (the parent kills it).
//   kernel_test_child exit-holding <mutex>: takes the mutex and exits without releasing it.
//   kernel_test_child count <mutex> <file> <rounds>: under the mutex, reads a counter from
//     the file, adds one and writes it back, <rounds> times.
//   kernel_test_child signal <event>: sets the event.
//   kernel_test_child wait <event> <reply-semaphore>: waits for the event, then releases the
//     semaphore once; exits 0 on success.
//   kernel_test_child pingpong <ping> <pong> <rounds>: waits for ping, sets pong, <rounds> times.
//   kernel_test_child hold-file <path> <share> <ready-event>: opens the file for reading and
//     writing with that share mode, sets the event, then waits forever.
//   kernel_test_child try-open <path> <access> <share>: opens the existing file and closes it
//     again; exits 0 when it opened, 32 on a sharing violation, 2 on any other failure.
//   kernel_test_child append <path> <id> <count>: appends <count> lines "<id>:<i>:" padded
//     with the id's letter, each with one WriteFile through a FILE_APPEND_DATA handle.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

std::u16string Wide(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

HANDLE Mutex(const char* name) { return CreateMutexW(nullptr, FALSE, Wide(name).c_str()); }
HANDLE Event(const char* name) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str()); }

int Hold(const char* mutexName, const char* readyName) {
  HANDLE mutex = Mutex(mutexName);
  HANDLE ready = Event(readyName);
  if (!mutex || !ready) return 2;
  if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 3;
  SetEvent(ready);
  for (;;) pause();
}

int ExitHolding(const char* mutexName) {
  HANDLE mutex = Mutex(mutexName);
  if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
  _exit(0);
}

int Count(const char* mutexName, const char* path, int rounds) {
  HANDLE mutex = Mutex(mutexName);
  if (!mutex) return 2;
  for (int i = 0; i < rounds; ++i) {
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    if (wait != WAIT_OBJECT_0) return 3;
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    char buffer[32] = {};
    const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    const long value = got > 0 ? std::strtol(buffer, nullptr, 10) : 0;
    const std::string next = std::to_string(value + 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) return 4;
    close(fd);
    if (!ReleaseMutex(mutex)) return 5;
  }
  return 0;
}

int Signal(const char* eventName) {
  HANDLE event = Event(eventName);
  return event && SetEvent(event) ? 0 : 2;
}

int Wait(const char* eventName, const char* semaphoreName) {
  HANDLE event = Event(eventName);
  HANDLE reply = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, Wide(semaphoreName).c_str());
  if (!event || !reply) return 2;
  if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 3;
  return ReleaseSemaphore(reply, 1, nullptr) ? 0 : 4;
}

int PingPong(const char* pingName, const char* pongName, int rounds) {
  HANDLE ping = Event(pingName);
  HANDLE pong = Event(pongName);
  if (!ping || !pong) return 2;
  for (int i = 0; i < rounds; ++i) {
    if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return 3;
    SetEvent(pong);
  }
  return 0;
}

std::u16string WidePath(const char* s) { return Wide(s); }

int HoldFile(const char* path, DWORD share, const char* readyName) {
  HANDLE ready = Event(readyName);
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (!ready || file == INVALID_HANDLE_VALUE) return 2;
  SetEvent(ready);
  for (;;) pause();
}

int TryOpen(const char* path, DWORD access, DWORD share) {
  HANDLE file = CreateFileW(WidePath(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 32 : 2;
  return CloseHandle(file) ? 0 : 2;
}

int Append(const char* path, int id, int count) {
  HANDLE file = CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(id) + ":" + std::to_string(i) + ":";
    line.append(200 + (i % 50), static_cast<char>('a' + id));
    line += '\n';
    DWORD written = 0;
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) return 3;
  }
  return CloseHandle(file) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  if (command == "exit-holding" && argc == 3) return ExitHolding(argv[2]);
  if (command == "count" && argc == 5) return Count(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "signal" && argc == 3) return Signal(argv[2]);
  if (command == "wait" && argc == 4) return Wait(argv[2], argv[3]);
  if (command == "hold-file" && argc == 5) return HoldFile(argv[2], static_cast<DWORD>(std::atoi(argv[3])), argv[4]);
  if (command == "try-open" && argc == 5)
    return TryOpen(argv[2], static_cast<DWORD>(std::stoul(argv[3])), static_cast<DWORD>(std::stoul(argv[4])));
  if (command == "append" && argc == 5) return Append(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (command == "pingpong" && argc == 5) return PingPong(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "kernel_test_child: bad arguments\n");
  return 64;
}
