// QX_AlertmanagerEventConsumer: turns disk threshold indications into Alertmanager alerts and
// keeps them alive. A warning or critical indication makes its disk's alert active (the
// critical one replaces the warning one, and back); the cleared indication resolves it. A
// thread of the consumer's own posts the active alerts to every peer in Url, as Alertmanager's
// clients do, whenever they change and again every ResendInterval, so a peer that restarted
// has them back at the next resend. A failed post is logged and retried with back-off on that
// thread; delivering an event never waits for the network.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <utf.h>

#include "wbem/consumers/curl_library.h"
#include "wbem/consumers/standard_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/object/class_def.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr auto kFirstRetry = std::chrono::milliseconds(500);
// Changes this close together go out in one post: a burst of indications costs one request
// per peer, not one each.
constexpr auto kGather = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::seconds(30);
// A resolved alert is offered to a peer that is down for at most this many resends.
constexpr int kResolvedResends = 10;

bool IsLabelName(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// RFC 3339 in UTC with milliseconds, as Alertmanager writes its own times.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[40];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

// The disk an indication is about: the cleared indication names it; the module's indications
// carry it only in their Description ("... on disk NAME has risen above ..." / "... is above ...").
std::string DiskOf(const Object& event) {
  for (std::u16string_view name : {u"Disk", u"DiskName"}) {
    const std::string disk = ToUtf8(StringProperty(event, name));
    if (!disk.empty()) return disk;
  }
  const std::string description = ToUtf8(StringProperty(event, u"Description"));
  constexpr std::string_view kBefore = "on disk ";
  const size_t start = description.find(kBefore);
  if (start == std::string::npos) return {};
  size_t end = std::string::npos;
  for (std::string_view after : {" has risen above", " is above", " has fallen below", " is below"}) {
    const size_t at = description.rfind(after);
    if (at != std::string::npos && at > start && (end == std::string::npos || at > end)) end = at;
  }
  const size_t from = start + kBefore.size();
  return end == std::string::npos ? description.substr(from) : description.substr(from, end - from);
}

enum class Kind { Warning, Critical, Cleared, Other };

Kind KindOf(const Object& event) {
  if (event.cls().derives_from(u"QX_DiskThresholdClearedIndication")) return Kind::Cleared;
  const std::u16string id = StringProperty(event, u"EventID");
  if (id == u"1") return Kind::Critical;
  if (id == u"2") return Kind::Warning;
  return Kind::Other;
}

std::string Joined(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += ToUtf8(line);
  }
  return out;
}

using NamedTemplates = std::vector<std::pair<std::string, StringTemplate>>;

struct Config {
  std::vector<std::string> urls;  // full /api/v2/alerts URLs
  NamedTemplates labels, annotations;
  std::chrono::seconds resend{60};
};

class AlertmanagerConsumer final : public StandardConsumer {
 public:
  AlertmanagerConsumer(Config config, Diagnostics log) : mConfig(std::move(config)), mLog(std::move(log)) {
    for (const auto& url : mConfig.urls) mPeers.push_back(Peer{url, Clock::time_point::max(), Clock::duration::zero(), nullptr});
    mThread = std::thread([this] { run(); });
  }

  ~AlertmanagerConsumer() override {
    {
      std::lock_guard lock(mMutex);
      mClosing = true;
    }
    mWake.notify_all();
    mThread.join();
  }

  void cancel() override { mCancelled = true; }

  Status deliver(const Object& event) override {
    const Kind kind = KindOf(event);
    if (kind == Kind::Other)
      return MakeError(WBEM_E_INVALID_PARAMETER, ToUtf8(event.class_name()) + " is no disk threshold or cleared indication");
    Json labels = Json::object();
    labels["disk"] = DiskOf(event);
    labels["host"] = ToUtf8(StringProperty(event, u"SystemName"));
    for (const auto& [name, t] : mConfig.labels) labels[name] = ToUtf8(t.expand(event));
    const std::string key = labels["host"].get<std::string>() + '\n' + labels["disk"].get<std::string>();
    const auto now = std::chrono::system_clock::now();

    std::lock_guard lock(mMutex);
    auto active = mActive.find(key);
    if (active != mActive.end()) {
      const bool same = (kind == Kind::Critical) == (active->second.labels["severity"] == "critical");
      if (kind != Kind::Cleared && same) return Ok();  // already firing at that severity
      resolve(active->second, now);
      mActive.erase(active);
    }
    if (kind != Kind::Cleared) {
      const bool critical = kind == Kind::Critical;
      labels["alertname"] = critical ? "DiskSpaceCritical" : "DiskSpaceWarning";
      labels["severity"] = critical ? "critical" : "warning";
      Json annotations = Json::object();
      annotations["summary"] = ToUtf8(StringProperty(event, u"Summary"));
      annotations["description"] = ToUtf8(StringProperty(event, u"Description"));
      annotations["recommended_actions"] = Joined(StringArrayProperty(event, u"RecommendedActions"));
      for (const auto& [name, t] : mConfig.annotations) annotations[name] = ToUtf8(t.expand(event));
      mActive[key] = Alert{std::move(labels), std::move(annotations), now, {}, {}, 0, 0};
    }
    const auto soon = Clock::now() + kGather;
    for (Peer& p : mPeers) p.due = std::min(p.due, soon);
    mChanged = true;
    ++mChanges;
    mWake.notify_all();
    return Ok();
  }

