// Security descriptors: the SDDL parser, the self-relative layout it builds, the readers of
// that layout, and what a descriptor means for the files under the root.
#include "platform/src/kernel/security.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/kernel/errors.h"
#include "sddl.h"
#include "securitybaseapi.h"
#include "winbase.h"

namespace platform::kernel {
namespace {

using Bytes = std::vector<BYTE>;

// Turns descriptor text into one contiguous binary block and reads such blocks back.
// ParseDescriptor strips blanks, cuts the text into owner, group, DACL and SACL sections, has each
// parsed into bytes, and joins them behind a header that holds their offsets; a malformed part
// throws SddlError, which the exported converter turns into the last error. The readers follow
// those offsets, with zero for an absent part, and ModeFromSecurity reduces the DACL to Unix
// permission bits. The account aliases serve both the parser and that reduction.
struct Alias {
  std::u16string_view name;
  BYTE authority;
  std::initializer_list<DWORD> subAuthorities;
};

// The account aliases the platform knows; any other two-letter alias names nobody here.
const Alias kAliases[] = {
    {u"WD", 1, {0}},        {u"CO", 3, {0}},        {u"CG", 3, {1}},        {u"OW", 3, {4}},
    {u"NU", 5, {2}},        {u"IU", 5, {4}},        {u"SU", 5, {6}},        {u"AN", 5, {7}},
    {u"AU", 5, {11}},       {u"SY", 5, {18}},       {u"LS", 5, {19}},       {u"NS", 5, {20}},
    {u"BA", 5, {32, 544}},  {u"BU", 5, {32, 545}},  {u"BG", 5, {32, 546}},  {u"PU", 5, {32, 547}},
    {u"BO", 5, {32, 551}},  {u"RD", 5, {32, 555}},
};

struct Right {
  std::u16string_view name;
  DWORD mask;
};

// The same letters differ by field: WD is WRITE_DAC here but the SID S-1-1-0 as an account, and FA
// is a file mask here but an audit flag in kAceFlags.
const Right kRights[] = {
    {u"GA", GENERIC_ALL},   {u"GR", GENERIC_READ},  {u"GW", GENERIC_WRITE}, {u"GX", GENERIC_EXECUTE},
    {u"RC", READ_CONTROL},  {u"SD", DELETE},        {u"WD", WRITE_DAC},     {u"WO", WRITE_OWNER},
    {u"FA", 0x001F01FF},    {u"FR", 0x00120089},    {u"FW", 0x00120116},    {u"FX", 0x001200A0},
    {u"KA", 0x000F003F},    {u"KR", 0x00020019},    {u"KW", 0x00020006},    {u"KX", 0x00020019},
    {u"CC", 0x1},           {u"DC", 0x2},           {u"LC", 0x4},           {u"SW", 0x8},
    {u"RP", 0x10},          {u"WP", 0x20},          {u"DT", 0x40},          {u"LO", 0x80},
    {u"CR", 0x100},
};

struct Flag {
  std::u16string_view name;
  BYTE bit;
};

const Flag kAceFlags[] = {{u"CI", CONTAINER_INHERIT_ACE}, {u"OI", OBJECT_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
                          {u"IO", INHERIT_ONLY_ACE},      {u"ID", INHERITED_ACE},      {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
                          {u"FA", FAILED_ACCESS_ACE_FLAG}};

// Lays a SID out as revision, sub-authority count, six authority bytes with the highest first,
// then 4 bytes per sub-authority in the machine's byte order. S-1-5-32-544 has two sub-authorities
// and takes 8 + 4 * 2 = 16 bytes. The count must fit in its one byte.
Bytes MakeSid(BYTE authority, const DWORD* subs, size_t count) {
  Bytes sid(8 + 4 * count, 0);
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(count);
  sid[7] = authority;
  std::memcpy(sid.data() + 8, subs, 4 * count);
  return sid;
}

// Thrown inside the parser; the exported function turns it into the last error.
struct SddlError {
  DWORD code;
};

[[noreturn]] void Malformed() { throw SddlError{ERROR_INVALID_PARAMETER}; }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

uint64_t ParseNumber(std::u16string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Sixteen digits cannot overflow 64 bits in either base: sixteen F's fill them exactly, and
  // sixteen nines stay below 10^16. Leading zeros count towards the limit, the 0x does not.
  if (text.empty() || text.size() > 16) Malformed();
  uint64_t value = 0;
  for (char16_t c : text) {
    int digit;
    if (IsDigit(c))
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      Malformed();
    if (digit >= base) Malformed();
    value = value * base + digit;
  }
  return value;
}

// "S-1-5-32-544" or a two-letter alias.
Bytes ParseSid(std::u16string_view text) {
  if (text.size() == 2) {
    for (const Alias& alias : kAliases)
      if (alias.name == text) return MakeSid(alias.authority, alias.subAuthorities.begin(), alias.subAuthorities.size());
    // Two capitals missing from the table are well formed but unknown, hence ERROR_NONE_MAPPED;
    // anything else of this length is a syntax error.
    if (text[0] >= u'A' && text[0] <= u'Z' && text[1] >= u'A' && text[1] <= u'Z') throw SddlError{ERROR_NONE_MAPPED};
    Malformed();
  }
  if (text.size() < 5 || text.substr(0, 4) != u"S-1-") Malformed();
  std::vector<uint64_t> parts;
  text.remove_prefix(4);
  // Splits at the dashes: S-1-5-32-544 leaves 5, the authority, then 32 and 544, the
  // sub-authorities. A doubled or trailing dash yields an empty piece, which ParseNumber rejects.
  while (true) {
    const size_t dash = text.find(u'-');
    parts.push_back(ParseNumber(text.substr(0, dash)));
    if (dash == std::u16string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (parts[0] > 0xFFFFFFFFFFFFull || parts.size() - 1 > SID_MAX_SUB_AUTHORITIES) Malformed();
  std::vector<DWORD> subs;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) Malformed();
    subs.push_back(static_cast<DWORD>(parts[i]));
  }
  Bytes sid = MakeSid(0, subs.data(), subs.size());
  // The authority can be wider than the one byte MakeSid takes, so all six bytes are written here;
  // 5 becomes 0 0 0 0 0 5.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
  return sid;
}

// Takes a number or a run of two-letter codes, told apart by the first character. GRGW gives
// GENERIC_READ | GENERIC_WRITE, 0xC0000000. An empty field is malformed, unlike empty ACE flags.
DWORD ParseRights(std::u16string_view text) {
  if (text.empty()) Malformed();
  if (IsDigit(text[0])) {
    const uint64_t value = ParseNumber(text);
    if (value > 0xFFFFFFFFu) Malformed();
    return static_cast<DWORD>(value);
  }
  if (text.size() % 2 != 0) Malformed();
  DWORD mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::u16string_view code = text.substr(i, 2);
    bool known = false;
    for (const Right& right : kRights)
      if (right.name == code) {
        mask |= right.mask;
        known = true;
        break;
      }
    if (!known) Malformed();
  }
  return mask;
}

// An empty field is valid and gives 0; CIOI is read as CI, then OI.
BYTE ParseAceFlags(std::u16string_view text) {
  if (text.size() % 2 != 0) Malformed();
  BYTE flags = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::u16string_view code = text.substr(i, 2);
    bool known = false;
    for (const Flag& flag : kAceFlags)
      if (flag.name == code) {
        flags |= flag.bit;
        known = true;
        break;
      }
    if (!known) Malformed();
  }
  return flags;
}

// One "(type;flags;rights;objectGuid;inheritGuid;account)" body, without the parentheses.
Bytes ParseAce(std::u16string_view body, bool sacl) {
  std::u16string_view fields[6];
  for (int i = 0; i < 6; ++i) {
    const size_t semicolon = body.find(u';');
    // A semicolon must follow each of the first five fields and none the sixth, so a body has
    // exactly six.
    if ((semicolon == std::u16string_view::npos) != (i == 5)) Malformed();
    fields[i] = body.substr(0, semicolon);
    if (i < 5) body.remove_prefix(semicolon + 1);
  }
  BYTE type;
  if (!sacl && fields[0] == u"A")
    type = ACCESS_ALLOWED_ACE_TYPE;
  else if (!sacl && fields[0] == u"D")
    type = ACCESS_DENIED_ACE_TYPE;
  else if (sacl && fields[0] == u"AU")
    type = SYSTEM_AUDIT_ACE_TYPE;
  else if (sacl && fields[0] == u"AL")
    type = SYSTEM_ALARM_ACE_TYPE;
  else
    Malformed();  // object ACEs and the rest are not supported here
  if (!fields[3].empty() || !fields[4].empty()) Malformed();
  const BYTE flags = ParseAceFlags(fields[1]);
  const DWORD mask = ParseRights(fields[2]);
  const Bytes sid = ParseSid(fields[5]);
  // An ACE is type, flags, 2-byte total size, 4-byte mask, then the SID. (A;;GR;;;WD) has a
  // 12-byte SID and so takes 20 bytes; readers step to the next ACE by this size.
  Bytes ace(8 + sid.size());
  ace[0] = type;
  ace[1] = flags;
  const WORD size = static_cast<WORD>(ace.size());
  std::memcpy(ace.data() + 2, &size, 2);
  std::memcpy(ace.data() + 4, &mask, 4);
  std::memcpy(ace.data() + 8, sid.data(), sid.size());
  return ace;
}

// Keeps three cases apart: no ACL in the text, a null ACL, and a real ACL, which may hold no ACEs
// at all.
struct ParsedAcl {
  bool present = false;
  bool null = false;  // NO_ACCESS_CONTROL: everyone may do everything
  WORD control = 0;
  Bytes acl;
};

// Reads the flags up to the first parenthesis, then the ACEs back to back. PAI(A;;GA;;;SY) sets
// the protected and auto-inherited bits and yields one ACE; sacl selects which ACL's control bits
// and ACE types apply.
ParsedAcl ParseAcl(std::u16string_view text, bool sacl) {
  ParsedAcl result;
  result.present = true;
  size_t pos = 0;
  while (pos < text.size() && text[pos] != u'(') {
    const std::u16string_view rest = text.substr(pos);
    if (rest.substr(0, 17) == u"NO_ACCESS_CONTROL") {
      result.null = true;
      pos += 17;
    } else if (rest.substr(0, 2) == u"AI") {
      result.control |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
      pos += 2;
    } else if (rest.substr(0, 2) == u"AR") {
      result.control |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
      pos += 2;
    } else if (rest[0] == u'P') {
      result.control |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
      pos += 1;
    } else {
      Malformed();
    }
  }
  std::vector<Bytes> aces;
  while (pos < text.size()) {
    if (text[pos] != u'(') Malformed();
    const size_t close = text.find(u')', pos);
    if (close == std::u16string_view::npos) Malformed();
    aces.push_back(ParseAce(text.substr(pos + 1, close - pos - 1), sacl));
    pos = close + 1;
  }
  // A null ACL has no body to put ACEs in, so the two cannot be combined; its control bits are
  // still returned.
  if (result.null && !aces.empty()) Malformed();
  if (result.null) return result;
  size_t size = 8;
  for (const Bytes& ace : aces) size += ace.size();
  // The ACL header stores both numbers in 16 bits, and size includes its own 8 bytes.
  if (size > 0xFFFF || aces.size() > 0xFFFF) Malformed();
  result.acl.assign(8, 0);
  result.acl[0] = ACL_REVISION;
  const WORD aclSize = static_cast<WORD>(size), count = static_cast<WORD>(aces.size());
  std::memcpy(result.acl.data() + 2, &aclSize, 2);
  std::memcpy(result.acl.data() + 4, &count, 2);
  for (const Bytes& ace : aces) result.acl.insert(result.acl.end(), ace.begin(), ace.end());
  return result;
}

std::u16string StripBlanks(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text)
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') out += c;
  return out;
}

// The whole descriptor text -> one self-relative block.
Bytes ParseDescriptor(std::u16string_view input) {
  // The parsers work on views into this copy, so it must outlive them; the bytes they return are
  // their own.
  const std::u16string text = StripBlanks(input);
  std::optional<Bytes> owner, group;
  ParsedAcl dacl, sacl;
  size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 1 >= text.size() || text[pos + 1] != u':') Malformed();
    const char16_t tag = text[pos];
    size_t end = pos + 2;
    int depth = 0;
    // A section ends where the next "X:" starts outside parentheses (no SID, flag or ACE
    // outside parentheses contains a colon).
    while (end < text.size()) {
      if (text[end] == u'(') ++depth;
      if (text[end] == u')') --depth;
      if (depth == 0 && end + 1 < text.size() && text[end + 1] == u':' &&
          (text[end] == u'O' || text[end] == u'G' || text[end] == u'D' || text[end] == u'S'))
        break;
      ++end;
    }
    // In O:BAD:(A;;GA;;;WD) the scan stops at index 4, where D is followed by a colon, so the
    // owner body is BA and the next round starts at D. The last section runs to the end of the
    // text.
    const std::u16string_view body = std::u16string_view(text).substr(pos + 2, end - pos - 2);
    switch (tag) {
      case u'O':
        if (owner) Malformed();
        owner = ParseSid(body);
        break;
      case u'G':
        if (group) Malformed();
        group = ParseSid(body);
        break;
      case u'D':
        if (dacl.present) Malformed();
        dacl = ParseAcl(body, false);
        break;
      case u'S':
        if (sacl.present) Malformed();
        sacl = ParseAcl(body, true);
        break;
      default: Malformed();
    }
    pos = end;
  }

  // Reserves the 20 header bytes; the header is copied over them last, once the offsets are known.
  Bytes block(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
  SECURITY_DESCRIPTOR_RELATIVE header{};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  header.Control = SE_SELF_RELATIVE | dacl.control | sacl.control;
  // Returns where the part begins, which cannot be 0 because the header comes first. Parts are
  // multiples of 4 bytes long, so each starts at a multiple of 4.
  auto append = [&](const Bytes& part) {
    const DWORD offset = static_cast<DWORD>(block.size());
    block.insert(block.end(), part.begin(), part.end());
    return offset;
  };
  if (sacl.present) {
    header.Control |= SE_SACL_PRESENT;
    if (!sacl.null) header.Sacl = append(sacl.acl);
  }
  if (dacl.present) {
    header.Control |= SE_DACL_PRESENT;
    if (!dacl.null) header.Dacl = append(dacl.acl);
  }
  // For O:BAD:(A;;GA;;;WD) the DACL takes 28 bytes at offset 20 and the owner 16 at offset 48, 64
  // in all.
  if (owner) header.Owner = append(*owner);
  if (group) header.Group = append(*group);
  std::memcpy(block.data(), &header, sizeof header);
  return block;
}

