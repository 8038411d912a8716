// Prints every QX_DiskThresholdIndication the host receives: one readable line, or one JSON
// object per line whose keys are the indication's property names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

#include "line_output.h"

namespace host {

enum class OutputFormat { Text, Json };

// A metadata description with "%s" where the disk name goes; used to find the disk in a
// description, since the indication carries the disk only there.
struct DescriptionTemplate {
  std::string text;
};

// The disk named in `description`, found by matching the templates; empty when none matches.
std::string DiskFromDescription(const std::string& description, const std::vector<DescriptionTemplate>& templates);

// "2026-12-22 18:37:13" from CIM date-time text ("20261222183713.123000+060"); the text
// itself when it has another shape.
std::string ReadableCimTime(const std::string& cim);

std::string FormatIndicationText(IWbemClassObject* indication, const std::vector<DescriptionTemplate>& templates);
std::string FormatIndicationJson(IWbemClassObject* indication);
// Any object as one JSON object (non-system properties; NULL as null).
std::string FormatObjectJson(IWbemClassObject* object);

// The subscriber's sink: one line per indication to `out`, which counts what it wrote and
// what it had to drop.
com_ptr<IWbemObjectSink> MakeIndicationPrinter(std::shared_ptr<LineOutput> out, OutputFormat format,
                                               std::vector<DescriptionTemplate> templates);

}  // namespace host
