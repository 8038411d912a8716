/*
 * Ranks the watch policies that match a disk and turns the outcome into a watch decision, a
 * threshold pair and stored WMI rows. Policy rows are read into WatchPolicy values, and
 * MatchingPolicies filters and sorts them for both WatchDecision and PolicyThresholds.
 * ApplyPolicyThresholds then writes a threshold row and a mark beside it, and the mark lets a
 * later round tell such a row from one it must leave alone. Disk names are compared folded, so the
 * sets and maps here are keyed by folded names while stored rows keep their own spelling.
 */
#include "watch_policy.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <casefold.h>
#include <utf.h>

#include "text_escape.h"
#include "thresholds.h"
#include "wmi_client.h"

namespace host {

namespace {

constexpr char kMarkClass[] = "QX_PolicyThresholds";

// The platform's fold of the text, as UTF-8. Mount points are mostly ASCII: while the units
// and their folds are ASCII they are folded in place, without the UTF-16 round trip.
std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    const char16_t unit = static_cast<unsigned char>(c);
    const char16_t fold = platform::FoldCase(unit);
    // A byte of a multi-byte sequence is no character by itself, so the first one drops the partly
    // folded copy and the untouched `text` is folded as a whole.
    if (unit >= 0x80 || fold >= 0x80) return platform::ToUtf8(platform::FoldCase(platform::ToUtf16(text)));
    c = static_cast<char>(fold);
  }
  return folded;
}

// Counts bytes other than the four wildcard signs, so the members of a bracket set count too:
// "/mnt/[ab]*" gives 7, five for "/mnt/" and two for "ab".
size_t LiteralCharacters(std::string_view pattern) {
  return static_cast<size_t>(
      std::count_if(pattern.begin(), pattern.end(), [](char c) { return c != '*' && c != '?' && c != '[' && c != ']'; }));
}

// Ordered most specific first.
bool MoreSpecific(const WatchPolicy* a, const WatchPolicy* b) {
  const size_t la = LiteralCharacters(a->mountPattern), lb = LiteralCharacters(b->mountPattern);
  if (la != lb) return la > lb;
  // An empty list means any type, so it is settled before the sizes are compared; by size alone,
  // zero types would rank as the narrowest.
  if (a->fsTypes.empty() != b->fsTypes.empty()) return !a->fsTypes.empty();
  if (a->fsTypes.size() != b->fsTypes.size()) return a->fsTypes.size() < b->fsTypes.size();
  // The name breaks the last tie, so the ranking does not hang on the order in which the query
  // returned the rows.
  return a->name < b->name;
}

// Compares types exactly, case included. An empty list gives false, so a caller that reads it as
// any type has to test for that first.
bool NamesType(const WatchPolicy& p, std::string_view fsType) {
  return std::find(p.fsTypes.begin(), p.fsTypes.end(), fsType) != p.fsTypes.end();
}

std::string MarkPath(std::string_view disk) {
  return std::string(kMarkClass) + ".Name=" + PathStringLiteral(DiskNameOfText(disk));
}

// A step runs only while `hr` is a success, so the first failure falls through to the return.
// Create-or-update lets a disk be marked again when another policy takes over its row.
HRESULT PutMark(IWbemServices* ns, const std::string& disk, const std::string& policy) {
  com_ptr<IWbemClassObject> cls, mark;
  HRESULT hr = GetObjectByPath(ns, kMarkClass, cls);
  if (SUCCEEDED(hr)) hr = cls->SpawnInstance(0, mark.put());
  if (SUCCEEDED(hr)) hr = PutString(mark.get(), u"Name", disk);
  if (SUCCEEDED(hr)) hr = PutString(mark.get(), u"Policy", policy);
  if (SUCCEEDED(hr)) hr = ns->PutInstance(mark.get(), WBEM_FLAG_CREATE_OR_UPDATE, nullptr, nullptr);
  return hr;
}

// The folded names of the disks whose threshold rows a policy wrote.
HRESULT ReadMarkedDisks(IWbemServices* ns, std::set<std::string>& out) {
  ObjectList marks;
  const HRESULT hr = QueryObjects(ns, std::string("SELECT * FROM ") + kMarkClass, marks);
  if (FAILED(hr)) return hr;
  for (auto& mark : marks) out.insert(Fold(GetString(mark.get(), u"Name").value_or("")));
  return S_OK;
}

}  // namespace

bool MountPatternMatches(std::string_view pattern, std::string_view disk) {
  return fnmatch(Fold(pattern).c_str(), Fold(disk).c_str(), 0) == 0;
}