// ---- Reading a self-relative descriptor ----

const SECURITY_DESCRIPTOR_RELATIVE* Header(PSECURITY_DESCRIPTOR descriptor) {
  return static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
}

const BYTE* At(PSECURITY_DESCRIPTOR descriptor, DWORD offset) {
  return offset ? static_cast<const BYTE*>(descriptor) + offset : nullptr;
}

DWORD SidLength(const BYTE* sid) { return 8 + 4 * DWORD(sid[1]); }

// Comparing lengths first keeps memcmp inside both SIDs.
bool SameSid(const BYTE* a, const Bytes& b) { return SidLength(a) == b.size() && std::memcmp(a, b.data(), b.size()) == 0; }

Bytes AliasSid(std::u16string_view name) { return ParseSid(name); }

constexpr mode_t kOwnerBits = 0600, kAllBits = 0666;

// The permission classes an ACE's account stands for (see security.h).
mode_t ClassesOf(const BYTE* sid, const BYTE* owner) {
  // Built on the first call and kept. ParseSid throws for an unknown alias, so the names used here
  // must stay in kAliases.
  static const std::vector<Bytes> systemAccounts = {AliasSid(u"SY"), AliasSid(u"BA"), AliasSid(u"LS"), AliasSid(u"NS"),
                                                    AliasSid(u"CO"), AliasSid(u"OW")};
  static const std::vector<Bytes> everyone = {AliasSid(u"WD"), AliasSid(u"AU"), AliasSid(u"BU"), AliasSid(u"IU")};
  // The wide accounts are tested first, so one of them gets all three classes even when it is also
  // the owner.
  for (const Bytes& account : everyone)
    if (SameSid(sid, account)) return kAllBits;
  for (const Bytes& account : systemAccounts)
    if (SameSid(sid, account)) return kOwnerBits;
  if (owner && SidLength(owner) == SidLength(sid) && std::memcmp(owner, sid, SidLength(sid)) == 0) return kOwnerBits;
  // Other accounts have no counterpart in the mode, so their ACEs neither grant nor deny.
  return 0;
}

