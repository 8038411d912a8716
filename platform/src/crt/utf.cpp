// UTF-8 <-> UTF-16 conversion: the platform's C++ helpers and the code-page functions.
// Malformed input is replaced by U+FFFD, one per maximal ill-formed subsequence (the Unicode
// recommendation), or rejected in strict mode.
#include "utf.h"

#include <climits>
#include <cstring>

#include "errhandlingapi.h"
#include "platform/src/kernel/text.h"
#include "holders.h"
#include "stringapiset.h"
#include "winerror.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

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

std::optional<std::u16string> Utf8To16(std::string_view text, bool strict) {
  std::u16string out;
  out.reserve(text.size());
  auto push = [&](char16_t u) { out.push_back(u); };
  if (!DecodeUtf8(text, strict, [&](char32_t cp) { AppendUtf16(push, cp); })) return std::nullopt;
  return out;
}

std::optional<std::string> Utf16To8(std::u16string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  auto push = [&](char c) { out.push_back(c); };
  if (!DecodeUtf16(text, strict, [&](char32_t cp) { AppendUtf8(push, cp); })) return std::nullopt;
  return out;
}

bool IsUtf8CodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_OEMCP; }

// Writes `count` units of converted output into dst (capacity dstLen) or, with dstLen 0,
// only reports the size: the common tail of both conversion functions.
template <class Unit>
int DeliverConverted(const std::basic_string<Unit>& converted, Unit* dst, int dstLen) {
  if (converted.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(converted.size());
  if (dstLen == 0) return needed;
  if (needed > dstLen) {
    std::memcpy(dst, converted.data(), sizeof(Unit) * static_cast<size_t>(dstLen));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, converted.data(), sizeof(Unit) * converted.size());
  return needed;
}

}  // namespace

namespace platform {

std::string ToUtf8(std::u16string_view text) { return *Utf16To8(text, false); }
std::u16string ToUtf16(std::string_view text) { return *Utf8To16(text, false); }
std::optional<std::string> ToUtf8Strict(std::u16string_view text) { return Utf16To8(text, true); }
std::optional<std::u16string> ToUtf16Strict(std::string_view text) { return Utf8To16(text, true); }

// The kernel's own spelling of the strict forms: hidden, so its callers make no PLT calls.
std::optional<std::string> kernel::Utf16ToUtf8(std::u16string_view text) { return Utf16To8(text, true); }
std::optional<std::u16string> kernel::Utf8ToUtf16(std::string_view text) { return Utf8To16(text, true); }

}  // namespace platform

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
  return platform::Win32Barrier(0, [&]() -> int {
    if (!IsUtf8CodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const DWORD allowed = CodePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
    if (dwFlags & ~allowed) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    const size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    auto converted = Utf8To16(std::string_view(lpMultiByteStr, len), (dwFlags & MB_ERR_INVALID_CHARS) != 0);
    if (!converted) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return DeliverConverted(*converted, lpWideCharStr, cchWideChar);
  });
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
  return platform::Win32Barrier(0, [&]() -> int {
    if (!IsUtf8CodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // UTF-8 has no default character: every scalar value is representable.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const DWORD allowed = CodePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : (WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS);
    if (dwFlags & ~allowed) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t len;
    if (cchWideChar == -1) {
      len = 0;
      while (lpWideCharStr[len]) ++len;
      ++len;
    } else {
      len = static_cast<size_t>(cchWideChar);
    }
    auto converted = Utf16To8(std::u16string_view(lpWideCharStr, len), (dwFlags & WC_ERR_INVALID_CHARS) != 0);
    if (!converted) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return DeliverConverted(*converted, lpMultiByteStr, cbMultiByte);
  });
}
