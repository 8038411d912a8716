/*
 * Sends a subscription's events to its subscriber over HTTP from a thread of its own. The
 * constructor starts Run, which takes one event at a time from the shared buffer, wraps it in an
 * envelope and calls Post until that succeeds. The buffer is also the stop signal: closing it cuts
 * short a transfer through the progress callback and ends the pause between attempts. The
 * destructor closes it first and then joins the thread.
 */
#include "endpoints/wsman/push.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <utility>

#include "endpoints/wsman/names.h"
#include "endpoints/wsman/xml_text.h"
#include "wbem/consumers/curl_library.h"

namespace endpoints::wsman {
namespace {

// Claims the whole block as handled; any smaller number would make libcurl fail the transfer.
// Without a write callback libcurl would print the answer to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Ends a delivery under way as soon as its subscription ends.
int AbortWhenClosed(void* buffer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes easy_perform return an error, so Post reports a failed delivery.
  return static_cast<EventBuffer*>(buffer)->closed() ? 1 : 0;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The generator is per thread, so delivery threads need no lock. Run calls this once per envelope,
// so a retried event keeps its message ID.
std::string MessageId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return "uuid:push-" + std::to_string(generator());
}

}  // namespace

bool IsPushAddress(std::string_view url) {
  size_t rest = 0;
  if (StartsWithNoCase(url, "http://")) rest = 7;
  else if (StartsWithNoCase(url, "https://")) rest = 8;
  else return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == ':') return false;  // no host
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

PushDelivery::PushDelivery(std::shared_ptr<EventBuffer> buffer, std::string url, std::string identifier,
                           PushOptions options)
    : buffer_(std::move(buffer)), url_(std::move(url)), identifier_(std::move(identifier)), options_(options) {
  // Started in the body, when the other members are already set, since Run uses them at once. The
  // thread holds this, so the object must not move.
  worker_ = std::thread([this] { Run(); });
}

PushDelivery::~PushDelivery() {
  // Must come before the join: a subscriber that never answers would otherwise keep Run retrying
  // and the join waiting.
  buffer_->Close();
  worker_.join();
}

void PushDelivery::Run() {
  while (std::optional<EventBuffer::Taken> taken = buffer_->TakeWaiting(1)) {
    std::string header;
    if (taken->dropped > 0)
      header = "<wsman:DroppedEvents Action=\"" + std::string(kActionEvent) + "\">" + std::to_string(taken->dropped) +
               "</wsman:DroppedEvents>";
    // Goes into the envelope unescaped, unlike the URL and identifier, so a buffered item must
    // already be well-formed XML.
    const std::string body = taken->items.empty() ? std::string() : taken->items.front();
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"" + std::string(kSoap) + "\" xmlns:wsa=\"" +
        kAddressing + "\" xmlns:wsman=\"" + kWsman + "\" xmlns:wse=\"" + kEventing + "\"><s:Header><wsa:To>" +
        Escaped(url_) + "</wsa:To><wsa:Action>" + kActionEvent + "</wsa:Action><wsa:MessageID>" + MessageId() +
        "</wsa:MessageID><wse:Identifier>" + Escaped(identifier_) + "</wse:Identifier>" + header +
        "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
    // Retried until delivered or the subscription ends: a later event never overtakes it.
    for (std::chrono::milliseconds pause = options_.firstRetry;; pause = std::min(pause * 2, options_.longestRetry)) {
      // With the default options the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is
      // over the limit. The envelope is not rebuilt, so its dropped count survives a failed
      // attempt.
      if (buffer_->Expired()) return;  // an expired subscription delivers nothing more
      if (Post(envelope)) break;
      if (!buffer_->PauseUnlessClosed(pause)) return;
    }
  }
}

bool PushDelivery::Post(const std::string& envelope) {
  // Loaded on first use, as for mail: a run that pushes nothing does not map libcurl.
  std::string error;
  const wbem::consumers::CurlLibrary* curl = wbem::consumers::FindCurlLibrary(error);
  if (!curl) return false;
  std::unique_ptr<CURL, wbem::consumers::CurlDeleter> handle(curl->easy_init(), {curl});
  if (!handle) return false;
  std::unique_ptr<curl_slist, wbem::consumers::SlistDeleter> headers(
      curl->slist_append(nullptr, "Content-Type: application/soap+xml;charset=UTF-8"), {curl});
  CURL* c = handle.get();
  curl->easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so events go only to the address given; its 3xx status counts as a
  // failure.
  curl->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which is unsafe in a process with several
  // threads.
  curl->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps the pointer and does not copy the text, so the envelope must live until
  // easy_perform returns.
  curl->easy_setopt(c, CURLOPT_POSTFIELDS, envelope.c_str());
  curl->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl->easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  // The progress callback is called only when this is 0.
  curl->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortWhenClosed);
  curl->easy_setopt(c, CURLOPT_XFERINFODATA, buffer_.get());
  if (curl->easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

}  // namespace endpoints::wsman
