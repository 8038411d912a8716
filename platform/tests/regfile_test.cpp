// .reg import and export: the round trip, the exact text, and malformed files that change nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "regfile.h"
#include "testing/machine_root.h"

namespace {

// Checks .reg import and export against a registry root that lives as long as the test's scope.
// Small helpers create keys, store raw bytes, export a tree and convert between UTF-16LE bytes and
// text. Good input is judged by a second export, by exact text or by reading values back. Bad
// input is judged by the error code, the reported line and an export that must equal the one taken
// before. The helpers that return a value use EXPECT, because a gtest ASSERT needs a void
// function, so a test goes on after their failures.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// Starts at offset 2 to skip the byte order mark without checking it, so the caller has to check
// it first. An odd last byte is dropped. The unsigned casts stop sign extension: a low byte of E9
// would otherwise turn 00E9 into FFE9.
std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

// Makes missing parents too, and opens the key if it exists. The caller owns the handle and must
// close it.
HKEY Create(HKEY parent, const WCHAR* path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  return k;
}

// The size is in bytes and is stored as given, so the caller decides whether a string's terminator
// is included: u"x" with 4 keeps it, with 2 drops it.
void Set(HKEY k, const WCHAR* name, DWORD type, const void* data, size_t size) {
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)), ERROR_SUCCESS);
}

std::string Export(const WCHAR* path) {
  std::string bytes;
  platform::RegFileError error;
  EXPECT_EQ(platform::ExportRegText(path, &bytes, &error), ERROR_SUCCESS) << error.message;
  return bytes;
}

// A tree with every type and the awkward cases: unterminated and multi-line strings, escapes,
// long hex lists, sizes a type does not expect, names outside ASCII.
void BuildSampleTree() {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Sample");
  // A null name addresses the key's default value. Seven characters and the terminator make 16
  // bytes.
  Set(k, nullptr, REG_SZ, u"default", 16);
  Set(k, u"Path", REG_SZ, u"C:\\Dir with \"quotes\"", 42);
  // Three characters in 6 bytes, so no terminator is stored.
  Set(k, u"Unterminated", REG_SZ, u"abc", 6);
  Set(k, u"Lines", REG_SZ, u"one\r\ntwo", 18);
  // Three bytes cannot be whole UTF-16 units, so a quoted string could not carry this value back
  // unchanged.
  Set(k, u"Odd", REG_SZ, "abc", 3);
  const DWORD ten = 10;
  Set(k, u"Count", REG_DWORD, &ten, 4);
  // Only two of the four bytes are stored; a dword: entry would bring back four.
  Set(k, u"ShortDword", REG_DWORD, &ten, 2);
  const ULONGLONG big = 0x1000;
  Set(k, u"Big", REG_QWORD, &big, 8);
  Set(k, u"Expand", REG_EXPAND_SZ, u"%SystemRoot%\\system32\\drivers\\etc\\hosts-and-more-text", 104);
  // The literal adds its own terminator, giving a, NUL, b, NUL, NUL: 5 units, 10 bytes.
  Set(k, u"Multi", REG_MULTI_SZ, u"a\0b\0", 10);
  Set(k, u"Empty", REG_BINARY, nullptr, 0);
  Set(k, u"None", REG_NONE, nullptr, 0);
  std::vector<BYTE> raw(200);
  // The product is cut to a byte, so i = 37 gives 259 - 256 = 3. The 200 bytes all differ, and a
  // lost or swapped one shows up after the hex list is wrapped.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i * 7);
  Set(k, u"Raw", REG_BINARY, raw.data(), raw.size());
  Set(k, u"Name \\ with \"escapes\"", REG_SZ, u"", 2);
  Set(k, u"Big endian", REG_DWORD_BIG_ENDIAN, "\0\0\0\1", 4);
  RegCloseKey(k);
  k = Create(HKEY_LOCAL_MACHINE, u"Software\\Sample\\Sub\\D\u00E9j\u00E0 vu");
  Set(k, u"\u65E5\u672C", REG_SZ, u"\u8A9E", 4);
  RegCloseKey(k);
  // A key with no values has to come through as a bare section line.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Sample\\EmptyKey"));
}

TEST(RegFile, ExportImportExportGivesTheSameFile) {
  std::string first;
  {
    qxtesting::ScopedMachineRoot root;
    BuildSampleTree();
    // The first root ends with this block, so the import below cannot lean on keys left from the
    // build.
    first = Export(u"HKEY_LOCAL_MACHINE\\Software\\Sample");
  }
  qxtesting::ScopedMachineRoot empty;
  platform::RegFileError error;
  ASSERT_EQ(platform::ImportRegText(first, &error), ERROR_SUCCESS) << error.line << ": " << error.message;
  // The path is spelled with a short root and in lower case, yet the bytes must match. The export
  // therefore has to write the stored spelling and the full root name, not the caller's.
  EXPECT_EQ(Export(u"HKLM\\software\\sample"), first);

  // The data survived byte for byte, not only its text.
  BYTE buf[8];
  DWORD size = sizeof(buf), type = 0;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Sample", 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(k, u"Odd", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), "abc");
  RegCloseKey(k);
}

