/*
 * Reads a subscription's expiry and buffers its events between the WMI side and the subscriber.
 * ParseExpires turns a duration or a point in time into seconds from now, capped at kFar. On the
 * event side, BufferSink renders each object to XML and pushes it into an EventBuffer, from which
 * consumers take items in batches, waiting if they wish. One mutex guards the buffer's changing
 * state, and one condition variable serves all of its waits, so each wait tests its own condition
 * again after a wake-up.
 */
#include "endpoints/wsman/events.h"

#include <ctime>
#include <utility>

#include <comobject.h>

#include "endpoints/wsman/cim_xml.h"

namespace endpoints::wsman {
namespace {

using Seconds = std::chrono::seconds;
// Past this an expiry is "as long as the service allows" anyway; keeps the sums in range.
constexpr long long kFar = 100LL * 366 * 86400;

// The quoted text is cut to 64 bytes, so a client cannot make the fault as long as its input.
Fault Invalid(std::string_view text, const char* why) {
  return InvalidExpirationTime("the expiry '" + std::string(text.substr(0, 64)) + "' " + why);
}

// A whole number at `at` (advanced past it); -1 when there is none.
long long Number(std::string_view text, size_t& at, size_t maxDigits = 12) {
  // The limit of 12 digits keeps value far from overflow. Further digits stay unread at the new
  // position, where the callers refuse them as an unexpected character.
  long long value = 0;
  const size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < maxDigits)
    value = value * 10 + (text[at++] - '0');
  return at == start ? -1 : value;
}

// Adds up number and unit pairs: P1DT2H gives 86400 + 7200 = 93600 seconds. A year counts as 365
// days and a month as 30.
wbem::Result<Seconds, Fault> Duration(std::string_view text) {
  size_t at = 1;  // past 'P'
  bool time = false, any = false;
  long long total = 0;
  while (at < text.size()) {
    if (text[at] == 'T' && !time) {
      time = true;
      ++at;
      continue;
    }
    const long long n = Number(text, at);
    if (n < 0 || at >= text.size()) return Invalid(text, "is not an xs:duration");
    if (text[at] == '.' && time) {  // fractions of a second count as none
      ++at;
      // The fraction is read only to step over it and must be followed by S, so PT1.5S counts as 1
      // second.
      if (Number(text, at) < 0 || at >= text.size() || text[at] != 'S') return Invalid(text, "is not an xs:duration");
    }
    // Zero marks a letter that has no meaning at this place. M is a month before the T and a
    // minute after it; H and S need the T, Y and D must precede it.
    long long unit = 0;
    switch (text[at]) {
      case 'Y': unit = time ? 0 : 365 * 86400; break;
      case 'M': unit = time ? 60 : 30 * 86400; break;
      case 'D': unit = time ? 0 : 86400; break;
      case 'H': unit = time ? 3600 : 0; break;
      case 'S': unit = time ? 1 : 0; break;
      default: break;
    }
    if (unit == 0) return Invalid(text, "is not an xs:duration");
    // Capping n before the multiplication keeps the product near 1e17 at most, well inside a long
    // long, and capping the sum keeps it there however many parts follow.
    total = std::min(kFar, total + std::min(kFar, n) * unit);
    any = true;
    ++at;
  }
  if (!any) return Invalid(text, "is not an xs:duration");
  // PT0S ends here, and so does PT0.5S, since its fraction was dropped.
  if (total == 0) return Invalid(text, "is no time at all");
  return Seconds(total);
}

wbem::Result<Seconds, Fault> DateTime(std::string_view text, std::chrono::system_clock::time_point now) {
  size_t at = 0;
  // Reads exactly the given number of digits and then the separator, if one is asked for; -1 means
  // either was wrong. A failure is not reported at once but caught by the range check that follows
  // the fields.
  auto field = [&](size_t digits, char after) -> long long {
    const size_t start = at;
    const long long n = Number(text, at, digits);
    if (n < 0 || at - start != digits) return -1;
    if (after && (at >= text.size() || text[at++] != after)) return -1;
    return n;
  };
  std::tm tm{};
  // The initialisers of one declaration run from left to right, which matters because each call
  // moves the shared position on.
  const long long year = field(4, '-'), month = field(2, '-'), day = field(2, 'T');
  const long long hour = field(2, ':'), minute = field(2, ':'), second = field(2, 0);
  // Second 60 is allowed for a leap second; timegm carries it into the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return Invalid(text, "is neither an xs:duration nor an xs:dateTime");
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (Number(text, at) < 0) return Invalid(text, "is not an xs:dateTime");
  }
  long long offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const long long sign = text[at++] == '-' ? -1 : 1;
    const long long oh = field(2, ':'), om = field(2, 0);
    if (oh < 0 || oh > 14 || om < 0 || om > 59) return Invalid(text, "has a wrong time zone offset");
    // The offset is what local time is ahead of UTC, so it is subtracted below: 12:00:00+01:00 is
    // 11:00:00 UTC. Without an offset it stays 0.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (at != text.size()) return Invalid(text, "is not an xs:dateTime");
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  const long long when = static_cast<long long>(timegm(&tm)) - offset;
  const long long left = when - std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count();
  if (left <= 0) return Invalid(text, "is not in the future");
  return Seconds(std::min(left, kFar));
}

