#!/usr/bin/env bash
# Side by side: wmihost run against collectd (df + threshold plugins) and against
# prometheus-node-exporter (scraped every second), each watching this machine's disks at a 1 s
# interval for the same time, measured with /usr/bin/time -v. Prints one Markdown table.
# Usage: bench/compare-peers.sh [SECONDS]   (default 60; builds the release wmihost)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

need=()
command -v collectd >/dev/null || need+=(collectd-core)
command -v prometheus-node-exporter >/dev/null || need+=(prometheus-node-exporter)
[ -x /usr/bin/time ] || need+=(time)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  echo "compare-peers: installing ${need[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

# Always (re)build, so what is measured is the checked-out source.
wmihost=build/release/host/wmihost
echo "compare-peers: building the release wmihost" >&2
cmake --preset release >/dev/null && cmake --build --preset release --target wmihost QXWmiDiskTEvt >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs "$@" for $seconds under /usr/bin/time -v; prints "rss_kib cpu_seconds".
measure() {
  local name=$1; shift
  /usr/bin/time -v -o "$work/$name.time" timeout -s TERM "$seconds" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
  awk -F': ' '/Maximum resident set size/ {rss=$2} /User time/ {u=$2} /System time/ {s=$2}
              END {printf "%d %.2f\n", rss, u + s}' "$work/$name.time"
}

# wmihost: a fresh machine root, so the first start's set-up is part of what is measured.
WMIHOST_ROOT="$work/wmihost-root" "$wmihost" status >/dev/null 2>&1 || true
wmihost_result=$(WMIHOST_ROOT="$work/wmihost-root" measure wmihost "$wmihost" run --interval 1)

cat >"$work/collectd.conf" <<CONF
Interval 1
FQDNLookup false
LoadPlugin df
LoadPlugin threshold
<Plugin df>
  ValuesPercentage true
  IgnoreSelected true
  FSType proc
  FSType sysfs
  FSType tmpfs
  FSType devtmpfs
  FSType overlay
  FSType cgroup
  FSType cgroup2
</Plugin>
<Plugin threshold>
  <Plugin "df">
    <Type "percent_bytes">
      Instance "used"
      WarningMax 80
      FailureMax 90
    </Type>
  </Plugin>
</Plugin>
CONF
collectd_result=$(measure collectd collectd -f -C "$work/collectd.conf")

port=19100
( for _ in $(seq 1 "$seconds"); do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" || true; sleep 1; done ) &
scraper=$!
node_result=$(measure node-exporter prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
  --collector.disable-defaults --collector.filesystem)
kill "$scraper" 2>/dev/null || true

host=$(uname -n); cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); today=$(date -u +%Y-%m-%d)
echo "Measured on $today, $host ($cpu, $(nproc) cores), ${seconds} s at a 1 s interval:"
echo
echo "| Watcher | Max resident memory (KiB) | CPU time (s) |"
echo "|---|---:|---:|"
for row in "wmihost run:$wmihost_result" "collectd (df + threshold):$collectd_result" \
           "prometheus-node-exporter (filesystem, scraped 1/s):$node_result"; do
  name=${row%%:*}; values=${row#*:}
  printf '| %s | %s | %s |\n' "$name" "${values% *}" "${values#* }"
done
