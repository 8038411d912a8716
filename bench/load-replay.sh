#!/usr/bin/env bash
# wmihost beside the floor (bench/floor: the same replay format and hysteresis rule, one
# flushed JSON line per crossing, nothing else) on the same generated replays.
#
#   bench/load-replay.sh [ratios]            crossing and steady replays of 100, 1,000 and
#                                            3,000 disks: time per indication and per steady
#                                            reading, wmihost/floor
#   bench/load-replay.sh load [DISKS] [ROUNDS]
#                                            a steady run, then one where every reading
#                                            crosses (default 1000 x 100): each indication
#                                            exactly once and in order per disk, resident
#                                            memory of both runs, indications/s, the gaps
#                                            between consecutive indications, and p50/p99
#                                            of composed -> read and reading -> read
#
# Per-unit times are the difference between a run of ROUNDS_HI and one of ROUNDS_LO rounds
# (best of RUNS each), divided by the extra readings, so start-up and the end of the run
# cancel out (the floor plays each replay enough times over to be timed above the noise).
# Environment: DISKS_LIST ("100 1000 3000"), ROUNDS_LO (2), ROUNDS_HI (6), RUNS (3), JOBS (the
# build's parallel jobs; ninja's default, all cores, when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-ratios}
# Always (re)build, so what is measured is the checked-out source.
cmake --preset release >/dev/null
cmake --build --preset release ${JOBS:+-j"$JOBS"} --target wmihost QXWmiDiskTEvt replay_floor >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WMIHOST=build/release/host/wmihost FLOOR=build/release/bench/replay_floor WORK=$work
case "$mode" in
  ratios) exec python3 bench/load_replay.py ratios ;;
  load) exec python3 bench/load_replay.py load "${2:-1000}" "${3:-100}" ;;
  *) echo "usage: $0 [ratios | load [DISKS] [ROUNDS]]" >&2; exit 2 ;;
esac
