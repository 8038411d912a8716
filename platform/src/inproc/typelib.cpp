// Type libraries in our text format: parsing, the ITypeLib/ITypeInfo objects, loading from a
// file or a module's TYPELIB resource, and registration under HKCR\TypeLib.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comobject.h"
#include "holders.h"
#include "libloaderapi.h"
#include "objbase.h"
#include "oleauto.h"
#include "platform/src/modules/loader.h"
#include "typelib.h"
#include "utf.h"
#include "winreg.h"
#include "winuser.h"

namespace {

struct CoClass {
  GUID clsid{};
  std::u16string name;
  std::u16string help;
  bool creatable = false;
  // Names in the order the line gives them. The order matters, because index 0 is reported as the
  // default interface.
  std::vector<std::u16string> interfaces;
};

// The parsed form of one text. ParseLibrary fills it and CTypeLib then takes it over and exposes
// it read-only.
struct Library {
  GUID libid{};
  WORD major = 0;
  WORD minor = 0;
  LCID lcid = 0;
  std::u16string name;
  std::u16string help;
  std::vector<CoClass> coclasses;
};

// ---- the text format ----

class LineReader {
 public:
  explicit LineReader(std::string_view line) : mLine(line) {}

  // Returns nothing at the end of the line or in front of a quote, and leaves the quote unread so
  // that Quoted can take it next. A quote inside a word does not end it; just a space or a tab
  // does.
  std::optional<std::string> Word() {
    Skip();
    if (mPos >= mLine.size() || mLine[mPos] == '"') return std::nullopt;
    const size_t start = mPos;
    while (mPos < mLine.size() && mLine[mPos] != ' ' && mLine[mPos] != '\t') ++mPos;
    return std::string(mLine.substr(start, mPos - start));
  }

  // Returns the text between two quotes, or nothing when the next character is not a quote or the
  // closing one is missing. An empty pair gives an empty string, which counts as present.
  std::optional<std::u16string> Quoted() {
    Skip();
    if (mPos >= mLine.size() || mLine[mPos] != '"') return std::nullopt;
    std::string text;
    for (++mPos; mPos < mLine.size(); ++mPos) {
      char c = mLine[mPos];
      if (c == '"') {
        ++mPos;
        return platform::ToUtf16(text);
      }
      if (c == '\\' && mPos + 1 < mLine.size()) c = mLine[++mPos];
      text.push_back(c);
    }
    return std::nullopt;  // unterminated
  }

  bool AtEnd() {
    Skip();
    return mPos >= mLine.size();
  }

