// A fixture for the diagnostic log's tests: a machine root of its own, the log's registry key
// and files, and entries written the way every caller writes them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/common_log.h"
#include "logging/tests/support/log_test_support.h"
#include "testing/machine_root.h"

namespace logtest {

inline const std::u16string kCommonLogKey = u"Software\\Quexal\\WBEM";

class CommonLogTest : public ::testing::Test {
 protected:
  std::u16string DefaultFolder() const { return WindowsDirectory() + u"\\system32\\wbem\\logs\\"; }
  std::u16string LogPath() const { return DefaultFolder() + u"QXWBEMServer.log"; }
  std::u16string PreviousPath() const { return DefaultFolder() + u"QXWBEMServer.lo_"; }

  void SetLevel(DWORD level) { SetRegistryDword(kCommonLogKey, u"LogLevel", level); }
  void SetMaxSize(DWORD size) { SetRegistryDword(kCommonLogKey, u"LogMaxSize", size); }
  DWORD Init(CCommonLog& log) { return log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL")); }

  // The file's text (UTF-16LE), or empty when there is no file.
  std::u16string ReadText(const std::u16string& path) const {
    return FileExists(path) ? FromUtf16Bytes(ReadFileBytes(path)) : u"";
  }
  std::vector<std::u16string> ReadLines(const std::u16string& path) const { return SplitLines(ReadText(path)); }

  qxtesting::ScopedMachineRoot mRoot;
};

// One entry by the calling protocol: entry mutex, function name, entry point, release.
template <class... Args>
DWORD WriteEntry(CCommonLog& log, LONG level, LPCWSTR function, LPCWSTR format, Args... args) {
  const CCommonLogEntry entry(log);
  log.SetFunctionName(function);
  switch (level) {
    case CCommonLog::kLevelVerbose:
      return log.LogVerbose(format, args...);
    case CCommonLog::kLevelInformation:
      return log.LogInfo(format, args...);
    default:
      return log.LogWarning(format, args...);
  }
}

}  // namespace logtest
