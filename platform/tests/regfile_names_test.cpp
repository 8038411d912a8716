// .reg import of names the export could not write back or the registry API could not address
// (cases found by the .reg fuzzer): they are refused with their line, and nothing changes.
// Such characters in string data are fine: they come back through export as hex(1).
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "regfile.h"
#include "testing/machine_root.h"

namespace {

using namespace std::string_literals;

// Imports .reg text that has a carriage return or NUL inside a name or a string, and judges the
// result through the registry's own export. Both tests put this well-formed header before the odd
// line, so there is already a change to make when that line is reached. A refused text must leave
// the export as it was, while an accepted one must survive export, deletion and a second import.
const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\Names]\r\n\"Before\"=dword:1\r\n";

std::string Export(const char16_t* path) {
  std::string bytes;
  platform::RegFileError error;
  EXPECT_EQ(platform::ExportRegText(path, &bytes, &error), ERROR_SUCCESS) << error.message;
  return bytes;
}

TEST(RegFileNames, CarriageReturnOrNulInANameIsRefused) {
  // The s suffix keeps the bytes after an inner NUL; a conversion from a plain literal would stop
  // there.
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {"\"Mul\0\0ti\"=hex(7):61,00,00,00\r\n"s, "value name cannot hold"},
      {"\"Cou\rnt\"=dword:2\r\n"s, "value name cannot hold"},
      {"\"\r\"=\"x\"\r\n"s, "value name cannot hold"},
      {"[HKLM\\Names\\A\0B]\r\n"s, "key name cannot hold"},
      {"[HKLM\\Names\\A\rB]\r\n"s, "key name cannot hold"},
      {"[-HKLM\\Names\\A\rB]\r\n"s, "key name cannot hold"},
  };
  qxtesting::ScopedMachineRoot root;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Names", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  const std::string before = Export(u"HKLM\\Names");
  for (const auto& c : cases) {
    platform::RegFileError error;
    EXPECT_EQ(platform::ImportRegText(kHeader + c.body, &error), ERROR_INVALID_DATA) << c.body;
    EXPECT_EQ(error.line, 5u) << c.body;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.body << " -> " << error.message;
    // "Before" would show up here if the header's lines were applied ahead of the refusal.
    EXPECT_EQ(Export(u"HKLM\\Names"), before) << c.body;
  }
}

TEST(RegFileNames, CarriageReturnAndNulInStringDataComeBackThroughExport) {
  qxtesting::ScopedMachineRoot root;
  platform::RegFileError error;
  ASSERT_EQ(platform::ImportRegText(kHeader + "\"S\"=\"a\rb\0c\"\r\n"s, &error), ERROR_SUCCESS) << error.message;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Names", 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR data[8] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExW(k, u"S", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  // The size is 12 bytes, so 6 units: a, CR, b, NUL, c and the terminator. The explicit length
  // carries the comparison past the inner NUL.
  EXPECT_EQ(std::u16string(data, size / sizeof(WCHAR)), std::u16string(u"a\rb\0c\0", 6));

  const std::string first = Export(u"HKLM\\Names");
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Names"), ERROR_SUCCESS);
  ASSERT_EQ(platform::ImportRegText(first, &error), ERROR_SUCCESS) << error.message;
  EXPECT_EQ(Export(u"HKLM\\Names"), first);
}

}  // namespace