 private:
  void Skip() {
    while (mPos < mLine.size() && (mLine[mPos] == ' ' || mLine[mPos] == '\t' || mLine[mPos] == '\r')) ++mPos;
  }
  // A view, not a copy: the text given to the constructor must outlive the reader.
  std::string_view mLine;
  size_t mPos = 0;
};

// Accepts a missing word so that callers can pass the result of Word() straight in and test for
// failure once.
std::optional<GUID> ParseGuid(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  GUID g;
  if (FAILED(IIDFromString(platform::ToUtf16(*word).c_str(), &g))) return std::nullopt;
  return g;
}

std::optional<unsigned> ParseNumber(const std::string& s, unsigned max) {
  // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the sum below cannot
  // overflow. Longer input is refused even when it is just leading zeros.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= max ? std::optional<unsigned>(n) : std::nullopt;
}

// Expects the GUID, version, quoted name and quoted help in that order, then optional lcid
// settings. A false result makes ParseLibrary reject the whole text.
bool ParseLibraryLine(LineReader& r, Library* lib) {
  auto id = ParseGuid(r.Word());
  auto version = r.Word();
  auto name = r.Quoted();
  auto help = r.Quoted();
  if (!id || !version || !name || !help) return false;
  // Splits at the first dot, and both halves are decimal numbers up to 65535. "1.10" gives major 1
  // and minor 10, while "1.2.3" fails because "2.3" is not a number.
  const size_t dot = version->find('.');
  if (dot == std::string::npos) return false;
  auto major = ParseNumber(version->substr(0, dot), 0xFFFF);
  auto minor = ParseNumber(version->substr(dot + 1), 0xFFFF);
  if (!major || !minor) return false;
  *lib = Library{*id, static_cast<WORD>(*major), static_cast<WORD>(*minor), 0, *name, *help, {}};
  // The rest of the line may hold just pairs of lcid and a decimal number. If the pair is
  // repeated, the last one wins; without it the locale stays 0.
  while (!r.AtEnd()) {
    auto word = r.Word();
    if (!word || *word != "lcid") return false;
    auto lcid = r.Word();
    auto n = lcid ? ParseNumber(*lcid, 0xFFFFFF) : std::nullopt;
    if (!n) return false;
    lib->lcid = *n;
  }
  return true;
}

bool ParseCoClassLine(LineReader& r, CoClass* c) {
  auto id = ParseGuid(r.Word());
  auto name = r.Quoted();
  auto help = r.Quoted();
  if (!id || !name || !help) return false;
  *c = CoClass{*id, *name, *help, false, {}};
  while (!r.AtEnd()) {
    auto word = r.Word();
    // Text remains but does not form a word, which means a quoted string stands where a plain word
    // is required.
    if (!word) return false;
    // The word is a flag only ahead of the first interface. In "creatable IFoo creatable" the
    // first sets the flag and the last becomes an interface name.
    if (*word == "creatable" && c->interfaces.empty()) c->creatable = true;
    else c->interfaces.push_back(platform::ToUtf16(*word));
  }
  return true;
}

// Accepts a header line, then one library line, then zero or more coclass lines. A second library
// line, a coclass before the library, or an unknown keyword rejects the text as a whole, so no
// partly read library gets out.
std::optional<Library> ParseLibrary(std::string_view text) {
  Library lib;
  bool header = false, haveLibrary = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line needs no newline. Since start then becomes text.size() + 1, the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Blank lines and lines starting with # may stand even before the header. A # further along a
    // line is ordinary text.
    if (line.empty() || line[0] == '#') continue;
    LineReader r(line);
    auto keyword = r.Word();
    if (!header) {
      // The conditions run from left to right: the keyword is checked first, then the next word
      // must be 1, then nothing may follow.
      if (!keyword || *keyword != "QXTYPELIB" || r.Word() != std::optional<std::string>("1") || !r.AtEnd())
        return std::nullopt;
      header = true;
    } else if (keyword && *keyword == "library" && !haveLibrary) {
      if (!ParseLibraryLine(r, &lib)) return std::nullopt;
      haveLibrary = true;
    } else if (keyword && *keyword == "coclass" && haveLibrary) {
      CoClass c;
      if (!ParseCoClassLine(r, &c)) return std::nullopt;
      lib.coclasses.push_back(std::move(c));
    } else {
      return std::nullopt;
    }
  }
  if (!haveLibrary) return std::nullopt;
  return lib;
}

// ---- the objects ----

