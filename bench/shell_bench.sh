#!/usr/bin/env bash
# Desktop shell benchmark: tarvelo with 100 items of its own checks against loopback peers, measured
# against bench/bare_window (a plain Qt Widgets program that shows one window), in one run:
#   - start time: from starting the process to its tray item's registration with the session's watcher
#     (read from the watcher log), against the bare program's time to show its window; median of several
#     starts each. Goal: tarvelo within 2x.
#   - resident memory (VmRSS from /proc/<pid>/status): the bare program once its window is up and settled;
#     tarvelo after start-up settles and again after its first rounds. Goal: within 1.5x (after rounds).
#   - CPU while idle between rounds (utime + stime from /proc/<pid>/stat) over a window in which no round
#     runs. Goal: under 0.2% of one core.
#   - the popover's memory: resident and private memory (smaps_rollup: Rss; Private_Clean + Private_Dirty)
#     before its first opening, while open and after closing, opened and closed from the tray item as a
#     click would. Goal: after closing, both within 3 MiB of the figures before.
# It prints every figure and exits 1 when a goal is missed, naming it (2 for a usage error, 3 when the
# measurement itself could not be made).
#
#   bench/shell_bench.sh [--offscreen] [--idle SECS] [--starts N] [--build DIR]
#     --offscreen   run both programs on Qt's offscreen platform instead of an Xvfb display
#     --idle SECS   length of the idle CPU window (default 60)
#     --starts N    starts of each program for the start-time median (default 9)
#     --build DIR   the build folder (default build/ of this checkout); tarvelo and bare_window are
#                   built there first
#
# Everything runs in a network namespace of its own that has only loopback (so it needs root or the right
# to make one), inside tests/support/session (private bus, keyring, tray watcher, notification server,
# temporary HOME and XDG folders). The peers are one HTTP server and 50 TCP listeners on 127.0.0.1, run by
# this script's own Python part; the items are 50 website checks and 50 port checks. The first round runs
# at start with the poller's shortest interval (15 s) in services.toml; once every item has been checked
# the file is rewritten with a one-hour interval, which the second round reads, so the idle window after
# it holds no round (the peers' counters confirm it). Not run by scripts/test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/lib.sh"
usage() {
    echo "shell_bench: $*" >&2
    echo "usage: bench/shell_bench.sh [--offscreen] [--idle SECS] [--starts N] [--build DIR]" >&2
    exit 2
}

if [ "${1:-}" != --inside-session ]; then
    build=$root/build idle=60 starts=9 x=--x
    while [ $# -gt 0 ]; do
        case $1 in
            --offscreen) x=--no-x ;;
            --idle) [ $# -ge 2 ] || usage "--idle needs a value"; idle=$2; shift ;;
            --starts) [ $# -ge 2 ] || usage "--starts needs a value"; starts=$2; shift ;;
            --build) [ $# -ge 2 ] || usage "--build needs a value"; build=$2; shift ;;
            *) usage "unknown option $1" ;;
        esac
        shift
    done
    [[ $idle =~ ^[0-9]+$ ]] && [ "$idle" -ge 5 ] || usage "--idle takes a whole number of seconds, 5 or more"
    [[ $starts =~ ^[0-9]+$ ]] && [ "$starts" -ge 1 ] || usage "--starts takes a whole number, 1 or more"
    bench_build "$build" tarvelo bare_window
    bench_enter_session "$x" "$0" "$build" "$idle" "$starts"
fi

# Inside the session.
bench_python "${@:2}" <<'PY'
import os
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
from loopback import (Peers, Unmeasurable, WatcherLog, mib, output_tail, report, run, status_field, stop,
                      wait_for, write_services)

build, idle_secs, starts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tarvelo_exe = os.path.join(build, "tarvelo")
bare_exe = os.path.join(build, "bench", "bare_window")
watcher_log = os.environ.get("TARVELO_TEST_WATCHER_LOG", "")
config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "dev.tarvelo.tarvelo")
session_dir = os.environ["TARVELO_TEST_SESSION_DIR"]

SITES, PORTS = 50, 50
START_LIMIT = 30.0       # seconds a start may take before the measurement gives up
SETTLE = 2.0             # seconds after start-up before memory is read
ROUND_GAP = 15           # interval of the first rounds: the poller's floor
TICKS = os.sysconf("SC_CLK_TCK")


# --- loopback peers: one HTTP server for the website checks, TCP listeners for the port checks ---

lock = threading.Lock()
site_hits = [0] * SITES
port_hits = [0] * PORTS


def site_hit(path):
    parts = path.strip("/").split("/")
    if len(parts) == 2 and parts[0] == "site" and parts[1].isdigit() and int(parts[1]) < SITES:
        with lock:
            site_hits[int(parts[1])] += 1


