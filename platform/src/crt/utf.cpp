// UTF-8 <-> UTF-16 conversion: the platform's C++ helpers and the code-page functions.
// Malformed input is replaced by U+FFFD, one per maximal ill-formed subsequence (the Unicode
// recommendation), or rejected in strict mode.
#include "utf.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "errhandlingapi.h"
#include "platform/src/crt/utf_decode.h"
#include "platform/src/kernel/text.h"
#include "holders.h"
#include "stringapiset.h"
#include "winerror.h"

namespace {

using namespace platform::utf_detail;

// Length of the leading run of ASCII units. An ASCII unit is a whole character in both forms
// and never part of an ill-formed sequence before it, so the run converts unit for unit and
// the rest decodes exactly as the whole text would from there.
template <class Unit>
size_t AsciiRun(std::basic_string_view<Unit> text) {
  size_t i = 0;
  while (i < text.size() && static_cast<std::make_unsigned_t<Unit>>(text[i]) < 0x80) ++i;
  return i;
}

// Converts the ASCII run in one pass (most text is all ASCII), then decodes the rest unit
// by unit.
template <class To, class From, class Decode>
std::optional<std::basic_string<To>> Convert(std::basic_string_view<From> text, Decode&& decode) {
  const size_t ascii = AsciiRun(text);
  std::basic_string<To> out;
  out.reserve(text.size());
  out.resize(ascii);
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<To>(text[i]);
  if (ascii == text.size()) return out;
  if (!decode(text.substr(ascii), out)) return std::nullopt;
  return out;
}

std::optional<std::u16string> Utf8To16(std::string_view text, bool strict) {
  return Convert<char16_t>(text, [strict](std::string_view rest, std::u16string& out) {
    auto push = [&](char16_t u) { out.push_back(u); };
    return DecodeUtf8(rest, strict, [&](char32_t cp) { AppendUtf16(push, cp); });
  });
}

std::optional<std::string> Utf16To8(std::u16string_view text, bool strict) {
  return Convert<char>(text, [strict](std::u16string_view rest, std::string& out) {
    auto push = [&](char c) { out.push_back(c); };
    return DecodeUtf16(rest, strict, [&](char32_t cp) { AppendUtf8(push, cp); });
  });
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