// Read and write bits (0444 / 0222 pattern) an access mask gives.
mode_t BitsOf(DWORD mask, bool needsBoth) {
  // Specific bits count along with generic ones: FR, 0x00120089, contains 0x1 but neither 0x2 nor
  // 0x4, so it gives 0444, or 0 when both are needed.
  const bool read = mask & (GENERIC_ALL | GENERIC_READ | MAXIMUM_ALLOWED | 0x1 | SYNCHRONIZE);
  const bool write = mask & (GENERIC_ALL | GENERIC_WRITE | MAXIMUM_ALLOWED | 0x2 | 0x4);
  if (needsBoth) return read && write ? kAllBits : 0;
  return (read ? 0444 : 0) | (write ? 0222 : 0);
}

}  // namespace

// Gives the default mode when there are no attributes, descriptor or DACL, and 0666 for a null
// DACL. Otherwise the ACEs decide, and a DACL without ACEs gives 0.
mode_t ModeFromSecurity(const SECURITY_ATTRIBUTES* attributes, mode_t defaultMode, bool needsBothReadAndWrite) {
  if (!attributes || !attributes->lpSecurityDescriptor) return defaultMode;
  PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
  const auto* header = Header(descriptor);
  if (!(header->Control & SE_DACL_PRESENT)) return defaultMode;
  const BYTE* acl = At(descriptor, header->Dacl);
  if (!acl) return kAllBits;  // NULL DACL
  const BYTE* owner = At(descriptor, header->Owner);
  WORD count;
  std::memcpy(&count, acl + 4, 2);
  mode_t allowed = 0, denied = 0;
  const BYTE* ace = acl + 8;
  // Each ACE adds its account's classes cut down to its access bits. With read and write counted
  // separately, D:(A;;GA;;;SY)(A;;GR;;;WD) gives 0600 and 0444, together 0644.
  for (WORD i = 0; i < count; ++i) {
    WORD size;
    std::memcpy(&size, ace + 2, 2);
    DWORD mask;
    std::memcpy(&mask, ace + 4, 4);
    // Inherit-only ACEs are meant for children, not for the object itself, but must still be
    // stepped over.
    if (!(ace[1] & INHERIT_ONLY_ACE)) {
      const mode_t bits = ClassesOf(ace + 8, owner) & BitsOf(mask, needsBothReadAndWrite);
      if (ace[0] == ACCESS_ALLOWED_ACE_TYPE) allowed |= bits;
      if (ace[0] == ACCESS_DENIED_ACE_TYPE) denied |= bits;
    }
    ace += size;
  }
  // Denials win wherever they stand in the list: 0666 allowed with 0200 denied leaves 0466.
  return allowed & ~denied;
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

// Hands the caller a LocalAlloc block, to be released with LocalFree. The outputs are written only
// after parsing and allocation have succeeded, and the size is optional.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize) {
  if (!StringSecurityDescriptor || !SecurityDescriptor) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  if (StringSDRevision != SDDL_REVISION_1) return WithLastError(ERROR_UNKNOWN_REVISION, FALSE);
  return Guarded(FALSE, [&]() -> BOOL {
    Bytes block;
    try {
      block = ParseDescriptor(StringSecurityDescriptor);
    } catch (const SddlError& error) {
      return WithLastError(error.code, FALSE);
    }
    void* memory = LocalAlloc(LMEM_FIXED, block.size());
    if (!memory) return FALSE;
    std::memcpy(memory, block.data(), block.size());
    *SecurityDescriptor = memory;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = static_cast<ULONG>(block.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (!pSecurityDescriptor) return WithLastError(ERROR_INVALID_SECURITY_DESCR, FALSE);
  const auto* header = Header(pSecurityDescriptor);
  if (header->Revision != SECURITY_DESCRIPTOR_REVISION) return WithLastError(ERROR_INVALID_SECURITY_DESCR, FALSE);
  return TRUE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (!pSecurityDescriptor) return 0;
  const auto* header = Header(pSecurityDescriptor);
  // The length is the furthest end of any part, and at least the header, so parts may lie in any
  // order. An owner of 16 bytes at offset 48 gives 64.
  DWORD end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  auto extend = [&](DWORD offset, DWORD length) {
    if (offset && offset + length > end) end = offset + length;
  };
  auto aclLength = [&](DWORD offset) {
    WORD size = 0;
    // Bytes 2 and 3 of an ACL hold its total size, ACEs included; an absent or null ACL gives 0
    // and does not move the end.
    if (offset) std::memcpy(&size, At(pSecurityDescriptor, offset) + 2, 2);
    return DWORD(size);
  };
  if (header->Owner) extend(header->Owner, SidLength(At(pSecurityDescriptor, header->Owner)));
  if (header->Group) extend(header->Group, SidLength(At(pSecurityDescriptor, header->Group)));
  extend(header->Dacl, aclLength(header->Dacl));
  extend(header->Sacl, aclLength(header->Sacl));
  return end;
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSECURITY_DESCRIPTOR_CONTROL pControl,
                                         LPDWORD lpdwRevision) {
  if (!pSecurityDescriptor || !pControl || !lpdwRevision) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  *pControl = Header(pSecurityDescriptor)->Control;
  *lpdwRevision = Header(pSecurityDescriptor)->Revision;
  return TRUE;
}

// The returned pointer is null both without a DACL and with a null one; lpbDaclPresent tells them
// apart. Otherwise it points into the descriptor and must not be freed on its own.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted) {
  if (!pSecurityDescriptor || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  const auto* header = Header(pSecurityDescriptor);
  *lpbDaclPresent = (header->Control & SE_DACL_PRESENT) != 0;
  *lpbDaclDefaulted = (header->Control & SE_DACL_DEFAULTED) != 0;
  *pDacl = reinterpret_cast<PACL>(const_cast<BYTE*>(At(pSecurityDescriptor, header->Dacl)));
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
  if (!pSecurityDescriptor || !pOwner || !lpbOwnerDefaulted) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  const auto* header = Header(pSecurityDescriptor);
  *pOwner = const_cast<BYTE*>(At(pSecurityDescriptor, header->Owner));
  *lpbOwnerDefaulted = (header->Control & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, LPBOOL lpbGroupDefaulted) {
  if (!pSecurityDescriptor || !pGroup || !lpbGroupDefaulted) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  const auto* header = Header(pSecurityDescriptor);
  *pGroup = const_cast<BYTE*>(At(pSecurityDescriptor, header->Group));
  *lpbGroupDefaulted = (header->Control & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

// ACEs vary in length, so reaching one means walking over those before it by their sizes. The
// result points into the ACL.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (!pAcl || !pAce || dwAceIndex >= pAcl->AceCount) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  BYTE* ace = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
  for (DWORD i = 0; i < dwAceIndex; ++i) {
    WORD size;
    std::memcpy(&size, ace + 2, 2);
    ace += size;
  }
  *pAce = ace;
  return TRUE;
}

BOOL WINAPI IsValidSid(PSID pSid) {
  const auto* sid = static_cast<const BYTE*>(pSid);
  return sid && sid[0] == SID_REVISION && sid[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD WINAPI GetLengthSid(PSID pSid) { return IsValidSid(pSid) ? SidLength(static_cast<const BYTE*>(pSid)) : 0; }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  // An invalid SID compares unequal, even with itself, and leaves the last error alone.
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return FALSE;
  const DWORD length = GetLengthSid(pSid1);
  // Cleared once both are valid, so FALSE for two different SIDs does not carry an older error.
  SetLastError(ERROR_SUCCESS);
  return length == GetLengthSid(pSid2) && std::memcmp(pSid1, pSid2, length) == 0;
}

}  // extern "C"