 private:
  struct Alert {
    Json labels, annotations;
    std::chrono::system_clock::time_point startsAt;
    std::optional<std::chrono::system_clock::time_point> endsAt;  // set: resolved
    std::set<size_t> owed;  // peers that have not taken the resolved alert yet
    int offers = 0;
    uint64_t sequence = 0;  // order of resolving
  };
  struct Peer {
    std::string url;
    Clock::time_point due = Clock::time_point::max();
    Clock::duration retry{0};  // zero while the peer takes our posts
    std::unique_ptr<CURL, CurlDeleter> curl;
  };

  // mMutex held.
  void resolve(Alert alert, std::chrono::system_clock::time_point now) {
    alert.endsAt = now;
    alert.sequence = ++mSequence;
    for (size_t i = 0; i < mPeers.size(); ++i) alert.owed.insert(i);
    mResolved.push_back(std::move(alert));
  }

  // The alerts peer `index` is to get now; mMutex held.
  std::string body(size_t index, std::chrono::system_clock::time_point now) {
    Json all = Json::array();
    auto add = [&](const Alert& a, std::chrono::system_clock::time_point ends) {
      all.push_back({{"labels", a.labels},
                     {"annotations", a.annotations},
                     {"startsAt", Rfc3339(a.startsAt)},
                     {"endsAt", Rfc3339(ends)}});
    };
    // A firing alert ends by itself if we stop sending it, as Prometheus' alerts do.
    for (const auto& [key, a] : mActive) add(a, now + 4 * mConfig.resend);
    for (const Alert& a : mResolved)
      if (a.owed.count(index)) add(a, *a.endsAt);
    return all.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // Posts to one peer; empty when it took the alerts.
  std::string post(Peer& peer, const std::string& data, bool last) {
    std::string loadError;
    const CurlLibrary* lib = FindCurlLibrary(loadError);
    if (!lib) return loadError;
    if (!peer.curl) peer.curl = std::unique_ptr<CURL, CurlDeleter>(lib->easy_init(), CurlDeleter{lib});
    CURL* c = peer.curl.get();
    if (!c) return "libcurl could not start";
    std::unique_ptr<curl_slist, SlistDeleter> headers(lib->slist_append(nullptr, "Content-Type: application/json"),
                                                      SlistDeleter{lib});
    char error[CURL_ERROR_SIZE] = "";
    std::string reply;
    lib->easy_setopt(c, CURLOPT_URL, peer.url.c_str());
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    // The last try, as the service stops, is short.
    lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, last ? 2000L : 10000L);
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      auto* text = static_cast<std::string*>(out);
      if (text->size() < 512) text->append(p, std::min(s * n, 512 - text->size()));
      return s * n;
    });
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +[](void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
    });
    lib->easy_setopt(c, CURLOPT_XFERINFODATA, &mCancelled);
    lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = lib->easy_perform(c);
    if (rc != CURLE_OK) return *error ? error : lib->easy_strerror(rc);
    long status = 0;
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
      while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
      return "HTTP " + std::to_string(status) + (reply.empty() ? "" : ": " + reply);
    }
    return {};
  }

  void run() {
    std::unique_lock lock(mMutex);
    for (;;) {
      Clock::time_point next = Clock::time_point::max();
      for (const Peer& p : mPeers) next = std::min(next, p.due);
      if (mClosing) {
        if (!mChanged) return;
        next = Clock::now();  // one last try for what changed
      }
      if (next > Clock::now()) {
        if (next == Clock::time_point::max()) mWake.wait(lock);
        else mWake.wait_until(lock, next);
        continue;
      }
      const bool last = mClosing;
      mChanged = false;
      for (size_t i = 0; i < mPeers.size(); ++i) {
        Peer& peer = mPeers[i];
        if (!last && peer.due > Clock::now()) continue;
        const std::string data = body(i, std::chrono::system_clock::now());
        const uint64_t sent = mSequence;  // alerts resolved while the post is under way are not in it
        const uint64_t changes = mChanges;
        lock.unlock();
        const std::string failure = post(peer, data, last);
        lock.lock();
        settle(i, failure, sent, changes);
      }
      std::erase_if(mResolved, [](const Alert& a) { return a.owed.empty() || a.offers > kResolvedResends; });
      if (last) return;
    }
  }

  // Records the outcome of a post to peer `i`; mMutex held.
  void settle(size_t i, const std::string& failure, uint64_t sent, uint64_t changes) {
    Peer& peer = mPeers[i];
    const auto now = Clock::now();
    if (failure.empty()) {
      if (peer.retry != Clock::duration::zero() && mLog) mLog("alertmanager " + peer.url + ": reached again");
      peer.retry = Clock::duration::zero();
      for (Alert& a : mResolved)
        if (a.sequence <= sent) a.owed.erase(i);
      if (mChanges != changes) peer.due = now;  // changed while the post was under way
      else peer.due = mActive.empty() && !owesAny(i) ? Clock::time_point::max() : now + mConfig.resend;
      return;
    }
    for (Alert& a : mResolved)
      if (a.owed.count(i)) ++a.offers;
    const Clock::duration longest = std::min<Clock::duration>(kLongestRetry, mConfig.resend);
    peer.retry = peer.retry == Clock::duration::zero() ? Clock::duration(kFirstRetry)
                                                       : std::min<Clock::duration>(peer.retry * 2, longest);
    peer.due = now + peer.retry;
    if (mLog)
      mLog("alertmanager " + peer.url + ": cannot post alerts: " + failure + "; trying again in " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(peer.retry).count()) + " ms");
  }

  bool owesAny(size_t i) const {
    return std::any_of(mResolved.begin(), mResolved.end(), [&](const Alert& a) { return a.owed.count(i) != 0; });
  }

  const Config mConfig;
  Diagnostics mLog;
  std::atomic<bool> mCancelled{false};
  std::mutex mMutex;
  std::condition_variable mWake;
  std::map<std::string, Alert> mActive;  // by host and disk
  std::vector<Alert> mResolved;
  std::vector<Peer> mPeers;
  uint64_t mSequence = 0;
  uint64_t mChanges = 0;  // deliveries that changed the alerts
  bool mChanged = false;
  bool mClosing = false;
  std::thread mThread;
};

