// The resource functions over the table a module exports (moduleresources.h).
#include <cstring>

#include "casefold.h"
#include "errhandlingapi.h"
#include "libloaderapi.h"
#include "moduleresources.h"
#include "platform/src/modules/loader.h"
#include "winuser.h"

namespace {

// Answers resource and string lookups from a table that a module exports. FindResourceW hands out
// the address of a table entry as the HRSRC, LoadResource and SizeofResource cast it back, and
// LockResource returns the data pointer unchanged, so nothing is allocated. A module without the
// table, or with one of another version, counts as having no resources.
const QX_MODULE_RESOURCES* TableOf(HMODULE module) {
  auto* table = static_cast<const QX_MODULE_RESOURCES*>(
      platform::modules::FindOwnSymbol(module, QX_MODULE_RESOURCES_SYMBOL));
  return table && table->version == QX_MODULE_RESOURCES_VERSION ? table : nullptr;
}

// A resource id as a number, when it is one (MAKEINTRESOURCEW or "#123").
bool AsNumber(LPCWSTR id, ULONG_PTR* n) {
  if (IS_INTRESOURCE(id)) {
    *n = reinterpret_cast<ULONG_PTR>(id);
    return true;
  }
  if (id[0] != u'#' || !id[1]) return false;
  ULONG_PTR v = 0;
  for (LPCWSTR p = id + 1; *p; ++p) {
    // Testing v before the multiplication keeps it at or below 655359, so a long digit string
    // cannot wrap round to a valid id.
    if (*p < u'0' || *p > u'9' || v > 0xFFFF) return false;
    v = v * 10 + (*p - u'0');
  }
  *n = v;
  // "#65536" gets through the loop but fails here, and is then compared as text.
  return v <= 0xFFFF;
}

bool SameId(LPCWSTR a, LPCWSTR b) {
  ULONG_PTR na = 0, nb = 0;
  const bool numA = AsNumber(a, &na), numB = AsNumber(b, &nb);
  // "#5" equals MAKEINTRESOURCEW(5), but a number never equals a text id.
  if (numA || numB) return numA && numB && na == nb;
  for (; *a && *b; ++a, ++b)
    if (platform::FoldCase(*a) != platform::FoldCase(*b)) return false;
  return *a == *b;
}

}  // namespace

extern "C" HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  if (!lpName || !lpType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const QX_MODULE_RESOURCES* table = TableOf(hModule);
  if (!table) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  for (DWORD i = 0; i < table->resourceCount; ++i) {
    const QX_RESOURCE& r = table->resources[i];
    if (!SameId(r.type, lpType)) continue;
    typeSeen = true;
    if (SameId(r.name, lpName)) return reinterpret_cast<HRSRC>(const_cast<QX_RESOURCE*>(&r));
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<void*>(reinterpret_cast<const QX_RESOURCE*>(hResInfo)->data);
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

extern "C" DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return reinterpret_cast<const QX_RESOURCE*>(hResInfo)->size;
}

extern "C" int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const QX_MODULE_RESOURCES* table = TableOf(hInstance);
  const QX_STRING_RESOURCE* found = nullptr;
  // The scan does not stop at a match, so the last of several entries with the same id wins.
  for (DWORD i = 0; table && i < table->stringCount; ++i)
    if (table->strings[i].id == uID) found = &table->strings[i];
  if (!found) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    return 0;
  }
  int length = 0;
  while (found->text[length]) ++length;
  // A zero size asks for the text in place: lpBuffer then receives a pointer to the module's own
  // string, so it must have room for one.
  if (cchBufferMax == 0) {
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = found->text;
    return length;
  }
  // One place is kept for the null: ten characters into a buffer of four copies three.
  const int copied = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
  std::memcpy(lpBuffer, found->text, static_cast<size_t>(copied) * sizeof(WCHAR));
  lpBuffer[copied] = 0;
  return copied;
}
