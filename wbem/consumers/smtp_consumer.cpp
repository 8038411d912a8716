// SMTPEventConsumer: one mail per event through libcurl's SMTP client. The address lines,
// Subject and Message are templates; line breaks in expanded header values are replaced by
// blanks, so an event's values cannot add a header or a recipient. SMTPServer is a host name
// or address, with ":port" when the server does not listen on 25.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include <utf.h>

#include "wbem/consumers/curl_library.h"
#include "wbem/consumers/standard_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {


// Each CR and each LF becomes one blank, so a CRLF pair leaves two and the length stays the same.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// The bare addresses of a list ("A <a@x>, b@y; c@z").
std::vector<std::string> Addresses(const std::string& line) {
  // Cuts the line at commas and semicolons, keeps what stands between '<' and '>' if both are
  // there, and trims blanks and tabs. The example above yields a@x, b@y and c@z.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find_first_of(",;", start);
    if (end == std::string::npos) end = line.size();
    std::string item = line.substr(start, end - start);
    const size_t open = item.find('<'), close = item.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) item = item.substr(open + 1, close - open - 1);
    const size_t first = item.find_first_not_of(" \t");
    // An item of nothing but blanks is skipped, so an empty line or a trailing comma adds no
    // recipient.
    if (first != std::string::npos) out.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
    // After the last item start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with '=' for each missing
// byte: "Hi" gives 0x486900, digits 18, 6 and 36, hence "SGk=".
std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over the other
    // bits of n.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// A header value as RFC 2047 wants it when it is not plain ASCII.
std::string HeaderText(const std::string& text) {
  // Read as unsigned char, because with a signed char no byte could ever compare as 0x80 or more.
  for (unsigned char c : text)
    if (c >= 0x80) return "=?UTF-8?B?" + Base64(text) + "?=";
  return text;
}

// Puts a CR before each LF that lacks one and leaves existing pairs alone: "a\nb\r\nc" becomes
// "a\r\nb\r\nc".
std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string DateHeader() {
  char buf[64];
  const time_t now = time(nullptr);
  // UTC makes the fixed +0000 right on any machine, and gmtime_r fills a local struct where gmtime
  // would share one between threads.
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return buf;
}

// The whole mail and how much of it libcurl has taken; at never passes data.size().
struct Upload {
  std::string data;
  size_t at = 0;
};

// libcurl calls this repeatedly for the next piece, at most size * count bytes. Once at reaches
// the end it returns 0, which libcurl takes as the end of the mail.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->data.size() - up->at);
  std::memcpy(buffer, up->data.data() + up->at, n);
  up->at += n;
  return n;
}

// Gives the transfer up once the service stops waiting for it.
int Progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort, so easy_perform returns an error and deliver reports a
  // failure.
  return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// Keeps the parsed templates for its whole life, but builds the mail and a new curl handle for
// each event.
class SmtpConsumer final : public StandardConsumer {
 public:
  struct Templates {
    StringTemplate from, to, cc, bcc, subject, message;
  };
  SmtpConsumer(std::string url, Templates t, std::string replyTo, std::vector<std::string> headers)
      : mUrl(std::move(url)), mT(std::move(t)), mReplyTo(std::move(replyTo)), mHeaders(std::move(headers)) {}

  // Runs on another thread than deliver, hence the atomic. The flag is never reset, so later
  // deliveries of this consumer are given up too.
  void cancel() override { mCancelled = true; }

