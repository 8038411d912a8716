// Per-disk thresholds (QXVelDiskThresh in root\QXQ\default): validation, listing, changes and
// the defaults a new disk gets.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <wbemcli.h>

#include "wbem/object/result.h"

namespace host {

inline constexpr char kThresholdNamespace[] = "root\\QXQ\\default";
inline constexpr char kThresholdClass[] = "QXVelDiskThresh";
inline constexpr uint32_t kDefaultWarning = 80;
inline constexpr uint32_t kDefaultCritical = 90;

struct DiskThresholds {
  std::string disk;
  uint32_t warning = 0;
  uint32_t critical = 0;
  bool operator==(const DiskThresholds&) const = default;
};

// Parses one percentage given on the command line: digits only, 1..100. The error names the
// option and the value.
wbem::Result<uint32_t> ParsePercent(std::string_view option, std::string_view text);
// 1 <= warning < critical <= 99: an alert needs the used space above its threshold, so 100
// would never alert.
wbem::Status ValidateThresholds(uint32_t warning, uint32_t critical);

HRESULT ListThresholds(IWbemServices* ns, std::vector<DiskThresholds>& out);
// Disk names as DiskNameOfText (disks.h) takes them.
HRESULT SetThresholds(IWbemServices* ns, const DiskThresholds& value);
// WBEM_E_NOT_FOUND when the disk has none.
HRESULT RemoveThresholds(IWbemServices* ns, std::string_view disk);

}  // namespace host