TEST(RegFile, ExportWritesTheEditorsText) {
  qxtesting::ScopedMachineRoot root;
  HKEY k = Create(HKEY_CLASSES_ROOT, u"QX.Example");
  Set(k, nullptr, REG_SZ, u"Example \"One\"", 28);
  const DWORD level = 0x2a;
  Set(k, u"Level", REG_DWORD, &level, 4);
  // The prefix "Raw"=hex: takes 10 columns and each byte with its comma 3. After 22 bytes the line
  // is at 76, which is not past the limit, so a 23rd goes on it and the other 7 move to the next
  // line.
  std::vector<BYTE> raw(30, 0xAB);
  Set(k, u"Raw", REG_BINARY, raw.data(), raw.size());
  Set(k, u"Text", REG_SZ, u"a\\b", 8);
  RegCloseKey(k);
  RegCloseKey(Create(HKEY_CLASSES_ROOT, u"QX.Example\\CLSID"));

  const std::u16string expected =
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"[HKEY_CLASSES_ROOT\\QX.Example]\r\n"
      u"@=\"Example \\\"One\\\"\"\r\n"
      u"\"Level\"=dword:0000002a\r\n"
      // Wrapped once a line passes 76 columns, as the registry editor does.
      u"\"Raw\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\r\n"
      u"  ab,ab,ab,ab,ab,ab,ab\r\n"
      u"\"Text\"=\"a\\\\b\"\r\n"
      u"\r\n"
      u"[HKEY_CLASSES_ROOT\\QX.Example\\CLSID]\r\n"
      u"\r\n";
  const std::string bytes = Export(u"HKCR\\qx.example");
  // Fatal on failure, because FromUtf16Le drops these two bytes unseen.
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(FromUtf16Le(bytes), expected);
}

TEST(RegFile, ImportAcceptsUtf8ContinuationsCommentsAndDeletions) {
  qxtesting::ScopedMachineRoot root;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Old\\Deep");
  RegCloseKey(k);
  k = Create(HKEY_LOCAL_MACHINE, u"Software\\Keep");
  Set(k, u"Gone", REG_SZ, u"x", 4);
  Set(k, u"Stays", REG_SZ, u"y", 4);
  RegCloseKey(k);

  // The lines end in a bare LF here. The LogFolder text ends in an escaped backslash followed by
  // the closing quote, so escapes must be read in pairs: taking the last backslash with the quote
  // would leave the string open. The two NeverThere lines delete things that do not exist, which
  // must not fail the import.
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
      "\n"
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Quexal\\WBEM]\n"
      "\"LogLevel\"=dword:2\n"
      "\"LogFolder\"=\"C:\\\\logs\\\\\"\n"
      "\"Multi\"=hex(7):61,00,00,00,\\\n"
      "    62,00,00,00,00,00\n"
      "@=\"caf\xC3\xA9\"\n"
      "\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\NeverThere]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
      "\"Gone\"=-\n"
      "\"NeverThere\"=-\n";
  platform::RegFileError error;
  ASSERT_EQ(platform::ImportRegText(text, &error), ERROR_SUCCESS) << error.line << ": " << error.message;

  DWORD level = 0, size = 4;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogLevel", RRF_RT_REG_DWORD, nullptr, &level,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(level, 2u);
  WCHAR buf[32];
  // The size is both input and output, so it is set to the full buffer again before each read.
  size = sizeof(buf);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogFolder", RRF_RT_REG_SZ, nullptr, buf,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"C:\\logs\\");
  size = sizeof(buf);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"Multi", RRF_RT_REG_MULTI_SZ, nullptr, buf,
                         &size),
            ERROR_SUCCESS);
  // The ten bytes joined over the continuation give 5 units, including the empty string that ends
  // the list.
  EXPECT_EQ(std::u16string(buf, size / 2), std::u16string(u"a\0b\0\0", 5));
  size = sizeof(buf);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", nullptr, RRF_RT_REG_SZ, nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"caf\u00E9");

  // Old had the subkey Deep, so the deletion line has to take the whole tree.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Old", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  size = sizeof(buf);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Keep", u"Gone", RRF_RT_ANY, nullptr, buf, &size),
            ERROR_FILE_NOT_FOUND);
  size = sizeof(buf);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Keep", u"Stays", RRF_RT_ANY, nullptr, buf, &size),
            ERROR_SUCCESS);
}