HRESULT Documentation(const std::u16string& name, const std::u16string& help, BSTR* pName, BSTR* pDoc,
                      DWORD* pContext, BSTR* pFile) {
  // Each output is optional. Those passed are cleared first, so a failure leaves no stale pointer;
  // the context stays 0 and the file stays null on success too.
  if (pName) *pName = nullptr;
  if (pDoc) *pDoc = nullptr;
  if (pFile) *pFile = nullptr;
  if (pContext) *pContext = 0;
  if (pName && !(*pName = SysAllocString(name.c_str()))) return E_OUTOFMEMORY;
  if (pDoc && !(*pDoc = SysAllocString(help.c_str()))) {
    // Frees the name already allocated, because a caller that gets an error does not expect to own
    // a string.
    if (pName) SysFreeString(*pName), *pName = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Declared ahead because the two classes refer to each other. Members of CCoClassInfo that look
// into the library are defined after CTypeLib, where its type is complete.
class CTypeLib;

// A view of one coclass, made of a library reference and an index. It copies no data: Class()
// looks the entry up on each use, which works because the library's list does not change after
// construction.
class CCoClassInfo final : public ComObject<ITypeInfo> {
 public:
  CCoClassInfo(CTypeLib* lib, UINT index);


  STDMETHODIMP GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
    if (!pRefType) return E_POINTER;
    // Valid indexes run from 0 to cImplTypes - 1 as reported by GetTypeAttr. The handle returned
    // is the same index.
    if (index >= Class().interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = index;
    return S_OK;
  }
  STDMETHODIMP GetImplTypeFlags(UINT index, INT* pFlags) override {
    if (!pFlags) return E_POINTER;
    if (index >= Class().interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pFlags = index == 0 ? IMPLTYPEFLAG_FDEFAULT : 0;
    return S_OK;
  }
  STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* pName, BSTR* pDoc, DWORD* pContext, BSTR* pFile) override {
    // Only the coclass itself has documentation here, so a member id other than MEMBERID_NIL is
    // not found.
    if (memid != MEMBERID_NIL) return TYPE_E_ELEMENTNOTFOUND;
    return Documentation(Class().name, Class().help, pName, pDoc, pContext, pFile);
  }
  STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  // Counterpart of the new in GetTypeAttr; callers must hand the structure back here instead of
  // freeing it themselves.
  STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* p) override { delete p; }

 private:
  ~CCoClassInfo() override;
  const CoClass& Class() const;
  com_ptr<CTypeLib> mLib;  // the type information keeps its library alive
  // Must be below the number of coclasses. GetTypeInfo checks this before it creates the object,
  // and Class() does not check again.
  UINT mIndex;
};

class CTypeLib final : public ComObject<ITypeLib> {
 public:
  explicit CTypeLib(Library lib) : mLib(std::move(lib)) {}


  STDMETHODIMP_(UINT) GetTypeInfoCount() override { return static_cast<UINT>(mLib.coclasses.size()); }
  // Makes a new object per call, so two requests for one index return different pointers. The
  // output is null when the index is out of range.
  STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (index >= mLib.coclasses.size()) return TYPE_E_ELEMENTNOTFOUND;
    return platform::ComBarrier([&] {
      *pp = MakeComObject<CCoClassInfo>(this, index).detach();
      return S_OK;
    });
  }
  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pKind) override {
    if (!pKind) return E_INVALIDARG;
    if (index >= mLib.coclasses.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pKind = TKIND_COCLASS;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    // Compares class ids in file order, so if two coclasses share an id the first one is returned.
    for (UINT i = 0; i < mLib.coclasses.size(); ++i)
      if (mLib.coclasses[i].clsid == guid) return GetTypeInfo(i, pp);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The system kind is fixed to SYS_WIN64, which makes RegisterTypeLib store the path under the
  // win64 subkey that LoadRegTypeLib reads. The caller gives the structure back through
  // ReleaseTLibAttr.
  STDMETHODIMP GetLibAttr(TLIBATTR** pp) override {
    if (!pp) return E_INVALIDARG;
    return platform::ComBarrier([&] {
      *pp = new TLIBATTR{mLib.libid, mLib.lcid, SYS_WIN64, mLib.major, mLib.minor, LIBFLAG_FHASDISKIMAGE};
      return S_OK;
    });
  }
  STDMETHODIMP GetDocumentation(INT index, BSTR* pName, BSTR* pDoc, DWORD* pContext, BSTR* pFile) override {
    // Index -1 stands for the library itself; 0 and up select a coclass.
    if (index == -1) return Documentation(mLib.name, mLib.help, pName, pDoc, pContext, pFile);
    if (index < 0 || static_cast<size_t>(index) >= mLib.coclasses.size()) return TYPE_E_ELEMENTNOTFOUND;
    const CoClass& c = mLib.coclasses[static_cast<size_t>(index)];
    return Documentation(c.name, c.help, pName, pDoc, pContext, pFile);
  }
  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* p) override { delete p; }

  const Library& Lib() const { return mLib; }

 private:
  ~CTypeLib() override = default;

  Library mLib;
};

