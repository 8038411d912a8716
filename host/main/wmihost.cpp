// wmihost: runs the disk-threshold provider module on this machine.
#include <cstdio>
#include <cstring>

#include <windows.h>

namespace {

int PrintUsage(FILE* out) {
  std::fputs("usage: wmihost <command> [options]\n"
             "commands:\n"
             "  run    run the provider on this machine's disks\n",
             out);
  return out == stderr ? 2 : 0;
}

// Until the WMI service and the module land, `run` checks that the platform layer loads
// and answers as documented.
int RunSelfCheck() {
  SetLastError(ERROR_ACCESS_DENIED);
  const bool ok = GetLastError() == ERROR_ACCESS_DENIED &&
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) == (HRESULT)0x80070002L;
  std::printf("wmihost: platform self-check %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return PrintUsage(stderr);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return PrintUsage(stdout);
  if (std::strcmp(argv[1], "run") == 0) return RunSelfCheck();
  std::fprintf(stderr, "wmihost: unknown command '%s'\n", argv[1]);
  return PrintUsage(stderr);
}
