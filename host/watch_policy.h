// Watch policies (QX_DiskWatchPolicy in root\QXQ\default): which mounts are watched and the
// thresholds of a disk that has no QXVelDiskThresh row of its own.
//
// A policy matches a disk when its MountPoint glob matches the disk's name (without regard to
// case, as disk names compare; `*` also spans `/`) and, if it lists FileSystemTypes, the
// disk's type is one of them. Of the policies that match, the most specific wins: the pattern
// with more literal characters, then one that lists types, then fewer types, then the name.
// Pseudo and memory file systems stay out unless the winning policy names their type and
// watches; Watch = FALSE leaves a disk out whatever its type.
//
// The module reads thresholds from QXVelDiskThresh only, so a policy reaches it through that
// class: the watcher keeps a row for each disk without its own, with the policy's values, and
// marks it as the policy's (QX_PolicyThresholds), so that a later change of the policy moves
// the row too and a row an administrator set is never overwritten.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <wbemcli.h>

#include "disk_state.h"
#include "disks.h"

namespace host {

inline constexpr char kPolicyClass[] = "QX_DiskWatchPolicy";
inline constexpr char kDefaultPolicyName[] = "default";

struct WatchPolicy {
  std::string name;
  std::string mountPattern;
  std::vector<std::string> fsTypes;  // empty: any type
  bool watch = true;
  std::optional<ThresholdPair> thresholds;  // none: those of a less specific policy
};

// Whether `pattern` matches the disk name `disk` as policies match.
bool MountPatternMatches(std::string_view pattern, std::string_view disk);

// Every policy that matches, most specific first.
std::vector<const WatchPolicy*> MatchingPolicies(const std::vector<WatchPolicy>& policies, std::string_view disk,
                                                 std::string_view fsType);

// Whether the disk is watched, by the winning policy; none when no policy matches.
std::optional<bool> WatchDecision(const std::vector<WatchPolicy>& policies, const MountEntry& mount);
// The thresholds a disk without its own row gets: those of the most specific matching policy
// that has any, else the built-in 80/90.
ThresholdPair PolicyThresholds(const std::vector<WatchPolicy>& policies, std::string_view disk,
                               std::string_view fsType, std::string* policyName = nullptr);

HRESULT ReadWatchPolicies(IWbemServices* ns, std::vector<WatchPolicy>& out);
// Stores the default policy (every disk, 80/90) when there is none; `created` says so.
HRESULT EnsureDefaultPolicy(IWbemServices* ns, bool& created);
HRESULT PutWatchPolicy(IWbemServices* ns, const WatchPolicy& policy);
// `thresholds default`: the default policy's pair (the policy is made if missing).
HRESULT SetDefaultPolicyThresholds(IWbemServices* ns, const ThresholdPair& pair);
// `thresholds ignore`: a policy "ignore PATTERN" that leaves the matching disks out.
HRESULT AddIgnorePolicy(IWbemServices* ns, const std::string& pattern, std::string& name);

// Gives every disk of `disks` without a row of its own the policy's thresholds, and moves
// rows marked as a policy's to what the policy says now. Says on `err` what it stored.
HRESULT ApplyPolicyThresholds(IWbemServices* ns, const std::vector<DiskReading>& disks,
                              const std::vector<WatchPolicy>& policies, std::ostream& err);
// The disk's row is the administrator's from now on (thresholds set).
HRESULT ForgetPolicyMark(IWbemServices* ns, std::string_view disk);
// Whether the disk's row came from a policy.
bool HasPolicyMark(IWbemServices* ns, std::string_view disk);

}  // namespace host
