#!/usr/bin/env bash
# Footprint side by side: `wmihost run --interval 1` and collectd (df + threshold plugins, no
# network plugins) watching the same one disk at the same time for SECONDS, RUNS times.
# Reports, per watcher, Pss and anonymous memory (/proc/PID/smaps_rollup at the end of the
# run) and CPU time (user + system, /proc/PID/stat), and the wmihost/collectd ratios.
#
# Both run in one private mount namespace (unshare -m) in which every mount under /tmp,
# /var/tmp, /run and /work is detached: other programs' scratch disks (test file systems,
# loop devices) come and go there, and would give the two watchers different disks to read.
# What is left is this machine's own file systems; wmihost watches the disks among them and
# collectd is given the same mount points, which the script checks before it reports.
#
# Usage: bench/compare-peers.sh [SECONDS] [RUNS]   (default 60 and 3; builds the release wmihost,
# with JOBS parallel jobs when set)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-3}

command -v collectd >/dev/null || { echo "compare-peers: collectd is not installed (collectd-core)" >&2; exit 1; }
command -v unshare >/dev/null || { echo "compare-peers: unshare is not installed (util-linux)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "compare-peers: a private mount namespace needs root" >&2; exit 1; }

if [ -z "${WMIHOST:-}" ]; then
  echo "compare-peers: building the release wmihost" >&2
  cmake --preset release >/dev/null && cmake --build --preset release ${JOBS:+-j"$JOBS"} --target wmihost QXWmiDiskTEvt >/dev/null
fi
wmihost=$(realpath "${WMIHOST:-build/release/host/wmihost}")

work=$(mktemp -d /var/tmp/compare-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run inside the private namespace: prints "wmihost PSS ANON CPU" and "collectd PSS ANON CPU"
# (KiB, KiB, seconds).
one_run() {
  local n=$1
  unshare -m --propagation private env WORK="$work" RUN="$n" SECONDS_="$seconds" WMIHOST_BIN="$wmihost" \
    bash -euo pipefail -c '
    # Detach scratch mounts, deepest first.
    awk "\$5 ~ /^\/(tmp|var\/tmp|run|work)(\/|$)/ {print \$5}" /proc/self/mountinfo | sort -r |
      while read -r m; do umount -l "$m" 2>/dev/null || true; done
    root="$WORK/root-$RUN"
    # A warm root: the first start sets the machine up; what is measured is the watching.
    WMIHOST_ROOT="$root" "$WMIHOST_BIN" run --once >/dev/null 2>"$WORK/setup-$RUN.err"
    disks=$(sed -n "s/^wmihost: watching \(.*\) ([0-9]*% used)$/\1/p" "$WORK/setup-$RUN.err")
    [ -n "$disks" ] || { echo "compare-peers: wmihost watches no disk here" >&2; exit 1; }
    {
      echo "Interval 1"
      echo "FQDNLookup false"
      echo "Hostname \"compare-peers\""
      echo "LoadPlugin df"
      echo "LoadPlugin threshold"
      echo "<Plugin df>"
      echo "  ValuesPercentage true"
      while read -r d; do echo "  MountPoint \"$d\""; done <<<"$disks"
      echo "</Plugin>"
      echo "<Plugin threshold>"
      echo "  <Plugin \"df\">"
      echo "    <Type \"percent_bytes\">"
      echo "      Instance \"used\""
      echo "      WarningMax 80"
      echo "      FailureMax 90"
      echo "    </Type>"
      echo "  </Plugin>"
      echo "</Plugin>"
    } >"$WORK/collectd-$RUN.conf"
    WMIHOST_ROOT="$root" "$WMIHOST_BIN" run --interval 1 >/dev/null 2>"$WORK/wmihost-$RUN.err" &
    w=$!
    collectd -f -C "$WORK/collectd-$RUN.conf" >/dev/null 2>"$WORK/collectd-$RUN.err" &
    c=$!
    sleep "$SECONDS_"
    tick=$(getconf CLK_TCK)
    report() {
      local name=$1 pid=$2
      kill -0 "$pid" 2>/dev/null || { echo "compare-peers: $name ended early" >&2; cat "$WORK/$name-$RUN.err" >&2; exit 1; }
      local pss anon cpu
      pss=$(awk "/^Pss:/ {print \$2}" "/proc/$pid/smaps_rollup")
      anon=$(awk "/^Anonymous:/ {print \$2}" "/proc/$pid/smaps_rollup")
      cpu=$(awk -v t="$tick" "{sub(/^.*\\) /, \"\"); printf \"%.2f\", (\$12 + \$13) / t}" "/proc/$pid/stat")
      echo "$name $pss $anon $cpu"
    }
    report wmihost "$w"
    report collectd "$c"
    kill -TERM "$w" "$c"
    wait "$w" "$c" || true
    echo "disks $(echo $disks)"
  '
}

results=()
for n in $(seq 1 "$runs"); do
  echo "compare-peers: run $n of $runs (${seconds} s)" >&2
  results+=("$(one_run "$n")")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
host=$(uname -n); cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); today=$(date -u +%Y-%m-%d)
disks=$(printf '%s\n' "${results[0]}" | sed -n 's/^disks //p')
echo "Measured on $today, $host ($cpu, $(nproc) cores): ${seconds} s at a 1 s interval on $disks, both at once."
echo
echo "| Run | wmihost Pss / anon (KiB) | collectd Pss / anon (KiB) | wmihost CPU (s) | collectd CPU (s) | ratio Pss | ratio anon | ratio CPU |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
n=0
for r in "${results[@]}"; do
  n=$((n + 1))
  read -r _ wp wa wc <<<"$(printf '%s\n' "$r" | grep '^wmihost ')"
  read -r _ cp ca cc <<<"$(printf '%s\n' "$r" | grep '^collectd ')"
  echo "| $n | $wp / $wa | $cp / $ca | $wc | $cc | $(ratio "$wp" "$cp") | $(ratio "$wa" "$ca") | $(ratio "$wc" "$cc") |"
done
