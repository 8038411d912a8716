/*
 * Converts registry names and text between UTF-16 and the byte form kept by the store. One decoder
 * serves the lenient conversion, the strict conversion and the length count, so they agree on
 * where each sequence ends. The lenient path turns bad bytes into U+FFFD, while the strict one
 * stops and reports their offset.
 */
#include "platform/src/registry/names.h"

namespace platform::registry {

std::string ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // Only a high surrogate followed by a low one is combined: D83D DE00 becomes 0x1F600. A lone
    // surrogate falls through to the three-byte form, so D800 is written as ED A0 80.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// Decodes one sequence at text[i]; malformed bytes decode to U+FFFD one byte at a time.
uint32_t DecodeOne(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Returns the six payload bits of the k-th following byte, or -1 if the text ends or the byte is
  // not a continuation.
  auto cont = [&](size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    // Lead bytes C0 and C1 could only encode values below 0x80, which is overlong. C0 80 therefore
    // yields U+FFFD twice.
    if (c1 >= 0 && b0 >= 0xC2) {
      i += 2;
      return ((b0 & 0x1F) << 6) | c1;
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const uint32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Rejects overlong forms but lets surrogates through, as WTF-8 needs; FromUtf8Strict filters
      // them itself.
      if (cp >= 0x800) {
        i += 3;
        return cp;
      }
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const uint32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  // Advancing by at least one byte is what guarantees that the callers' loops end.
  i += 1;
  return 0xFFFD;
}

}  // namespace

std::u16string FromWtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = DecodeOne(text, i);
    if (cp >= 0x10000) {
      // Reverses the pairing in ToWtf8: 0x1F600 less 0x10000 is 0xF600, which splits into D83D and
      // DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::optional<std::u16string> FromUtf8Strict(std::string_view text, size_t* badOffset) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const uint32_t cp = DecodeOne(text, i);
    // U+FFFD may also be genuine text, encoded as EF BF BD. Only when the source bytes differ did
    // the decoder substitute it.
    const bool replaced = cp == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD";
    if (replaced || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Written only on failure, and the caller may pass null.
      if (badOffset) *badOffset = at;
      return std::nullopt;
    }
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Counts without building the string, and matches the size of FromWtf8's result: a code point from
// 0x10000 up takes two units.
size_t Utf16Length(std::string_view wtf8) {
  size_t units = 0;
  for (size_t i = 0; i < wtf8.size();) units += DecodeOne(wtf8, i) >= 0x10000 ? 2 : 1;
  return units;
}

size_t WideLength(const WCHAR* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace platform::registry
