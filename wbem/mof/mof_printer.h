// A MofSink that writes what the parser reports as plain text, one line per statement:
// the golden form tests compare, and what `mofcomp -check` can show.
#pragma once

#include <string>

#include "wbem/mof/mof_sink.h"

namespace wbem {

class MofPrinter : public MofSink {
 public:
  void on_pragma(const MofPragma& pragma) override;
  void on_class(const MofClass& cls) override;
  void on_instance(const MofInstance& instance) override;
  void on_error(const std::string& file, int line, int column, const std::string& message) override;

  const std::string& text() const { return mText; }

 private:
  std::string mText;
};

std::string PrintMofLiteral(const MofLiteral& value);

}  // namespace wbem
