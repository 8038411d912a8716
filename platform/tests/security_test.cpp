// Security descriptors from SDDL text, and what they mean for named objects' files.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include "machine.h"
#include "testing/machine_root.h"

namespace {

// Owns a descriptor that the SDDL conversion allocated and frees it with LocalFree, which accepts
// null, so a failed conversion needs no special case. It must not be copied, as both copies would
// free the same block.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() { LocalFree(sd); }
};

TEST(Sddl, BuildsTheDescriptorTheTextDescribes) {
  Descriptor d;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:SYG:BAD:P(A;OICI;GA;;;SY)(D;;GW;;;BG)(A;;0x1F0003;;;WD)",
                                                                   SDDL_REVISION_1, &d.sd, &size));
  ASSERT_TRUE(IsValidSecurityDescriptor(d.sd));
  EXPECT_EQ(GetSecurityDescriptorLength(d.sd), size);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(d.sd, &control, &revision));
  EXPECT_EQ(revision, 1u);
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 3);
  struct Expected {
    BYTE type, flags;
    ACCESS_MASK mask;
    BYTE authority;
    std::vector<DWORD> subs;
  };
  // The SIDs are spelled out as authority and subauthorities: SY is S-1-5-18, BG is S-1-5-32-546
  // and WD is S-1-1-0. The order is that of the text, and the hexadecimal mask must come through
  // unchanged.
  const Expected expected[] = {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, 5, {18}},
                               {ACCESS_DENIED_ACE_TYPE, 0, GENERIC_WRITE, 5, {32, 546}},
                               {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F0003, 1, {0}}};
  for (DWORD i = 0; i < 3; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    // Allow and deny entries share one layout of header, mask and SID, so this cast also serves
    // the deny entry.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, expected[i].type);
    EXPECT_EQ(ace->Header.AceFlags, expected[i].flags);
    EXPECT_EQ(ace->Mask, expected[i].mask);
    auto* sid = reinterpret_cast<SID*>(&ace->SidStart);
    // The authority is a six-byte big-endian number, so small values such as 1 and 5 sit in the
    // last byte.
    EXPECT_EQ(sid->IdentifierAuthority.Value[5], expected[i].authority);
    // Must stop the test on a mismatch, because the loop below indexes the SID by the expected
    // count.
    ASSERT_EQ(sid->SubAuthorityCount, expected[i].subs.size());
    for (size_t k = 0; k < expected[i].subs.size(); ++k) EXPECT_EQ(sid->SubAuthority[k], expected[i].subs[k]);
  }
  PSID owner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(d.sd, &owner, &defaulted));
  Descriptor same;
  // The alias SY and the literal S-1-5-18 must yield equal SIDs. The null size pointer shows that
  // this output is optional.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:S-1-5-18", SDDL_REVISION_1, &same.sd, nullptr));
  PSID literal = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(same.sd, &literal, &defaulted));
  EXPECT_TRUE(EqualSid(owner, literal));
}

TEST(Sddl, RejectsMalformedText) {
  struct Case {
    const char16_t* text;
    DWORD revision;
    DWORD error;
  };
  // Apart from the unknown revision, the cases break the syntax and expect
  // ERROR_INVALID_PARAMETER, with one exception: ZZ has the form of a SID alias but names no
  // account, which gives ERROR_NONE_MAPPED. The entries with five and seven fields check that
  // exactly six are required.
  const Case cases[] = {
      {u"D:(A;;GA;;;WD)", 2, ERROR_UNKNOWN_REVISION},
      {u"D:(A;;GA;;;WD", 1, ERROR_INVALID_PARAMETER},
      {u"D:(X;;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;QQ;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;ZZ;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;WD;)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;S-1-x)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;ZZ)", 1, ERROR_NONE_MAPPED},
      {u"D:Q(A;;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"X:(A;;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;WD)D:(A;;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"garbage", 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Copying unit by unit to char is enough here because the texts are ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    // Cleared so that an error code left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, c.revision, &sd, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Sddl, AcceptsTheUsualForms) {
  // Among these are a DACL with no entries, a DACL that grants everything through
  // NO_ACCESS_CONTROL, an audit entry in a SACL, and blanks around the parts.
  for (const char16_t* text : {u"D:(A;;GA;;;WD)", u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", u"D:NO_ACCESS_CONTROL",
                               u"D:", u"O:BAG:SY", u"D:(A;;GA;;;WD)S:(AU;SAFA;GA;;;WD)", u" D: (A;;GA;;;WD) ", u""}) {
    Descriptor d;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &d.sd, nullptr));
  }
}

// Creates a mutex under the given SDDL and returns the permission bits of its file, read while the
// handle is still open. The last entry not starting with a dot wins, so the directory must hold no
// other object; the result is 0 if there is no such entry.
mode_t ObjectFileMode(const char16_t* sddl, const char16_t* name) {
  Descriptor d;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &d.sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, d.sd, FALSE};
  HANDLE mutex = CreateMutexW(&attributes, FALSE, name);
  EXPECT_TRUE(mutex);
  mode_t mode = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::NamedObjectsDirectory())) {
    if (entry.path().filename().string()[0] == '.') continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    // Drops the file type bits, leaving a value that compares with plain octal modes such as 0600.
    mode = st.st_mode & 0777;
  }
  CloseHandle(mutex);
  return mode;
}

TEST(Sddl, DaclMapsOntoTheObjectFilePermissions) {
  struct Case {
    const char16_t* sddl;
    mode_t mode;
  };
  // Full access for WD opens the file to everyone, while access for SY and BA alone leaves it to
  // the owner. A deny for WD beats the allow listed before it and takes the owner's bits as well,
  // giving 0.
  const Case cases[] = {{u"D:(A;;GA;;;WD)", 0666},
                        {u"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
                        {u"D:NO_ACCESS_CONTROL", 0666},
                        {u"D:(A;;GA;;;WD)(D;;GA;;;WD)", 0},
                        {u"D:(A;;GR;;;WD)(A;;GA;;;SY)", 0600}};  // read alone cannot use a mutex
  for (const Case& c : cases) {
    // A new root for each case, since all of them use the same object name and a file left from an
    // earlier case would be found instead.
    qxtesting::ScopedMachineRoot root;
    EXPECT_EQ(ObjectFileMode(c.sddl, u"Global\\guarded"), c.mode);
  }
}

}  // namespace
