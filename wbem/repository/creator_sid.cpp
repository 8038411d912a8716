/*
 * Reads the account SID from the process token and converts SIDs to and from the array value kept
 * in CreatorSID.
 */
#include "wbem/repository/creator_sid.h"

#include <securitybaseapi.h>

namespace wbem {

std::vector<uint8_t> ProcessAccountSid() {
  DWORD needed = 0;
  // Called without a buffer, this only reports the size needed. It fails by design, so the size is
  // tested instead of the result.
  GetTokenInformation(GetCurrentProcessToken(), TokenUser, nullptr, 0, &needed);
  if (needed < sizeof(TOKEN_USER)) return {};
  std::vector<uint8_t> buffer(needed);
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, buffer.data(), needed, &needed)) return {};
  // The pointer leads into `buffer`, so the SID is copied out before the buffer goes.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

bool RecordsCreator(const ClassDef& cls) {
  const bool part = cls.derives_from(u"__EventFilter") || cls.derives_from(u"__EventConsumer") ||
                    cls.derives_from(u"__FilterToConsumerBinding");
  return part && cls.find_property(u"CreatorSID").has_value();
}

Value CreatorSidValue(const std::vector<uint8_t>& sid) {
  Value::Array bytes;
  bytes.reserve(sid.size());
  for (uint8_t b : sid) bytes.push_back(Value::Unsigned(b));
  return Value::List(std::move(bytes));
}

std::vector<uint8_t> CreatorSidBytes(const Value* value) {
  if (!value) return {};
  const Value::Array* list = value->as_array();
  if (!list) return {};
  std::vector<uint8_t> sid;
  for (const Value& element : *list) {
    const auto byte = element.as_unsigned();
    // One element that is not a byte, such as 256, voids the whole value; a shortened SID could
    // name another account.
    if (!byte || *byte > 0xFF) return {};
    sid.push_back(static_cast<uint8_t>(*byte));
  }
  return sid;
}

}  // namespace wbem