CCoClassInfo::CCoClassInfo(CTypeLib* lib, UINT index) : mLib(lib), mIndex(index) {}
CCoClassInfo::~CCoClassInfo() = default;
const CoClass& CCoClassInfo::Class() const { return mLib->Lib().coclasses[mIndex]; }

HRESULT CCoClassInfo::GetTypeAttr(TYPEATTR** pp) {
  if (!pp) return E_INVALIDARG;
  return platform::ComBarrier([&] {
    // The braces zero the structure, so fields not set below, such as the counts of functions and
    // variables, read as 0.
    auto* attr = new TYPEATTR{};
    attr->guid = Class().clsid;
    attr->lcid = mLib->Lib().lcid;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->typekind = TKIND_COCLASS;
    attr->cImplTypes = static_cast<WORD>(Class().interfaces.size());
    attr->cbAlignment = 8;
    attr->wTypeFlags = Class().creatable ? TYPEFLAG_FCANCREATE : 0;
    *pp = attr;
    return S_OK;
  });
}

HRESULT CCoClassInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (!ppTLib) return E_INVALIDARG;
  // The reference is taken for the caller, who must release it. It is separate from the one this
  // object holds.
  mLib->AddRef();
  *ppTLib = mLib.get();
  if (pIndex) *pIndex = mIndex;
  return S_OK;
}

}  // namespace

namespace {

// ---- loading ----

bool IsElf(const std::string& path) {
  // A file shorter than four bytes fails the read and so counts as text, not as a module.
  char magic[4] = {};
  std::ifstream f(path, std::ios::binary);
  // The literal is in two pieces because E is a hexadecimal digit: written as one, the escape
  // would take it in as part of \x7fE.
  return f.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Nothing means the file could not be opened. An empty file gives an empty string, which
// ParseLibrary later rejects for having no library line.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The TYPELIB resource `id` of a module file, loaded for the time of the copy if it is not yet.
HRESULT ReadModuleLibrary(LPCOLESTR file, WORD id, std::string* text) {
  // This lookup adds no reference to a module that is already loaded, so the function may free
  // only a module it loaded itself. That is what loadedHere records.
  HMODULE module = GetModuleHandleW(file);
  bool loadedHere = false;
  if (!module) {
    module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    loadedHere = true;
  }
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), u"TYPELIB")) {
    const void* data = LockResource(LoadResource(module, res));
    // Copies the bytes out before the module is freed, since the resource pointer refers to memory
    // inside the module.
    text->assign(static_cast<const char*>(data), SizeofResource(module, res));
    hr = S_OK;
  }
  if (loadedHere) FreeLibrary(module);
  return hr;
}

// Splits "path\N" into the path and resource N when the whole text is not a file.
std::u16string SplitResourceIndex(std::u16string path, WORD* id, bool exists) {
  *id = 1;
  if (exists) return path;
  // For C:\a\b.dll\2 this yields the path C:\a\b.dll and resource 2. A last part that is empty or
  // not a number from 1 to 65535 leaves the path whole and the id at 1.
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == std::u16string::npos || slash + 1 == path.size()) return path;
  unsigned n = 0;
  for (size_t i = slash + 1; i < path.size(); ++i) {
    // Testing n before it grows keeps the value small: from 65535 the next step gives at most
    // 655359, and the digit after that ends the loop.
    if (path[i] < u'0' || path[i] > u'9' || n > 0xFFFF) return path;
    n = n * 10 + (path[i] - u'0');
  }
  if (n == 0 || n > 0xFFFF) return path;
  *id = static_cast<WORD>(n);
  return path.substr(0, slash);
}

std::u16string GuidText(REFGUID g) {
  WCHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

// Lowercase with no leading zeros, so decimal 1033 becomes 409 and 10 becomes a. Registry keys for
// versions and locales are built from this form.
std::u16string Hex(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", n);
  return platform::ToUtf16(buf);
}

// Registration and removal both take the subkey name from here, so they agree on it. For a kind
// not listed the result is null, which both turn into E_INVALIDARG.
const char16_t* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16: return u"win16";
    case SYS_WIN32: return u"win32";
    case SYS_MAC: return u"mac";
    case SYS_WIN64: return u"win64";
  }
  return nullptr;
}