  Status deliver(const Object& event) override {
    // Flattening comes after the expansion, since the line breaks may come from the event's
    // values. The message body does not go through here and keeps its lines.
    auto text = [&](const StringTemplate& t) { return OneLine(ToUtf8(t.expand(event))); };
    const std::string from = text(mT.from), to = text(mT.to), cc = text(mT.cc), bcc = text(mT.bcc);
    std::vector<std::string> recipients = Addresses(to);
    // Bcc addresses join the envelope recipients only; no Bcc header is written below, so the
    // other recipients do not see them.
    for (const auto& list : {cc, bcc})
      for (auto& a : Addresses(list)) recipients.push_back(a);
    // Checked for each event as well as at construction, because a template that is not empty can
    // still expand to nothing.
    if (recipients.empty()) return MakeError(WBEM_E_INVALID_PARAMETER, "the mail has no recipient");
    const std::vector<std::string> sender = Addresses(from);

    Upload up;
    up.data = "Date: " + DateHeader() + "\r\nFrom: " + from + "\r\nTo: " + to + "\r\n";
    if (!cc.empty()) up.data += "Cc: " + cc + "\r\n";
    if (!mReplyTo.empty()) up.data += "Reply-To: " + mReplyTo + "\r\n";
    up.data += "Subject: " + HeaderText(text(mT.subject)) + "\r\n";
    for (const auto& h : mHeaders) up.data += h + "\r\n";
    // The empty line at the end closes the header, so every header line must be added before this
    // one.
    up.data += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    up.data += Crlf(ToUtf8(mT.message.expand(event))) + "\r\n";

    std::string loadError;
    const CurlLibrary* lib = FindCurlLibrary(loadError);
    if (!lib) return MakeError(WBEM_E_FAILED, "cannot send mail: " + loadError);
    std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init(), CurlDeleter{lib});
    if (!curl) return MakeError(WBEM_E_OUT_OF_MEMORY, "libcurl could not start");
    std::unique_ptr<curl_slist, SlistDeleter> rcpt(nullptr, SlistDeleter{lib});
    for (const auto& r : recipients) {
      // On failure slist_append returns null and leaves the old list alone, which rcpt still owns
      // and frees.
      curl_slist* grown = lib->slist_append(rcpt.get(), r.c_str());
      if (!grown) return MakeError(WBEM_E_OUT_OF_MEMORY, "out of memory");
      // The result is the head of the list, the same pointer as before once the list has an entry.
      // Without release, reset would free the very list it is about to hold.
      rcpt.release();
      rcpt.reset(grown);
    }
    // Starts empty so that the failure message can tell whether libcurl wrote a text here; if not,
    // easy_strerror supplies one.
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    lib->easy_setopt(c, CURLOPT_URL, mUrl.c_str());
    lib->easy_setopt(c, CURLOPT_MAIL_FROM, sender.empty() ? "" : sender.front().c_str());
    // libcurl does not copy this list, so rcpt has to live until easy_perform has returned.
    lib->easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    lib->easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
    lib->easy_setopt(c, CURLOPT_READDATA, &up);
    // easy_setopt is variadic and reads numeric options as long, so the L suffixes here and below
    // are needed.
    lib->easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several delivery threads.
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // Seconds for the whole transfer, including the 10 allowed for connecting, so a hanging server
    // holds up this consumer for about a minute at most.
    lib->easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    lib->easy_setopt(c, CURLOPT_XFERINFODATA, &mCancelled);
    // The progress callback is off by default; without this line Progress would never run and
    // cancel would have no effect.
    lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = lib->easy_perform(c);
    if (rc != CURLE_OK)
      return MakeError(WBEM_E_FAILED, "cannot send mail through " + mUrl + ": " + (*error ? error : lib->easy_strerror(rc)));
    return Ok();
  }

 private:
  std::string mUrl;
  Templates mT;
  std::string mReplyTo;
  std::vector<std::string> mHeaders;
  std::atomic<bool> mCancelled{false};
};

// A missing property reads as an empty string, which parses to a template without parts, so
// leaving one out is no error here.
Result<StringTemplate> Parsed(const Object& instance, std::u16string_view property) {
  auto t = StringTemplate::Parse(StringProperty(instance, property));
  if (!t.ok()) return MakeError(WBEM_E_INVALID_PARAMETER, DescribeTemplateError(property, t.error()));
  return std::move(*t);
}

// "host" or "host:port" (or "[v6]:port"); nothing a URL could read as more.
Result<std::string> ServerUrl(const std::u16string& server) {
  const std::string s = ToUtf8(server);
  if (s.empty()) return MakeError(WBEM_E_ILLEGAL_NULL, "SMTPServer: a mail consumer needs a server");
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return MakeError(WBEM_E_INVALID_PARAMETER, "SMTPServer: '" + s + "' is not a host name or address");
  return "smtp://" + s;
}

}  // namespace

Result<std::unique_ptr<StandardConsumer>> MakeSmtpConsumer(const Object& instance, Diagnostics) {
  auto url = ServerUrl(StringProperty(instance, u"SMTPServer"));
  if (!url.ok()) return url.error();
  SmtpConsumer::Templates t;
  // Pairs each property with the template it fills, so all six share one parse and error path; the
  // first bad one ends the construction.
  const std::pair<std::u16string_view, StringTemplate*> fields[] = {
      {u"FromLine", &t.from}, {u"ToLine", &t.to},       {u"CcLine", &t.cc},
      {u"BccLine", &t.bcc},   {u"Subject", &t.subject}, {u"Message", &t.message}};
  for (const auto& [name, slot] : fields) {
    auto parsed = Parsed(instance, name);
    if (!parsed.ok()) return parsed.error();
    *slot = std::move(*parsed);
  }
  if (t.to.empty() && t.cc.empty() && t.bcc.empty())
    return MakeError(WBEM_E_ILLEGAL_NULL, "ToLine: a mail consumer needs a recipient (ToLine, CcLine or BccLine)");
  std::vector<std::string> headers;
  for (const auto& h : StringArrayProperty(instance, u"HeaderFields")) {
    const std::string line = ToUtf8(h);
    // The name must not be empty or contain blanks: in "X-Site: north" the colon is at 6 and the
    // first blank at 7, which passes, while "X Site: north" has a blank at 1 and is refused. Line
    // breaks are refused too, as they would start another header.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos ||
        line.find_first_of(" \t") < colon)
      return MakeError(WBEM_E_INVALID_PARAMETER, "HeaderFields: '" + line + "' is not one header line (Name: value)");
    headers.push_back(line);
  }
  // ReplyToLine is no template, so it is flattened once here instead of for each event.
  return std::unique_ptr<StandardConsumer>(
      new SmtpConsumer(*url, std::move(t), OneLine(ToUtf8(StringProperty(instance, u"ReplyToLine"))), std::move(headers)));
}

}  // namespace wbem::consumers