class BufferSink final : public ComObject<IWbemObjectSink> {
 public:
  BufferSink(std::shared_ptr<EventBuffer> buffer, std::string uriBase)
      : buffer_(std::move(buffer)), uriBase_(std::move(uriBase)) {}

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&] {
      for (LONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr) continue;
        std::string item;
        // The object becomes text at once, so the buffer keeps no reference to it after the call.
        AppendInstanceXml(item, objects[i], uriBase_);
        buffer_->Push(std::move(item));
      }
      return WBEM_S_NO_ERROR;
    });
  }
  // Status reports are accepted and ignored; they do not close the buffer.
  HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }

 private:
  std::shared_ptr<EventBuffer> buffer_;
  std::string uriBase_;
};

}  // namespace

wbem::Result<Seconds, Fault> ParseExpires(std::string_view text, std::chrono::system_clock::time_point now) {
  // Tested first so that a negative duration gets its own message; otherwise it would be refused
  // as a malformed dateTime.
  if (text.starts_with("-P")) return Invalid(text, "is a negative duration");
  if (text.starts_with("P")) return Duration(text);
  return DateTime(text, now);
}

std::string DurationText(Seconds duration) { return "PT" + std::to_string(duration.count()) + "S"; }

void EventBuffer::SetDeadline(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

bool EventBuffer::Expired() {
  std::lock_guard lock(mutex_);
  return now_() >= deadline_;
}

void EventBuffer::Push(std::string item) {
  std::lock_guard lock(mutex_);
  // Such an event is not counted as dropped either.
  if (now_() >= deadline_) return;  // the subscription is over, whether or not it is dropped yet
  if (capacity_ == 0) {
    ++dropped_;
    return;
  }
  // With room for two, a and b waiting and c arriving, a is discarded, b and c remain and dropped_
  // grows by one.
  if (items_.size() >= capacity_) {
    items_.pop_front();
    ++dropped_;
  }
  items_.push_back(std::move(item));
  changed_.notify_all();
}

// The lock is released before Take, which locks the same non-recursive mutex. Another consumer may
// get in between, and a wake-up can be due to dropped events alone, so the result may hold no
// items.
std::optional<EventBuffer::Taken> EventBuffer::TakeWaiting(size_t max) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty() || dropped_ > 0; });
    if (closed_) return std::nullopt;
  }
  return Take(max);
}

bool EventBuffer::WaitForItems(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || !items_.empty() || dropped_ > 0; });
  // Closing wins over waiting items: the answer is then false even if some are left. Nothing is
  // removed here.
  return !closed_ && (!items_.empty() || dropped_ > 0);
}

bool EventBuffer::PauseUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // A push also wakes this wait, but the condition looks only at closed_, so the pause goes on for
  // the rest of its time.
  return !changed_.wait_for(lock, delay, [&] { return closed_; });
}

bool EventBuffer::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Final, as nothing sets closed_ back. Items still waiting are not discarded, and a plain Take can
// still fetch them.
void EventBuffer::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

EventBuffer::Taken EventBuffer::Take(size_t max) {
  std::lock_guard lock(mutex_);
  Taken out;
  // The count is handed out once and reset, even when max is 0. Since the oldest go first when the
  // buffer is full, the lost events precede the items returned with it.
  out.dropped = std::exchange(dropped_, 0);
  while (out.items.size() < max && !items_.empty()) {
    out.items.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

// The sink shares ownership of the buffer, so events that arrive late still find it alive.
com_ptr<IWbemObjectSink> MakeBufferSink(std::shared_ptr<EventBuffer> buffer, std::string uriBase) {
  return MakeComObject<BufferSink>(std::move(buffer), std::move(uriBase));
}

}  // namespace endpoints::wsman