TEST(RegFile, MalformedFilesNameTheLineAndChangeNothing) {
  // Each body follows a header and three good lines that change the registry, so a file that
  // is not imported all or nothing leaves a trace.
  const std::string prefix =
      "Windows Registry Editor Version 5.00\r\n[HKLM\\Sentinel]\r\n\"V\"=\"after\"\r\n[HKLM\\Partial]\r\n";
  // Body lines count from 1 and are added to this. The bad hex list that breaks on its second
  // line, for example, is reported as 4 + 2 = 6.
  const unsigned prefixLines = 4;
  struct Case {
    const char* body;
    unsigned line;        // within the body
    const char* message;  // part of the message
  } cases[] = {
      {"[HKEY_NOWHERE\\X]\r\n", 1, "unknown root"},
      {"[HKLM\\A\\\\B]\r\n", 1, "empty key name"},
      {"[HKLM\\A\r\n", 1, "must end with ']'"},
      {"[-HKEY_LOCAL_MACHINE]\r\n", 1, "root key cannot be deleted"},
      {"\"x\"=\"unterminated\r\n", 1, "no closing quote"},
      {"\"x\"=\"C:\\path\"\r\n", 1, "backslash"},
      {"\"x\"=\"a\" junk\r\n", 1, "after the closing quote"},
      {"\"x\" \"y\"\r\n", 1, "expected '='"},
      {"\"x\"=dword:123456789\r\n", 1, "1 to 8 hex digits"},
      {"\"x\"=dword:12g4\r\n", 1, "1 to 8 hex digits"},
      {"\"x\"=hex:01,zz\r\n", 1, "expected a hex byte"},
      {"\"x\"=hex:01,02,\\\r\n  03,0x\r\n", 2, "expected ',' between"},
      {"\"x\"=hex:01,\\\r\n", 1, "past the end"},
      {"\"x\"=hex(q):01\r\n", 1, "hex(type)"},
      {"\"x\"=word:1\r\n", 1, "unknown value data"},
      {"\"x\"=\r\n", 1, "no data"},
      {"[-HKLM\\A]\r\n\"x\"=\"y\"\r\n", 2, "cannot follow a [-key]"},
      {"\r\ngarbage\r\n", 2, "expected a [key] line"},
      {"\"x\"=\"\xC3\x28\"\r\n", 1, "UTF-8"},
  };
  qxtesting::ScopedMachineRoot root;
  HKEY sentinel = Create(HKEY_LOCAL_MACHINE, u"Sentinel");
  Set(sentinel, u"V", REG_SZ, u"before", 14);
  RegCloseKey(sentinel);
  // Taken with V still "before" and no Partial key; an import that applied the prefix would alter
  // both.
  const std::string before = Export(u"HKLM");
  for (const auto& c : cases) {
    platform::RegFileError error;
    EXPECT_EQ(platform::ImportRegText(prefix + c.body, &error), ERROR_INVALID_DATA) << c.body;
    EXPECT_EQ(error.line, prefixLines + c.line) << c.body;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.body << " -> " << error.message;
  }
  struct HeaderCase {
    std::string text;
    unsigned line;
  } headers[] = {
      {"REGEDIT4\r\n", 1},
      {"Windows Registry Editor Version 4.00\r\n", 1},
      {"\xFF\xFEW", 0},  // half a UTF-16 character
      {Utf16Le(u"Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\B]\r\n\"x\"=dword:\r\n"), 4},
  };
  for (const auto& h : headers) {
    platform::RegFileError error;
    EXPECT_EQ(platform::ImportRegText(h.text, &error), ERROR_INVALID_DATA);
    EXPECT_EQ(error.line, h.line);
  }
  EXPECT_EQ(Export(u"HKLM"), before);
}

TEST(RegFile, StoreRefusalRollsBackTheWholeImport) {
  qxtesting::ScopedMachineRoot root;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Volatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKLM\\First]\r\n\"V\"=dword:1\r\n\r\n"
      "[HKLM\\Volatile\\Stable]\r\n";
  platform::RegFileError error;
  EXPECT_EQ(platform::ImportRegText(text, &error), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(error.line, 6u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"First", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST(RegFile, ExportOfAMissingKeyFails) {
  qxtesting::ScopedMachineRoot root;
  std::string bytes;
  platform::RegFileError error;
  // A known root with a missing key and a root name that does not exist give different codes.
  EXPECT_EQ(platform::ExportRegText(u"HKLM\\Software\\Missing", &bytes, &error), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::ExportRegText(u"HKXX\\Software", &bytes, &error), ERROR_INVALID_PARAMETER);
}

}  // namespace
