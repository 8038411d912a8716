// The unit-by-unit UTF-8 and UTF-16 decoders and encoders the conversions are built on, and
// the whole-text conversion as it was before the ASCII run was copied in one pass: kept as the
// rule the faster conversion is checked and measured against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::utf_detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8, calling emit(code point) for each scalar value or kReplacement for each
// ill-formed subsequence. Returns false at the first ill-formed subsequence when strict.
template <class Emit>
bool DecodeUtf8(std::string_view in, bool strict, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      emit(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      if (strict) return false;
      emit(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      const unsigned char lower = k == 0 ? lo : 0x80;
      const unsigned char upper = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      emit(kReplacement);
      i = j;  // the maximal subpart ends before the offending byte
      continue;
    }
    emit(cp);
    i = j;
  }
  return true;
}

// Decodes UTF-16; a lone surrogate is ill-formed.
template <class Emit>
bool DecodeUtf16(std::u16string_view in, bool strict, Emit&& emit) {
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = in[i];
    if (u < 0xD800 || u > 0xDFFF) {
      emit(u);
    } else if (u <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      emit(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00));
      ++i;
    } else {
      if (strict) return false;
      emit(kReplacement);
    }
  }
  return true;
}

template <class Out>
void AppendUtf16(Out& out, char32_t cp) {
  if (cp < 0x10000) {
    out(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

template <class Out>
void AppendUtf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out(static_cast<char>(0xC0 | (cp >> 6)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out(static_cast<char>(0xE0 | (cp >> 12)));
    out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out(static_cast<char>(0xF0 | (cp >> 18)));
    out(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts the whole text character by character.
inline std::optional<std::u16string> ReferenceUtf8To16(std::string_view text, bool strict) {
  std::u16string out;
  out.reserve(text.size());
  auto push = [&](char16_t u) { out.push_back(u); };
  if (!DecodeUtf8(text, strict, [&](char32_t cp) { AppendUtf16(push, cp); })) return std::nullopt;
  return out;
}

inline std::optional<std::string> ReferenceUtf16To8(std::u16string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  auto push = [&](char c) { out.push_back(c); };
  if (!DecodeUtf16(text, strict, [&](char32_t cp) { AppendUtf8(push, cp); })) return std::nullopt;
  return out;
}

}  // namespace platform::utf_detail
