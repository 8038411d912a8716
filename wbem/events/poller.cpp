// The baseline of a class is taken as soon as it is asked for, so the first change after
// subscribing is reported; a round looks up each of the three event classes at most once.
#include "wbem/events/poller.h"

#include <system_error>
#include <unordered_map>

#include "wbem/object/names.h"

namespace wbem::events {

// Finds instance changes by comparing successive enumerations of a class and publishes them as
// events. The scheduler keeps one target per namespace and class; add() and remove() attach and
// detach periods, and the polling thread or poll_now() runs poll_target(), which asks the poller
// for changes, wraps them as events and hands them to the hub. mMutex guards the tables, due times
// and errors, while each target's poll_mutex guards its poller. Where both are held, poll_mutex is
// taken first, and mMutex is not held during enumeration or publishing.
std::u16string InstanceIdentity(const Object& instance) {
  std::u16string key = instance.key_string();
  if (!key.empty()) return FoldCase(instance.cls().key_root()) + u":" + key;
  return FoldCase(instance.relpath());
}

Result<std::vector<ClassPoller::Change>> ClassPoller::poll() {
  auto current = mEnumerate();
  if (!current.ok()) return current.error();
  std::vector<std::pair<std::u16string, ObjectPtr>> now;
  now.reserve(current->size());
  for (auto& obj : *current) {
    if (!obj) continue;
    std::u16string id = InstanceIdentity(*obj);
    // Without an identity an instance cannot be matched with its earlier self, so it is left out
    // of the snapshot.
    if (!id.empty()) now.emplace_back(std::move(id), std::move(obj));
  }
  std::vector<Change> changes;
  // A flag rather than a test for an empty mLast: a class with no instances is a valid baseline,
  // and its first instance must count as a creation.
  if (mHaveBaseline) {
    std::unordered_map<std::u16string, const ObjectPtr*> before;
    // The map points into mLast, which therefore must not change until the comparison is over.
    for (const auto& [id, obj] : mLast) before.emplace(id, &obj);
    // A difference only in an object's origin or its qualifiers is no modification.
    constexpr LONG kValuesOnly = WBEM_FLAG_IGNORE_OBJECT_SOURCE | WBEM_FLAG_IGNORE_QUALIFIERS;
    for (const auto& [id, obj] : now) {
      auto it = before.find(id);
      if (it == before.end()) {
        changes.push_back({InstanceChange::Creation, obj, nullptr});
        continue;
      }
      const ObjectPtr& old = *it->second;
      if (!obj->same_as(*old, kValuesOnly)) changes.push_back({InstanceChange::Modification, obj, old});
      // What is left in `before` after this loop has vanished. With A and B before and a changed B
      // and C now, the result is Modification B, Creation C, Deletion A.
      before.erase(it);
    }
    for (const auto& [id, obj] : mLast)
      if (before.count(id)) changes.push_back({InstanceChange::Deletion, obj, nullptr});
  }
  mLast = std::move(now);
  mHaveBaseline = true;
  return changes;
}

PollScheduler::PollScheduler(EventHub& hub, Source source, ThreadHooks hooks)
    : mHub(hub), mSource(std::move(source)), mHooks(std::move(hooks)) {}

PollScheduler::~PollScheduler() { stop(); }

uint64_t PollScheduler::add(std::u16string ns, std::u16string cls, std::chrono::milliseconds period) {
  // With a zero period a target would be due again at once and the polling thread would never
  // sleep.
  if (period < std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
  std::u16string key = FoldCase(ns) + u":" + FoldCase(cls);
  std::lock_guard lock(mMutex);
  auto& target = mTargets[key];
  if (!target) {
    target = std::make_shared<Target>();
    target->ns = ns;
    target->cls = cls;
    target->poller = std::make_unique<ClassPoller>([this, ns, cls] { return mSource.enumerate(ns, cls); });
    // The baseline is taken at once, so the first change after subscribing is reported.
    target->due = Clock::now();
  }
  uint64_t token = mNextToken++;
  target->requests.emplace(token, period);
  // A shorter request pulls the next poll forward: due in 60 s, a new period of 5 s makes it due
  // in 5 s. A longer one leaves it as it is.
  target->due = std::min(target->due, Clock::now() + period);
  mTokens.emplace(token, key);
  mWake.notify_all();
  return token;
}

void PollScheduler::remove(uint64_t token) {
  std::lock_guard lock(mMutex);
  auto it = mTokens.find(token);
  if (it == mTokens.end()) return;
  auto target = mTargets.find(it->second);
  if (target != mTargets.end()) {
    target->second->requests.erase(token);
    // The baseline goes with the last request; a later add() for the class starts from a new one.
    if (target->second->requests.empty()) mTargets.erase(target);
  }
  mTokens.erase(it);
}

// Needs mMutex held and at least one request, which holds for every target in mTargets.
std::chrono::milliseconds PollScheduler::period_of(const Target& t) const {
  std::chrono::milliseconds shortest = std::chrono::milliseconds::max();
  for (const auto& [token, period] : t.requests) shortest = std::min(shortest, period);
  return shortest;
}

size_t PollScheduler::poll_target(Target& t) {
  // Held through publishing too, so the events of two rounds over one target do not interleave.
  std::lock_guard pollLock(t.poll_mutex);
  auto changes = t.poller->poll();
  if (!changes.ok()) {
    std::lock_guard lock(mMutex);
    mErrors.push_back(ToUtf8(t.ns) + ":" + ToUtf8(t.cls) + ": " + changes.error().message);
    return 0;
  }
  size_t published = 0;
  const uint64_t now = FileTimeOf(std::chrono::system_clock::now());
  // Each of the three event classes is looked up at most once per poll.
  ClassPtr eventClasses[3];
  auto eventClassOf = [&](InstanceChange kind) -> const ClassPtr& {
    ClassPtr& cls = eventClasses[static_cast<int>(kind)];
    if (!cls) cls = mSource.find_class(t.ns, EventClassName(kind));
    return cls;
  };
  for (auto& change : *changes) {
    const ClassPtr& eventClass = eventClassOf(change.kind);
    // Counts as wanted only if a subscription polled for this very class could take it; otherwise
    // no event is built.
    if (!eventClass || !mHub.wanted(t.ns, *eventClass, t.cls)) continue;
    auto event = MakeInstanceEvent(eventClass, change.kind, change.target, change.previous, now);
    if (!event.ok()) {
      std::lock_guard lock(mMutex);
      mErrors.push_back(ToUtf8(t.ns) + ":" + ToUtf8(t.cls) + ": " + event.error().message);
      continue;
    }
    mHub.publish(t.ns, *event, t.cls);
    // Counts events handed to the hub, even if no subscription accepted them.
    ++published;
  }
  return published;
}

size_t PollScheduler::poll_now() {
  std::vector<std::shared_ptr<Target>> targets;
  {
    std::lock_guard lock(mMutex);
    mErrors.clear();
    for (auto& [key, t] : mTargets) targets.push_back(t);
  }
  size_t published = 0;
  for (auto& t : targets) published += poll_target(*t);
  return published;
}

Status PollScheduler::start() {
  std::lock_guard lock(mMutex);
  if (mThread.joinable()) return Ok();
  mStopping = false;
  try {
    mThread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return MakeError(WBEM_E_FAILED, std::string("cannot start the polling thread: ") + e.what());
  }
  return Ok();
}

void PollScheduler::stop() {
  {
    std::lock_guard lock(mMutex);
    // Set under the lock so that run() cannot miss it between testing the flag and going to sleep.
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
}

void PollScheduler::run() {
  if (mHooks.enter) mHooks.enter();
  struct Leave {
    const ThreadHooks& hooks;
    ~Leave() {
      if (hooks.leave) hooks.leave();
    }
  } leave{mHooks};
  // Declared after `leave`, so the mutex is released before the leave hook runs.
  std::unique_lock lock(mMutex);
  while (!mStopping) {
    Clock::time_point next = Clock::time_point::max();
    // Shared ownership keeps a target alive if remove() erases it while it is being polled.
    std::vector<std::shared_ptr<Target>> due;
    const auto now = Clock::now();
    for (auto& [key, t] : mTargets) {
      if (t->due <= now) {
        due.push_back(t);
        // Counted from the start of this pass, so missed periods are not made up: with a period of
        // 10 s and a poll of 25 s, one poll follows at once, not two.
        t->due = now + period_of(*t);
      }
      next = std::min(next, t->due);
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& t : due) poll_target(*t);  // publishing may wait for a slow consumer; not under mMutex
      lock.lock();
      // Targets, due times and mStopping may have changed while unlocked, so all are read afresh
      // before sleeping.
      continue;
    }
    // With no targets there is no due time to wait for; add() or stop() wakes the thread.
    if (next == Clock::time_point::max())
      mWake.wait(lock);
    else
      mWake.wait_until(lock, next);
  }
}

std::vector<std::string> PollScheduler::last_errors() const {
  std::lock_guard lock(mMutex);
  return mErrors;
}

}  // namespace wbem::events