LONG SetString(HKEY root, const std::u16string& key, LPCWSTR name, const std::u16string& value) {
  // The byte count includes the terminating NUL: a value of two characters is stored as (2 + 1) *
  // 2 = 6 bytes.
  return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// Version 1.10 of a library gives TypeLib\{libid}\1.a, as both numbers are written in hexadecimal.
std::u16string VersionKey(REFGUID libid, WORD major, WORD minor) {
  return u"TypeLib\\" + GuidText(libid) + u"\\" + Hex(major) + u"." + Hex(minor);
}

// Tells whether a key still has children that should keep it. With onlyLocales set, just names
// made up of hexadecimal digits count. A key that cannot be opened counts as having none.
bool HasSubkeys(HKEY root, const std::u16string& key, bool onlyLocales) {
  unique_hkey k;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) return false;
  bool found = false;
  for (DWORD i = 0; !found; ++i) {
    WCHAR name[256];
    DWORD chars = 256;
    // The end of the list and a real error both stop the loop, and the answer is then that nothing
    // was found.
    if (RegEnumKeyExW(k.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!onlyLocales) {
      found = true;
      break;
    }
    // Locale subkeys are hexadecimal numbers; FLAGS and HELPDIR are not.
    bool hex = chars > 0;
    // Here 0 and 409 pass as locales, while FLAGS fails at its L and HELPDIR at its H.
    for (DWORD c = 0; c < chars; ++c) {
      const WCHAR ch = name[c];
      hex = hex && ((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F'));
    }
    found = hex;
  }
  return found;
}

}  // namespace

extern "C" HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  if (!szFile) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    DWORD error = 0;
    std::string posix = platform::modules::ModuleFileFromWindowsPath(szFile, &error);
    struct stat st;
    // The full text is tried as a regular file first, so a file whose name is a number is not
    // mistaken for a resource index.
    const bool exists = !error && ::stat(posix.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    WORD id = 1;
    const std::u16string file = SplitResourceIndex(szFile, &id, exists);
    if (!exists) {
      posix = platform::modules::ModuleFileFromWindowsPath(file, &error);
      if (error || ::stat(posix.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TYPE_E_CANTLOADLIBRARY;
    }
    // The content decides, not the extension: an ELF file is searched for a TYPELIB resource and
    // other files are parsed as text.
    const bool isModule = IsElf(posix);
    std::string text;
    if (isModule) {
      const HRESULT hr = ReadModuleLibrary(file.c_str(), id, &text);
      if (FAILED(hr)) return hr;
    } else {
      auto content = ReadWholeFile(posix);
      if (!content) return TYPE_E_CANTLOADLIBRARY;
      text = std::move(*content);
    }
    auto lib = ParseLibrary(text);
    if (!lib) return TYPE_E_INVDATAREAD;
    // The object must exist before registration, because RegisterTypeLib reads the id, version and
    // names through the interface.
    com_ptr<ITypeLib> result;
    *result.put() = MakeComObject<CTypeLib>(std::move(*lib)).detach();
    // REGKIND_DEFAULT registers text files but not modules, REGKIND_REGISTER registers both, and
    // REGKIND_NONE neither.
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && !isModule)) {
      // Registers the text as the caller gave it, with a trailing resource number if there was
      // one, so that a later load by id reaches the same resource.
      const HRESULT hr = RegisterTypeLib(result.get(), szFile, nullptr);
      if (FAILED(hr)) return hr;
    }
    *pptlib = result.release();
    return S_OK;
  });
}

extern "C" HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib);
}

