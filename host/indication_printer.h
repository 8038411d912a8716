// Prints every disk indication the host receives (the module's QX_DiskThresholdIndication and
// the host's QX_DiskThresholdClearedIndication): one readable line, or one JSON object per line
// with every property under its own name and the fields operators route on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

#include "disk_state.h"
#include "line_output.h"

namespace host {

enum class OutputFormat { Text, Json };

// What an indication is about, from its one source: the cleared indication's own properties,
// or for a module indication (which names its disk only inside its description) the reading
// of the disk state board that raised it.
struct IndicationFacts {
  std::string severity;  // warning, critical, cleared; empty for an indication of another kind
  std::optional<DiskFigures> disk;  // none: no reading of this run raised it
  uint32_t usedPercent = 0;
  uint32_t thresholdPercent = 0;
};

// `board` may be null (no figures then). A module indication's raised reading is claimed, so
// call this once per delivered indication.
IndicationFacts ClaimIndicationFacts(IWbemClassObject* indication, DiskStateBoard* board);

// "2026-12-22 18:37:13" from CIM date-time text ("20261222183713.123000+060"); the text
// itself when it has another shape.
std::string ReadableCimTime(const std::string& cim);

std::string FormatIndicationText(IWbemClassObject* indication, const IndicationFacts& facts);
// Every property, then disk, device, fstype, state, severity, used_percent, threshold_percent,
// size_bytes, free_bytes, host and time (RFC 3339); a field not known is null.
std::string FormatIndicationJson(IWbemClassObject* indication, const IndicationFacts& facts);
// Any object as one JSON object (non-system properties; NULL as null).
std::string FormatObjectJson(IWbemClassObject* object);

// The subscriber's sink: one line per indication to `out`, which counts what it wrote and
// what it had to drop.
com_ptr<IWbemObjectSink> MakeIndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format,
                                               std::shared_ptr<DiskStateBoard> board);

}  // namespace host
