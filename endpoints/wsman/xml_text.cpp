/*
 * Escapes text byte by byte, appending to the caller's string; Escaped wraps that for a fresh one.
 */
#include "endpoints/wsman/xml_text.h"

namespace endpoints::wsman {

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': case '\n': out += c; break;
      case '\r': out += "&#xD;"; break;
      default:
        // The cast keeps UTF-8 bytes above 0x7F, negative where char is signed, from counting as
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20) out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace endpoints::wsman