std::vector<const WatchPolicy*> MatchingPolicies(const std::vector<WatchPolicy>& policies, std::string_view disk,
                                                 std::string_view fsType) {
  std::vector<const WatchPolicy*> matching;
  for (const WatchPolicy& p : policies) {
    if (!MountPatternMatches(p.mountPattern, disk)) continue;
    if (!p.fsTypes.empty() && !NamesType(p, fsType)) continue;
    matching.push_back(&p);
  }
  std::sort(matching.begin(), matching.end(), MoreSpecific);
  return matching;
}

std::optional<bool> WatchDecision(const std::vector<WatchPolicy>& policies, const MountEntry& mount) {
  const auto matching = MatchingPolicies(policies, DiskNameOfPath(mount.mountPoint), mount.fsType);
  if (matching.empty()) return std::nullopt;
  const WatchPolicy& winner = *matching.front();
  // Only the front policy is asked: a broader one that watches cannot bring back a disk its winner
  // leaves out.
  if (!winner.watch) return false;
  // Only a policy that names a pseudo or memory file system's type brings it in.
  if (NamesType(winner, mount.fsType)) return true;
  // The winner watches but does not list the type. The answer is then the same as without a match,
  // and the choice stays with the caller.
  return std::nullopt;
}

ThresholdPair PolicyThresholds(const std::vector<WatchPolicy>& policies, std::string_view disk,
                               std::string_view fsType, std::string* policyName) {
  for (const WatchPolicy* p : MatchingPolicies(policies, disk, fsType)) {
    if (!p->thresholds) continue;
    if (policyName) *policyName = p->name;
    return *p->thresholds;
  }
  if (policyName) *policyName = kDefaultPolicyName;
  return {kDefaultWarning, kDefaultCritical};
}

// Appends to `out` without clearing it. A property that cannot be read takes a default instead of
// failing the row: any mount point, any type, watched.
HRESULT ReadWatchPolicies(IWbemServices* ns, std::vector<WatchPolicy>& out) {
  ObjectList rows;
  const HRESULT hr = QueryObjects(ns, std::string("SELECT * FROM ") + kPolicyClass, rows);
  if (FAILED(hr)) return hr;
  for (auto& row : rows) {
    WatchPolicy p;
    p.name = GetString(row.get(), u"Name").value_or("");
    p.mountPattern = GetString(row.get(), u"MountPoint").value_or("*");
    p.fsTypes = GetStringArray(row.get(), u"FileSystemTypes").value_or(std::vector<std::string>{});
    p.watch = GetBool(row.get(), u"Watch").value_or(true);
    const auto warning = GetUInt32(row.get(), u"WarningThreshold");
    const auto critical = GetUInt32(row.get(), u"CriticalThreshold");
    // A pair needs both values; a row with just one counts as having no thresholds, and a less
    // specific policy supplies them.
    if (warning && critical) p.thresholds = ThresholdPair{*warning, *critical};
    out.push_back(std::move(p));
  }
  return S_OK;
}

HRESULT PutWatchPolicy(IWbemServices* ns, const WatchPolicy& policy) {
  com_ptr<IWbemClassObject> cls, instance;
  HRESULT hr = GetObjectByPath(ns, kPolicyClass, cls);
  if (SUCCEEDED(hr)) hr = cls->SpawnInstance(0, instance.put());
  // Null when the class could not be fetched or spawned; the uses below are guarded by `hr`.
  IWbemClassObject* o = instance.get();
  if (SUCCEEDED(hr)) hr = PutString(o, u"Name", policy.name);
  if (SUCCEEDED(hr)) hr = PutString(o, u"MountPoint", policy.mountPattern);
  if (SUCCEEDED(hr) && !policy.fsTypes.empty()) hr = PutStringArray(o, u"FileSystemTypes", policy.fsTypes);
  if (SUCCEEDED(hr)) hr = PutBool(o, u"Watch", policy.watch);
  if (SUCCEEDED(hr) && policy.thresholds) hr = PutUInt32(o, u"WarningThreshold", policy.thresholds->warning);
  if (SUCCEEDED(hr) && policy.thresholds) hr = PutUInt32(o, u"CriticalThreshold", policy.thresholds->critical);
  if (SUCCEEDED(hr)) hr = ns->PutInstance(o, WBEM_FLAG_CREATE_OR_UPDATE, nullptr, nullptr);
  return hr;
}