def port_hit(i):
    with lock:
        port_hits[i] += 1


peers = Peers(PORTS, site_hit, port_hit)


def rounds_seen():
    """Rounds that reached every item since the last reset."""
    with lock:
        return min(site_hits + port_hits)


def hits_total():
    with lock:
        return sum(site_hits) + sum(port_hits)


def reset_hits():
    with lock:
        site_hits[:] = [0] * SITES
        port_hits[:] = [0] * PORTS


def write_config(interval):
    write_services(config_dir, interval, peers, SITES, PORTS)


# --- the measured programs ---

def smaps_kib(pid):
    """Resident and private memory of a process, in KiB."""
    rss = private = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            fields = line.split()
            if fields[0] == "Rss:":
                rss = int(fields[1])
            elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                private += int(fields[1])
    return rss, private


def click_tray(pid):
    """A primary click on tarvelo's tray item, as the panel sends it: it opens or closes the popover."""
    subprocess.run(["dbus-send", "--session", "--type=method_call", "--print-reply",
                    f"--dest=org.kde.StatusNotifierItem-{pid}-1", "/StatusNotifierItem",
                    "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime, fields 14 and 15 of the whole line


def run_ns(pid):
    """Nanoseconds on a CPU of every live thread: finer than the clock ticks, which can miss short wake-ups."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def check_alive(proc, what, output):
    if proc.poll() is not None:
        raise Unmeasurable(f"{what} ended with status {proc.returncode}{output_tail(output)}")


def start_bare():
    """Starts the bare program; returns it and the seconds until its window showed."""
    t0 = time.monotonic()
    proc = subprocess.Popen([bare_exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    fd = proc.stdout.fileno()
    line = b""
    while not line.endswith(b"\n"):
        left = START_LIMIT - (time.monotonic() - t0)
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            stop(proc)
            raise Unmeasurable(f"the bare program showed no window within {START_LIMIT:.0f} s")
        chunk = os.read(fd, 64)
        if not chunk:
            proc.wait()
            raise Unmeasurable(f"the bare program ended with status {proc.returncode} before its window showed")
        line += chunk
    return proc, time.monotonic() - t0


watcher = WatcherLog(watcher_log)


def start_tarvelo(output):
    """Starts tarvelo; returns it and the seconds until the watcher logged its item's registration."""
    proc, record, took = watcher.start_registered(
        tarvelo_exe, output, "tarvelo", START_LIMIT, 0.001,
        matches=lambda r, p: r.get("service") == f"org.kde.StatusNotifierItem-{p.pid}-1")
    if "error" in record:
        stop(proc)
        raise Unmeasurable(f"the watcher could not read tarvelo's item: {record['error']}")
    return proc, took


def progress(text):
    print(f"  ... {text}", file=sys.stderr)


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main():
    if not watcher_log:
        raise Unmeasurable("the session has no watcher log")
    for exe in (tarvelo_exe, bare_exe):
        if not os.access(exe, os.X_OK):
            raise Unmeasurable(f"{exe} is not built")
    output = os.path.join(session_dir, "tarvelo.out")
    platform = os.environ.get("QT_QPA_PLATFORM", "")
    print(f"shell benchmark: {SITES} website and {PORTS} port items on 127.0.0.1, Qt platform {platform}")
    write_config(ROUND_GAP)

    # Start times, alternating so that both see the same warm caches.
    progress(f"{starts} starts of each program")
    bare_times, tarvelo_times = [], []
    for _ in range(starts):
        proc, took = start_bare()
        stop(proc)
        bare_times.append(took)
        proc, took = start_tarvelo(output)
        stop(proc)
        tarvelo_times.append(took)
    bare_start = statistics.median(bare_times)
    tarvelo_start = statistics.median(tarvelo_times)

    proc, _ = start_bare()
    time.sleep(SETTLE)
    check_alive(proc, "the bare program", None)
    bare_rss = status_field(proc.pid, "VmRSS")
    stop(proc)

    # The long run: start-up, the first rounds, then an idle window between rounds.
    progress(f"tarvelo: start-up and two rounds {ROUND_GAP} s apart")
    reset_hits()
    write_config(ROUND_GAP)
    proc, _ = start_tarvelo(output)
    try:
        time.sleep(SETTLE)
        check_alive(proc, "tarvelo", output)
        startup_rss = status_field(proc.pid, "VmRSS")
        limit = ROUND_GAP + START_LIMIT
        wait_for(lambda: rounds_seen() >= 1, limit, f"tarvelo's first round did not reach every item in {limit} s",
                 0.01)
        # Each round reads the file at its start: the second reads the long interval and is the last.
        write_config(3600)
        wait_for(lambda: rounds_seen() >= 2, limit, f"tarvelo's second round did not come within {limit} s",
                 0.01)
        quiet_since, last = time.monotonic(), hits_total()
        while time.monotonic() - quiet_since < 1.0:
            time.sleep(0.05)
            if hits_total() != last:
                quiet_since, last = time.monotonic(), hits_total()
        check_alive(proc, "tarvelo", output)
        rounds = rounds_seen()
        rounds_rss = status_field(proc.pid, "VmRSS")

        progress(f"tarvelo: idle for {idle_secs} s")
        before_hits, t0, ticks0, ns0 = hits_total(), time.monotonic(), cpu_ticks(proc.pid), run_ns(proc.pid)
        time.sleep(idle_secs)
        ticks1, ns1, t1 = cpu_ticks(proc.pid), run_ns(proc.pid), time.monotonic()
        check_alive(proc, "tarvelo", output)
        idle_rss = status_field(proc.pid, "VmRSS")
        if hits_total() != before_hits:
            raise Unmeasurable("a round fell into the idle window")

        progress("tarvelo: the popover opened from the tray and closed again")
        popover_before = smaps_kib(proc.pid)
        click_tray(proc.pid)
        time.sleep(SETTLE)
        popover_open = smaps_kib(proc.pid)
        click_tray(proc.pid)
        time.sleep(SETTLE)
        check_alive(proc, "tarvelo", output)
        popover_closed = smaps_kib(proc.pid)
    finally:
        stop(proc)
    if proc.returncode not in (0, -signal.SIGTERM):
        print(f"note: tarvelo ended with status {proc.returncode} on SIGTERM")

    idle_cpu = (ticks1 - ticks0) / TICKS / (t1 - t0) * 100
    idle_run = (ns1 - ns0) / 1e9 / (t1 - t0) * 100
    rss_ratio = rounds_rss / bare_rss
    start_ratio = tarvelo_start / bare_start

    print(f"start time ({starts} starts, median):")
    print(f"  bare window shown        {ms(bare_start):>10}   (all: {', '.join(ms(t) for t in bare_times)})")
    print(f"  tarvelo item registered  {ms(tarvelo_start):>10}   (all: {', '.join(ms(t) for t in tarvelo_times)})")
    print(f"  ratio                    {start_ratio:>10.2f}   goal <= 2.00")
    print("resident memory (VmRSS):")
    print(f"  bare window              {mib(bare_rss):>10}")
    print(f"  tarvelo after start-up   {mib(startup_rss):>10}")
    print(f"  tarvelo after {rounds} rounds   {mib(rounds_rss):>10}")
    print(f"  tarvelo after idle       {mib(idle_rss):>10}")
    print(f"  ratio (after rounds)     {rss_ratio:>10.2f}   goal <= 1.50")
    print(f"idle CPU between rounds ({t1 - t0:.1f} s, no round in the window):")
    print(f"  tarvelo utime+stime      {idle_cpu:>9.3f}%   {ticks1 - ticks0} ticks of 1/{TICKS} s; goal < 0.200%")
    print(f"  tarvelo by schedstat     {idle_run:>9.3f}%   {(ns1 - ns0) / 1e6:.1f} ms from schedstat; same goal")

    print(f"popover memory ({SITES + PORTS} rows), smaps_rollup:")
    for phase, (rss, private) in (("before the first opening", popover_before), ("open", popover_open),
                                  ("after closing", popover_closed)):
        print(f"  {phase:<24} Rss {mib(rss):>10} ({(rss - popover_before[0]) / 1024:+.1f})   "
              f"private {mib(private):>10} ({(private - popover_before[1]) / 1024:+.1f})")
    popover_left = max(popover_closed[0] - popover_before[0], popover_closed[1] - popover_before[1]) / 1024
    print(f"  left after closing       {popover_left:>6.1f} MiB   goal <= 3.0 MiB")

    missed = []
    if popover_left > 3.0:
        missed.append(f"popover memory: {popover_left:.1f} MiB more after closing than before (goal 3 MiB)")
    if start_ratio > 2.0:
        missed.append(f"start time: tarvelo took {start_ratio:.2f}x the bare program's (goal 2x)")
    if rss_ratio > 1.5:
        missed.append(f"resident memory: tarvelo uses {rss_ratio:.2f}x the bare program's (goal 1.5x)")
    if max(idle_cpu, idle_run) >= 0.2:
        missed.append(f"idle CPU: {max(idle_cpu, idle_run):.3f}% of one core (goal under 0.2%)")
    return report(missed, "all goals met")


run(main, "shell_bench")
PY
