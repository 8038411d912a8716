// Text for the XML the endpoint writes: escaped character data and attribute values. A
// character XML 1.0 cannot carry (a control character other than tab, newline and carriage
// return) is written U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace endpoints::wsman {

void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

}  // namespace endpoints::wsman