// An Alertmanager's address ("http://host:9093", with or without the API path) as the URL
// alerts are posted to; only http and https, and nothing a URL could read as more.
Result<std::string> AlertsUrl(const std::string& url) {
  const bool scheme = url.starts_with("http://") || url.starts_with("https://");
  const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7F; });
  if (!scheme || !clean || url.find_first_of("?#") != std::string::npos)
    return MakeError(WBEM_E_INVALID_PARAMETER, "Url: '" + url + "' is not an http:// or https:// address of an Alertmanager");
  std::string base = url;
  constexpr std::string_view kPath = "/api/v2/alerts";
  if (base.ends_with(kPath)) return base;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kPath);
}

// "name=template" lines; the names must be Prometheus label names and appear once.
Result<NamedTemplates> NamedTemplatesOf(const Object& instance, std::u16string_view property,
                                        const std::set<std::string>& reserved) {
  NamedTemplates out;
  std::set<std::string> seen;
  const std::string what = ToUtf8(property);
  for (const auto& line : StringArrayProperty(instance, property)) {
    const size_t eq = line.find(u'=');
    const std::string name = ToUtf8(line.substr(0, eq));
    if (eq == std::u16string::npos || !IsLabelName(name))
      return MakeError(WBEM_E_INVALID_PARAMETER, what + ": '" + ToUtf8(line) + "' is not name=template with a name of " +
                                                "letters, digits and '_'");
    if (reserved.count(name))
      return MakeError(WBEM_E_INVALID_PARAMETER, what + ": '" + name + "' is set by the consumer from the indication");
    if (!seen.insert(name).second) return MakeError(WBEM_E_INVALID_PARAMETER, what + ": '" + name + "' is given twice");
    auto t = StringTemplate::Parse(std::u16string_view(line).substr(eq + 1));
    if (!t.ok()) return MakeError(WBEM_E_INVALID_PARAMETER, DescribeTemplateError(property, t.error()));
    out.emplace_back(name, std::move(*t));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<StandardConsumer>> MakeAlertmanagerConsumer(const Object& instance, Diagnostics log) {
  Config config;
  for (const auto& url : StringArrayProperty(instance, u"Url")) {
    auto full = AlertsUrl(ToUtf8(url));
    if (!full.ok()) return full.error();
    config.urls.push_back(*full);
  }
  if (config.urls.empty()) return MakeError(WBEM_E_ILLEGAL_NULL, "Url: an Alertmanager consumer needs at least one address");
  auto labels = NamedTemplatesOf(instance, u"Labels", {"alertname", "severity"});
  if (!labels.ok()) return labels.error();
  auto annotations = NamedTemplatesOf(instance, u"Annotations", {});
  if (!annotations.ok()) return annotations.error();
  config.labels = std::move(*labels);
  config.annotations = std::move(*annotations);
  const uint64_t resend = UnsignedProperty(instance, u"ResendInterval", 60);
  if (resend == 0 || resend > 86400)
    return MakeError(WBEM_E_INVALID_PARAMETER, "ResendInterval: " + std::to_string(resend) + " is not 1 to 86400 seconds");
  config.resend = std::chrono::seconds(resend);
  return std::unique_ptr<StandardConsumer>(new AlertmanagerConsumer(std::move(config), std::move(log)));
}

}  // namespace wbem::consumers