extern "C" HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                         ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    const std::u16string version = VersionKey(rguid, wVerMajor, wVerMinor);
    // Tries the requested locale, then the neutral locale 0. The version has to match exactly; no
    // nearby version is searched.
    for (LCID l : {lcid, static_cast<LCID>(0)}) {
      const std::u16string key = version + u"\\" + Hex(l) + u"\\win64";
      // A path that does not fit into 1024 characters makes the read fail, and the loop goes on as
      // if that locale had no entry.
      WCHAR path[1024];
      DWORD size = sizeof path;
      if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, path,
                       &size) == ERROR_SUCCESS)
        return LoadTypeLibEx(path, REGKIND_NONE, pptlib);
    }
    return TYPE_E_LIBNOTREGISTERED;
  });
}

extern "C" HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (!ptlib || !szFullPath) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copying the structure lets it be released at once, so the early returns below need no
    // cleanup for it.
    const TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    unique_bstr name, help;
    hr = ptlib->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    const char16_t* kindName = SysKindName(a.syskind);
    if (!kindName) return E_INVALIDARG;

    const std::u16string path = szFullPath;
    std::u16string helpDir;
    if (szHelpDir) {
      helpDir = szHelpDir;
    } else {
      const size_t slash = path.find_last_of(u"\\/");
      helpDir = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
    }
    const std::u16string version = VersionKey(a.guid, a.wMajorVerNum, a.wMinorVerNum);
    // The version key shows the help text, or the library's name when the help is missing or
    // empty.
    const std::u16string shown = help.get() && *help.get() ? help.get() : (name.get() ? name.get() : u"");
    // The writes run in order and stop at the first failure; values already written remain. For
    // locale 1033 the path goes under 409\win64 below the version key.
    LONG e = SetString(HKEY_CLASSES_ROOT, version, nullptr, shown);
    if (!e) e = SetString(HKEY_CLASSES_ROOT, version + u"\\" + Hex(a.lcid) + u"\\" + kindName, nullptr, path);
    // Drops the disk image flag before storing the rest in decimal. A CTypeLib sets no other flag,
    // so for it the value is 0.
    if (!e) e = SetString(HKEY_CLASSES_ROOT, version + u"\\FLAGS", nullptr, platform::ToUtf16(std::to_string(a.wLibFlags & ~LIBFLAG_FHASDISKIMAGE)));
    if (!e) e = SetString(HKEY_CLASSES_ROOT, version + u"\\HELPDIR", nullptr, helpDir);
    return e ? TYPE_E_REGISTRYACCESS : S_OK;
  });
}

extern "C" HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                            SYSKIND syskind) {
  const char16_t* kindName = SysKindName(syskind);
  if (!kindName) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    const std::u16string version = VersionKey(libID, wVerMajor, wVerMinor);
    const std::u16string locale = version + u"\\" + Hex(lcid);
    const std::u16string kind = locale + u"\\" + kindName;
    unique_hkey k;
    // Checks that this exact registration exists before anything is deleted, so an unknown
    // version, locale or system kind changes nothing.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kind.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) {
      return TYPE_E_REGISTRYACCESS;
    }
    // Closes the handle first, so the key is not held open by this function while it is being
    // deleted.
    k.reset();
    if (RegDeleteTreeW(HKEY_CLASSES_ROOT, kind.c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    // Cleans up from the inside out. The locale key goes only when no other system kind is
    // registered below it.
    if (!HasSubkeys(HKEY_CLASSES_ROOT, locale, false)) RegDeleteKeyW(HKEY_CLASSES_ROOT, locale.c_str());
    // Looks just for locales, because FLAGS and HELPDIR would otherwise keep the version forever.
    // With locales 0 and 409 registered, removing 409 leaves the version; removing 0 as well
    // deletes it together with those two keys.
    if (!HasSubkeys(HKEY_CLASSES_ROOT, version, true)) {
      if (RegDeleteTreeW(HKEY_CLASSES_ROOT, version.c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
      const std::u16string library = u"TypeLib\\" + GuidText(libID);
      // The library key stays as long as another version is registered below it.
      if (!HasSubkeys(HKEY_CLASSES_ROOT, library, false)) RegDeleteKeyW(HKEY_CLASSES_ROOT, library.c_str());
    }
    return S_OK;
  });
}
