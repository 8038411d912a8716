// A module for the loader tests: it records its static construction, DllMain calls and
// static destruction in the file named by QX_TEST_MODULE_LOG, refuses to attach when
// QX_TEST_MODULE_REFUSE is set, and carries resources.
#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <moduleresources.h>

namespace {

void Record(const char* what) {
  const char* path = std::getenv("QX_TEST_MODULE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

struct StaticObject {
  StaticObject() { Record("construct"); }
  ~StaticObject() { Record("destroy"); }
} g_object;

HINSTANCE g_instance = nullptr;

const char kScript[] = "HKCR\n{\n}\n";
const unsigned char kBlob[] = {0, 1, 2, 3, 255};
const QX_RESOURCE kResources[] = {
    {TEXT("REGISTRY"), MAKEINTRESOURCEW(101), kScript, sizeof kScript - 1},
    {TEXT("Blob"), TEXT("Named"), kBlob, sizeof kBlob},
};
const QX_STRING_RESOURCE kStrings[] = {{100, TEXT("QXTestModule")}, {7, TEXT("")}};

}  // namespace

QX_DEFINE_MODULE_RESOURCES(kResources, kStrings);

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  char line[64];
  std::snprintf(line, sizeof line, "DllMain %lu", static_cast<unsigned long>(reason));
  Record(line);
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    if (std::getenv("QX_TEST_MODULE_REFUSE")) return FALSE;
  }
  return TRUE;
}

// The instance DllMain was given, for the test to compare with LoadLibraryW's result.
extern "C" __attribute__((visibility("default"))) HINSTANCE QxTestModuleInstance() { return g_instance; }
