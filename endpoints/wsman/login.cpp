/*
 * Turns an HTTP Authorization header into a caller whose uid and administrator flag the service
 * can decide by. ParseBasicAuthorization decodes the header into a user and password, and Login
 * hands these to PAM, which asks for the password back through Converse. Only after PAM has
 * accepted both the password and the account is the name looked up in the account database. No
 * state is kept between logins.
 */
#include "endpoints/wsman/login.h"

#include <pwd.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <accounts.h>

namespace endpoints::wsman {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character adds six bits and a byte is taken out once eight are there: "dX" gives 29 and 23,
// so bits is 1879 with count 12, and 1879 >> 4 is 117, the letter u. Bits left over at the end are
// dropped, and old high bits shifted out of the unsigned value have already been used.
std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned bits = 0, count = 0;
  for (const char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Answers PAM's password prompts with the password given; nothing else is asked of a client.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* password = static_cast<const std::string*>(data);
  // PAM releases the array and each reply with free, so they must come from calloc and strdup, not
  // new. The zeroed entries leave resp null for messages that are not prompts.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = strdup(password->c_str());
      if (!replies[i].resp) {
        for (int j = 0; j < i; ++j) std::free(replies[j].resp);
        std::free(replies);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Holds a pointer to the status, not a copy, because pam_end must be told the result of the last
// PAM call, which is made after this deleter is built. The status variable must therefore outlive
// the handle.
struct PamEnd {
  int* status;
  void operator()(pam_handle_t* handle) const { pam_end(handle, *status); }
};

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  // The length test comes first because std::equal reads as many characters of the header as the
  // scheme has.
  if (header.size() <= kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), header.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      }))
    return std::nullopt;
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  const std::optional<std::string> decoded = DecodeBase64(header);
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, so a password may hold more of them: "user:pa:ss" gives
  // "user" and "pa:ss". An empty user is refused, an empty password is not.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

wbem::Result<Caller> Login(const Credentials& credentials) {
  const auto refused = wbem::MakeError(WBEM_E_ACCESS_DENIED, "the user name or password was not accepted");
  // PAM and getpwnam_r take C strings, which end at the first NUL; without this test a longer name
  // would be checked as its shorter beginning.
  if (credentials.user.find('\0') != std::string::npos || credentials.password.find('\0') != std::string::npos)
    return refused;
  // PAM passes this pointer on to Converse, which only reads it, so the credentials must live as
  // long as the handle.
  pam_conv conversation{&Converse, const_cast<std::string*>(&credentials.password)};
  pam_handle_t* raw = nullptr;
  const char* confdir = std::getenv(kPamConfdirVariable);
  int status = confdir && *confdir
                   ? pam_start_confdir(kPamService, credentials.user.c_str(), &conversation, confdir, &raw)
                   : pam_start(kPamService, credentials.user.c_str(), &conversation, &raw);
  if (status != PAM_SUCCESS) return wbem::MakeError(WBEM_E_FAILED, "PAM could not start the login");
  std::unique_ptr<pam_handle_t, PamEnd> handle(raw, PamEnd{&status});
  status = pam_authenticate(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status != PAM_SUCCESS) return refused;
  // A right password is not enough: this step refuses accounts that are expired or otherwise
  // barred from logging in.
  status = pam_acct_mgmt(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status != PAM_SUCCESS) return refused;
  // The strings in entry point into this buffer, so it must stay alive until the name has been
  // copied into the caller.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(credentials.user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return refused;  // PAM knew a name the account database does not: no uid to decide by
  Caller caller;
  caller.uid = entry.pw_uid;
  caller.name = std::string("account '") + entry.pw_name + "'";
  caller.administrator = platform::IsAdministratorAccount(entry.pw_uid);
  return caller;
}

}  // namespace endpoints::wsman
