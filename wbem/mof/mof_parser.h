// The MOF parser: reads pragmas, qualifier declarations, classes and instances and hands each
// to a MofSink as it completes. It stops at the first error, which names the file, line and
// column and what was expected. `#pragma include("file")` parses the file in place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wbem/mof/mof_sink.h"

namespace wbem {

struct MofParseOptions {
  // Reads an included file (the path already resolved against the including file); nullopt
  // if it cannot be read. Without a reader `#pragma include` is an error.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  int max_include_depth = 16;
};

// True when the text parsed without an error (errors went to the sink).
bool ParseMof(std::u16string_view text, const std::string& file, MofSink& sink, const MofParseOptions& options = {});

// Reads the file from disk (includes too) and parses it.
bool ParseMofFile(const std::string& path, MofSink& sink);

// Reads a whole file; nullopt if it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace wbem