HRESULT EnsureDefaultPolicy(IWbemServices* ns, bool& created) {
  created = false;
  com_ptr<IWbemClassObject> existing;
  const HRESULT hr =
      GetObjectByPath(ns, std::string(kPolicyClass) + ".Name=" + PathStringLiteral(kDefaultPolicyName), existing);
  if (SUCCEEDED(hr)) return S_OK;
  // Only a definite "not found" leads to a write. After another failure the policy may well exist,
  // and storing the built-in values could replace it.
  if (hr != WBEM_E_NOT_FOUND) return hr;
  created = true;
  return PutWatchPolicy(ns, {kDefaultPolicyName, "*", {}, true, ThresholdPair{kDefaultWarning, kDefaultCritical}});
}

HRESULT SetDefaultPolicyThresholds(IWbemServices* ns, const ThresholdPair& pair) {
  std::vector<WatchPolicy> policies;
  HRESULT hr = ReadWatchPolicies(ns, policies);
  if (FAILED(hr)) return hr;
  WatchPolicy policy{kDefaultPolicyName, "*", {}, true, pair};
  for (const WatchPolicy& p : policies) {
    if (Fold(p.name) == Fold(kDefaultPolicyName)) policy = p;  // keep what else the administrator set
  }
  // Set again because the loop may have replaced `policy`, pair included, with the stored row.
  policy.thresholds = pair;
  return PutWatchPolicy(ns, policy);
}

// The name is derived from the pattern, so adding the same pattern twice updates one policy
// instead of making two.
HRESULT AddIgnorePolicy(IWbemServices* ns, const std::string& pattern, std::string& name) {
  name = "ignore " + pattern;
  return PutWatchPolicy(ns, {name, pattern, {}, false, std::nullopt});
}

HRESULT ApplyPolicyThresholds(IWbemServices* ns, const std::vector<DiskReading>& disks,
                              const std::vector<WatchPolicy>& policies, std::ostream& err) {
  std::vector<DiskThresholds> rows;
  HRESULT hr = ListThresholds(ns, rows);
  if (FAILED(hr)) return hr;
  std::map<std::string, DiskThresholds> byName;  // names that differ in case only are one row
  for (const auto& row : rows) byName.emplace(Fold(row.disk), row);
  // Whose rows they are matters only for a row that differs from its policy's pair: read
  // once in the round, when the first such row comes.
  std::optional<std::set<std::string>> marked;

  std::set<std::string> done;
  for (const DiskReading& disk : disks) {
    const std::string key = Fold(disk.name);
    // Two readings whose names fold alike share one row, so the first decides and the rest are
    // skipped.
    if (!done.insert(key).second) continue;
    const auto row = byName.find(key);
    std::string policy;
    const ThresholdPair pair = PolicyThresholds(policies, disk.name, disk.fsType, &policy);
    // A row that already holds the right pair ends here, so a round in which nothing changed
    // writes nothing and prints nothing.
    if (row != byName.end() && row->second.warning == pair.warning && row->second.critical == pair.critical) continue;
    if (row != byName.end()) {
      // `emplace` fills the optional before the query runs, so a failure has to return at once;
      // otherwise the next disk would take the empty set for the answer.
      if (!marked && FAILED(hr = ReadMarkedDisks(ns, marked.emplace()))) return hr;
      if (!marked->count(key)) continue;  // the administrator's own row
    }
    // An existing row keeps its spelling, so a disk read as "/Data" updates the row "/data", and
    // the mark is put under that same name.
    const std::string name = row != byName.end() ? row->second.disk : disk.name;
    hr = SetThresholds(ns, {name, pair.warning, pair.critical});
    if (SUCCEEDED(hr)) hr = PutMark(ns, name, policy);
    if (FAILED(hr)) return hr;
    err << "wmihost: " << EscapeForLine(name) << ": "
        << (policy == kDefaultPolicyName ? std::string("default thresholds") : "thresholds of policy " + policy)
        << ", warning " << pair.warning << "% and critical " << pair.critical << "% used\n";
  }
  return S_OK;
}

// A missing mark counts as success, so this can be called for a disk whose row never came from a
// policy.
HRESULT ForgetPolicyMark(IWbemServices* ns, std::string_view disk) {
  unique_bstr path = MakeBstr(MarkPath(disk));
  const HRESULT hr = ns->DeleteInstance(path.get(), 0, nullptr, nullptr);
  return hr == WBEM_E_NOT_FOUND ? S_OK : hr;
}

// A failed lookup of whatever kind reads as false, not just a missing mark.
bool HasPolicyMark(IWbemServices* ns, std::string_view disk) {
  com_ptr<IWbemClassObject> mark;
  return SUCCEEDED(GetObjectByPath(ns, MarkPath(disk), mark));
}

}  // namespace host
