"""The measuring half of bench/load-replay.sh (which builds the programs and sets the paths)."""
import collections
import datetime
import json
import os
import re
import subprocess
import sys
import threading
import time

WMIHOST, FLOOR, WORK = os.environ["WMIHOST"], os.environ["FLOOR"], os.environ["WORK"]


def write_replay(path, disks, rounds, crossing):
    """Crossing: 85 % and 95 % used in turn against the default 80/90, so every reading
    crosses. Steady: 50 % used throughout."""
    with open(path, "w") as out:
        for r in range(rounds):
            free = (15 if r % 2 == 0 else 5) if crossing else 50
            out.writelines(f"/load/disk {d} {free}\n" for d in range(disks))
            out.write("--\n")


def wmihost_command(replay):
    return [WMIHOST, "run", "--readings", replay, "--once", "--format", "json"]


def timed(command, env):
    """Wall time of one run and its number of output lines."""
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start, done.stdout.count(b"\n")


def best(command, env, runs):
    results = [timed(command, env) for _ in range(runs)]
    return min(t for t, _ in results), results[0][1]


def ratios():
    disks_list = [int(d) for d in os.environ.get("DISKS_LIST", "100 1000 3000").split()]
    lo, hi = int(os.environ.get("ROUNDS_LO", "2")), int(os.environ.get("ROUNDS_HI", "6"))
    runs = int(os.environ.get("RUNS", "3"))
    print(f"rounds {lo} and {hi}, best of {runs}; per-unit time = extra time / extra readings")
    print(f"{'replay':<9}{'disks':>6}{'wmihost':>14}{'floor':>12}{'ratio':>9}{'lines':>9}")
    for crossing in (True, False):
        for disks in disks_list:
            root = os.path.join(WORK, f"root-{disks}-{int(crossing)}")
            env = dict(os.environ, WMIHOST_ROOT=root)
            per = {}
            lines = 0
            # The floor plays each replay this many times over, so its extra time is some
            # milliseconds, well above the jitter of starting a process.
            times = max(1, 400000 // ((hi - lo) * disks))
            for name in ("wmihost", "floor"):
                t = {}
                for rounds in (lo, hi):
                    replay = os.path.join(WORK, f"{disks}-{rounds}-{int(crossing)}.replay")
                    write_replay(replay, disks, rounds, crossing)
                    command = wmihost_command(replay) if name == "wmihost" else [FLOOR, replay, str(times)]
                    if name == "wmihost" and rounds == lo:
                        timed(command, env)  # warms the root: disks and their thresholds exist
                    t[rounds], count = best(command, env, runs)
                    if name == "wmihost" and rounds == hi:
                        lines = count
                per[name] = (t[hi] - t[lo]) / ((hi - lo) * disks * (times if name == "floor" else 1))
            kind = "crossing" if crossing else "steady"
            print(f"{kind:<9}{disks:>6}{per['wmihost'] * 1e6:>11.2f} us{per['floor'] * 1e6:>9.3f} us"
                  f"{per['wmihost'] / per['floor']:>8.0f}x{lines:>9}", flush=True)


def cim_seconds(cim):
    """A CIM datetime ("yyyymmddHHMMSS.mmmmmmsUUU", UTC offset in minutes) as seconds since the epoch."""
    local = datetime.datetime.strptime(cim[:21], "%Y%m%d%H%M%S.%f").replace(tzinfo=datetime.timezone.utc)
    offset = int(cim[22:25]) * (-1 if cim[21] == "-" else 1)
    return local.timestamp() - offset * 60


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def latencies(arrivals):
    """From (disk, IndicationTime in s, arrival at the reader in s) per indication, in order:
    - composed -> read: arrival minus the module's IndicationTime (set when it composes the
      indication; millisecond resolution);
    - reading -> read: arrival minus the moment the indication's round was handed in. That
      moment is not printed; it is no later than the first IndicationTime of the round (the
      round's readings are taken and handed in before any of them is composed), so this is a
      lower bound of what a user waits from the reading to the printed indication.
    Every reading of a crossing replay gives one indication, so a disk's k-th indication
    belongs to round k."""
    seen = collections.Counter()
    first_composed = {}
    rows = []
    for disk, composed, arrived in arrivals:
        r = seen[disk]
        seen[disk] += 1
        first_composed[r] = min(composed, first_composed.get(r, composed))
        rows.append((r, composed, arrived))
    composed_to_read = [max(0.0, arrived - composed) for _, composed, arrived in rows]
    reading_to_read = [max(0.0, arrived - first_composed[r]) for r, _, arrived in rows]
    return composed_to_read, reading_to_read


def play(disks, rounds, crossing, root):
    """One --once run; its indications per disk, (indications so far, resident KiB) samples,
    the gaps between consecutive indications, (disk, IndicationTime, arrival) per indication
    and the wall time."""
    replay = os.path.join(WORK, f"load-{int(crossing)}.replay")
    write_replay(replay, disks, rounds, crossing)
    env = dict(os.environ, WMIHOST_ROOT=root)
    start = time.perf_counter()
    child = subprocess.Popen(wmihost_command(replay), env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    kinds = collections.defaultdict(list)
    samples = []
    gaps = []
    arrivals = []
    counter = [0]

    def sample():
        while child.poll() is None:
            try:
                with open(f"/proc/{child.pid}/status") as status:
                    kib = next(int(l.split()[1]) for l in status if l.startswith("VmRSS"))
                samples.append((counter[0], kib))
            except (OSError, StopIteration):
                pass
            time.sleep(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    last = None
    for line in child.stdout:
        now = time.perf_counter()
        arrived = time.time()
        if last is not None:
            gaps.append(now - last)
        last = now
        counter[0] += 1
        indication = json.loads(line)
        disk = re.search(r"/load/disk \d+", indication["Description"])
        name = disk.group(0) if disk else "?"
        kinds[name].append(indication["EventID"])
        arrivals.append((name, cim_seconds(indication["IndicationTime"]), arrived))
    child.wait()
    sampler.join()
    return kinds, samples, gaps, arrivals, time.perf_counter() - start


def load(disks, rounds):
    root = os.path.join(WORK, "root")
    _, steady, _, _, steady_time = play(disks, rounds, False, root)
    kinds, samples, gaps, arrivals, elapsed = play(disks, rounds, True, root)
    expected = ["2", "1"] * (rounds // 2) + (["2"] if rounds % 2 else [])
    wrong = [d for d in kinds if kinds[d] != expected]
    total = sum(len(v) for v in kinds.values())

    def rss_at(done):
        return next((kib for count, kib in samples if count >= done), samples[-1][1] if samples else 0)

    steady_max = max((k for _, k in steady), default=0)
    crossing_max = max((k for _, k in samples), default=0)
    print(f"{total} indications for {len(kinds)} disks (expected {disks * rounds} for {disks}); "
          f"{len(wrong)} disks out of order or incomplete")
    print(f"{total / elapsed:.0f} indications/s over {elapsed:.1f} s (the steady run: {steady_time:.1f} s)")
    print(f"resident memory: {rss_at(disks * 10)} KiB at round 10, {crossing_max} KiB at most; "
          f"the steady run {steady_max} KiB at most; difference {(crossing_max - steady_max) / 1024:.1f} MiB")
    if gaps:
        gaps.sort()
        print(f"gap between consecutive indications: p99 {gaps[int(len(gaps) * 0.99)] * 1e3:.3f} ms, "
              f"max {gaps[-1] * 1e3:.3f} ms")
    if arrivals:
        composed, reading = latencies(arrivals)
        print(f"composed -> read: p50 {percentile(composed, 0.5) * 1e3:.1f} ms, "
              f"p99 {percentile(composed, 0.99) * 1e3:.1f} ms, max {max(composed) * 1e3:.1f} ms")
        print(f"reading -> read (at least): p50 {percentile(reading, 0.5) * 1e3:.1f} ms, "
              f"p99 {percentile(reading, 0.99) * 1e3:.1f} ms, max {max(reading) * 1e3:.1f} ms")
    return 0 if total == disks * rounds and not wrong else 1


if __name__ == "__main__":
    if sys.argv[1] == "ratios":
        ratios()
    else:
        sys.exit(load(int(sys.argv[2]), int(sys.argv[3])))
