// GUIDs: random version-4 creation and the braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case out, either case in).
#include <cerrno>
#include <cstring>
#include <random>
#include <sys/random.h>

#include "apartment.h"
#include "combaseapi.h"
#include "holders.h"

namespace {

constexpr int kGuidTextChars = 38;

bool FillRandom(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from where the last call stopped until size reaches 0.
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads exactly the given number of digits, most significant first: "1F" gives 1 * 16 + 15 = 31.
// The callers ask for at most 8 digits, which value holds without overflow.
bool ReadHex(const WCHAR* s, int digits, unsigned long long& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(s[i]);
    if (v < 0) return false;
    value = value * 16 + static_cast<unsigned>(v);
  }
  return true;
}

// Exactly the braced 38-character form followed by the terminator.
bool ParseBraced(LPCOLESTR s, GUID& out) {
  // Establishes that the first 38 units hold no terminator before fixed positions are read.
  // Without it a short text such as "{12" would be read past its end; with it, index 38 is at
  // worst the terminator.
  for (int i = 0; i < kGuidTextChars; ++i) {
    if (s[i] == 0) return false;
  }
  if (s[0] != u'{' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-' || s[37] != u'}' ||
      s[kGuidTextChars] != 0) {
    return false;
  }
  unsigned long long v;
  GUID g{};
  if (!ReadHex(s + 1, 8, v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!ReadHex(s + 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(s + 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // The last two groups are read as byte pairs in storage order: two bytes from index 20, then six
  // from index 25. The final pair starts at 25 + 2 * 5 = 35, just before the closing brace at 37.
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(s + 20 + 2 * i, 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(s + 25 + 2 * i, 2, v)) return false;
    g.Data4[2 + i] = static_cast<BYTE>(v);
  }
  // Assigned only once every field has parsed, so on failure the caller's GUID keeps the null
  // value it was given beforehand.
  out = g;
  return true;
}

// The caller owns the returned text and frees it with CoTaskMemFree. The block has room for 38
// characters and the terminator.
HRESULT AllocateGuidText(REFGUID guid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidTextChars + 1) * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *out, kGuidTextChars + 1);
  return S_OK;
}

}  // namespace

extern "C" HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  GUID g;
  if (!FillRandom(&g, sizeof g)) {
    // No kernel randomness (very old kernel or seccomp): fall back to the C++ source.
    std::random_device device;
    auto* bytes = reinterpret_cast<unsigned char*>(&g);
    for (size_t i = 0; i < sizeof g; ++i) bytes[i] = static_cast<unsigned char>(device());
  }
  // Only the top four bits are replaced: 0xABCD becomes 0x4BCD. The next line likewise fixes the
  // top two bits of its byte, so 0xFF becomes 0xBF.
  g.Data3 = static_cast<WORD>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
  g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *pguid = g;
  return S_OK;
}

// Returns the characters written including the terminator, 39, or 0 with nothing written when the
// buffer is missing or smaller than that.
extern "C" int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < kGuidTextChars + 1) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  int n = 0;
  auto put = [&](unsigned long long v, int digits) {
    // Fills the field from its right end and keeps leading zeros: 0x1F with 4 digits puts F at
    // shift 0, 1 at shift 4 and then two zeros, giving "001F".
    for (int i = digits - 1; i >= 0; --i) lpsz[n + i] = static_cast<OLECHAR>(kHex[(v >> (4 * (digits - 1 - i))) & 0xF]);
    n += digits;
  };
  lpsz[n++] = u'{';
  put(rguid.Data1, 8);
  lpsz[n++] = u'-';
  put(rguid.Data2, 4);
  lpsz[n++] = u'-';
  put(rguid.Data3, 4);
  lpsz[n++] = u'-';
  put(rguid.Data4[0], 2);
  put(rguid.Data4[1], 2);
  lpsz[n++] = u'-';
  for (int i = 2; i < 8; ++i) put(rguid.Data4[i], 2);
  lpsz[n++] = u'}';
  lpsz[n++] = 0;
  return n;
}

extern "C" HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return AllocateGuidText(rclsid, lplpsz); }
extern "C" HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return AllocateGuidText(rclsid, lplpsz); }

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  const auto resolver = platform::com::detail::CurrentProgIdResolver();
  if (!resolver) return CO_E_CLASSSTRING;
  return platform::ComBarrier([&]() -> HRESULT {
    const HRESULT hr = resolver(lpszProgID, lpclsid);
    // A resolver may have written part of a result before failing, so the output is set back to
    // null.
    if (FAILED(hr)) *lpclsid = CLSID_NULL;
    return hr;
  });
}

// NULL text is CLSID_NULL. Text not starting with '{' is taken as a ProgID.
extern "C" HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = CLSID_NULL;
  if (!lpsz) return S_OK;
  if (lpsz[0] == u'{') return ParseBraced(lpsz, *pclsid) ? S_OK : CO_E_CLASSSTRING;
  const HRESULT hr = CLSIDFromProgID(lpsz, pclsid);
  // Each ProgID failure, including an uninstalled resolver, becomes the same code that malformed
  // braced text gives.
  return FAILED(hr) ? CO_E_CLASSSTRING : hr;
}

// Unlike CLSIDFromString, text without braces is not looked up as a ProgID; it fails with
// E_INVALIDARG.
extern "C" HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  *lpiid = IID_NULL;
  if (!lpsz) return S_OK;
  return ParseBraced(lpsz, *lpiid) ? S_OK : E_INVALIDARG;
}
