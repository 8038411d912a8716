/*
 * Formats a consumer's state as four text values under one registry key, and reads such keys back
 * as rows of strings. Times and counts become text when written, so a reader has nothing to parse.
 * Strings are UTF-8 to the callers and UTF-16 in the registry. A failed registry call leaves data
 * out and is not reported.
 */
#include "wbem/consumers/consumer_record.h"

#include <windows.h>
#include <winreg.h>

#include <ctime>

#include <holders.h>

#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

constexpr char16_t kRecordsKey[] = u"Software\\Quexal\\WBEM\\Consumers";

std::string TimeText(std::chrono::system_clock::time_point t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&s, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return buf;
}

void SetText(HKEY key, const char16_t* name, const std::string& text) {
  const std::u16string wide = FromUtf8(text);
  // The size is in bytes and includes the terminator: "abc" is passed as 8.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
}

std::string GetText(HKEY key, const char16_t* name) {
  DWORD bytes = 0;
  // This first call only asks for the size in bytes; a value that is missing or not a string reads
  // as empty.
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  std::u16string wide(bytes / sizeof(char16_t), u'\0');
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, wide.data(), &bytes) != ERROR_SUCCESS) return {};
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return ToUtf8(wide);
}

}  // namespace

void WriteConsumerRecord(const ConsumerState& state) {
  const std::u16string consumer = state.ns + u":" + state.relpath;
  std::u16string name = consumer;
  for (char16_t& c : name)
    if (c == u'\\') c = u'/';  // one key, not a path of keys
  unique_hkey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kRecordsKey) + u"\\" + name).c_str(), 0, nullptr, 0,
                      KEY_WRITE, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return;
  // The key's name has lost its backslashes, so the exact identity is kept as a value.
  SetText(key.get(), u"Consumer", ToUtf8(consumer));
  // An empty text is written too, so that it replaces a time left by an earlier Runner.
  SetText(key.get(), u"LastDelivery", state.lastDelivery ? TimeText(*state.lastDelivery) : "");
  SetText(key.get(), u"LastFailure", state.lastFailure ? TimeText(*state.lastFailure) + ": " + state.lastError : "");
  SetText(key.get(), u"Counts", std::to_string(state.delivered) + " delivered, " + std::to_string(state.failed) +
                                    " failed, " + std::to_string(state.dropped) + " dropped");
}

std::vector<ConsumerRecord> ReadConsumerRecords() {
  std::vector<ConsumerRecord> out;
  unique_hkey records;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRecordsKey, 0, KEY_READ, records.put()) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    // The call overwrites this with the name's length, so it must start at the buffer's size each
    // time.
    DWORD length = 512;
    if (RegEnumKeyExW(records.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    unique_hkey key;
    // A key deleted since it was listed is skipped and the listing goes on.
    if (RegOpenKeyExW(records.get(), name, 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
    out.push_back({GetText(key.get(), u"Consumer"), GetText(key.get(), u"LastDelivery"),
                   GetText(key.get(), u"LastFailure"), GetText(key.get(), u"Counts")});
  }
  return out;
}

}  // namespace wbem::consumers
