#!/usr/bin/env bash
# Load: a replay of DISKS disks over ROUNDS rounds in which every reading crosses a threshold
# (85 % and 95 % used in turn against the default 80/90). Checks that every indication
# arrives exactly once and in order per disk, samples the resident memory as the run goes,
# and reports indications per second.
# Usage: bench/load-replay.sh [DISKS] [ROUNDS]   (default 1000 100; builds the release wmihost)
set -euo pipefail
cd "$(dirname "$0")/.."
disks=${1:-1000}
rounds=${2:-100}
# Always (re)build, so what is measured is the checked-out source.
wmihost=build/release/host/wmihost
cmake --preset release >/dev/null && cmake --build --preset release --target wmihost QXWmiDiskTEvt >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$disks" "$rounds" >"$work/load.replay" <<'PY'
import sys
disks, rounds = int(sys.argv[1]), int(sys.argv[2])
for r in range(rounds):
    for d in range(disks):
        print(f"/load/disk {d} {15 if r % 2 == 0 else 5}")
    print("--")
PY
start=$(date +%s.%N)
WMIHOST_ROOT="$work/root" "$wmihost" run --readings "$work/load.replay" --once --format json \
  >"$work/out" 2>"$work/err" &
pid=$!
: >"$work/rss"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] && echo "$(wc -l <"$work/out") $rss" >>"$work/rss"
  sleep 2
done
wait "$pid"
end=$(date +%s.%N)
python3 - "$disks" "$rounds" "$work/out" "$work/rss" "$start" "$end" <<'PY'
import collections, json, sys
disks, rounds, out, rss, start, end = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5]), float(sys.argv[6])
kinds = collections.defaultdict(list)
for line in open(out):
    event = json.loads(line)
    text = event["Description"]
    at = text.find("/load/disk ")
    kinds[text[at:].split(" has ")[0]].append(event["EventID"])
expected = ["2", "1"] * (rounds // 2) + (["2"] if rounds % 2 else [])
wrong = [d for d in kinds if kinds[d] != expected]
total = sum(len(v) for v in kinds.values())
samples = [tuple(map(int, l.split())) for l in open(rss) if l.strip()]
def rss_at(done):
    return next((kib for count, kib in samples if count >= done), samples[-1][1] if samples else 0)
print(f"{total} indications for {len(kinds)} disks (expected {disks * rounds} for {disks}); "
      f"{len(wrong)} disks out of order or incomplete")
print(f"{total / (end - start):.0f} indications/s over {end - start:.1f} s")
print(f"resident memory: {rss_at(disks * 10)} KiB at round 10, {samples[-1][1] if samples else 0} KiB at the end")
sys.exit(0 if total == disks * rounds and not wrong else 1)
PY
