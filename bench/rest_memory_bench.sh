#!/usr/bin/env bash
# Private memory at rest: tarvelo with 10 and with 100 items of its own checks against loopback peers,
# after its first rounds, against bench/tray_only (a plain Qt Widgets program with one tray item and no
# window) started beside it in the same session. Private memory is Private_Clean + Private_Dirty from
# /proc/<pid>/smaps_rollup, read once the program has settled; the thread count comes from
# /proc/<pid>/status. A library page counts as private while no other process maps it, which on a busy
# machine comes and goes with whatever else runs; so each program is measured with a second copy of itself
# running beside it (tarvelo's with no items), and what is private is the program's own heap, stacks and
# written data. Goal: tarvelo within 1.5x the tray-only program at both sizes. It prints every figure and
# exits 1 when the goal is missed (2 for a usage error, 3 when the measurement itself could not be made).
#
#   bench/rest_memory_bench.sh [--offscreen] [--settle SECS] [--build DIR]
#     --offscreen    run both programs on Qt's offscreen platform instead of an Xvfb display
#     --settle SECS  seconds of rest before memory is read (default 5)
#     --build DIR    the build folder (default build/ of this checkout); tarvelo and tray_only are built
#                    there first
#
# Everything runs in a network namespace of its own with only loopback (root, or the right to make one),
# inside tests/support/session (private bus, keyring, tray watcher, notification server, temporary HOME
# and XDG folders). The peers are one HTTP server and TCP listeners on 127.0.0.1, run by this script's
# own Python part; half the items are website checks, half port checks. The rounds run at the poller's
# shortest interval (15 s); memory is read after the second round. Not run by scripts/test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/lib.sh"
usage() {
    echo "rest_memory_bench: $*" >&2
    echo "usage: bench/rest_memory_bench.sh [--offscreen] [--settle SECS] [--build DIR]" >&2
    exit 2
}

if [ "${1:-}" != --inside-session ]; then
    build=$root/build settle=5 x=--x
    while [ $# -gt 0 ]; do
        case $1 in
            --offscreen) x=--no-x ;;
            --settle) [ $# -ge 2 ] || usage "--settle needs a value"; settle=$2; shift ;;
            --build) [ $# -ge 2 ] || usage "--build needs a value"; build=$2; shift ;;
            *) usage "unknown option $1" ;;
        esac
        shift
    done
    [[ $settle =~ ^[0-9]+$ ]] && [ "$settle" -ge 1 ] || usage "--settle takes a whole number of seconds, 1 or more"
    bench_build "$build" tarvelo tray_only
    bench_enter_session "$x" "$0" "$build" "$settle"
fi

# Inside the session.
bench_python "${@:2}" <<'PY'
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
from loopback import (Peers, Unmeasurable, WatcherLog, mib, report, run, status_field, stop,
                      wait_for, write_services)

build, settle = sys.argv[1], int(sys.argv[2])
tarvelo_exe = os.path.join(build, "tarvelo")
tray_exe = os.path.join(build, "bench", "tray_only")
watcher_log = os.environ.get("TARVELO_TEST_WATCHER_LOG", "")
config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "dev.tarvelo.tarvelo")
session_dir = os.environ["TARVELO_TEST_SESSION_DIR"]

SIZES = (10, 100)
MAX_PORTS = 50
START_LIMIT = 30.0
ROUND_GAP = 15
GOAL = 1.5


lock = threading.Lock()
hits = {}  # item name -> requests or connections seen


def hit(name):
    with lock:
        hits[name] = hits.get(name, 0) + 1


peers = Peers(MAX_PORTS, lambda path: hit(path.strip("/")), lambda i: hit(f"port/{i}"))


def write_config(items):
    sites, ports = items - items // 2, items // 2
    write_services(config_dir, ROUND_GAP, peers, sites, ports)
    return [f"site/{i}" for i in range(sites)] + [f"port/{i}" for i in range(ports)]


def rounds_seen(names):
    with lock:
        return min(hits.get(n, 0) for n in names)


def private_kib(pid):
    """Private_Clean + Private_Dirty, and Private_Dirty alone."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name = line.split(":")[0]
            if name in ("Private_Clean", "Private_Dirty"):
                figures[name] = int(line.split()[1])
    if len(figures) != 2:
        raise Unmeasurable(f"no private memory figures for process {pid}")
    return figures["Private_Clean"] + figures["Private_Dirty"], figures["Private_Dirty"]


watcher = WatcherLog(watcher_log)


def start_registered(exe, output, what, env=None):
    """Starts `exe` and returns it once the watcher logged a tray item's registration after its start."""
    # One program runs at a time, so the next registration is its item (Qt's own tray icon registers under
    # its bus name, not a name with its pid).
    return watcher.start_registered(exe, output, what, START_LIMIT, 0.01, env=env)[0]


def main():
    if not watcher_log:
        raise Unmeasurable("the session has no watcher log")
    for exe in (tarvelo_exe, tray_exe):
        if not os.access(exe, os.X_OK):
            raise Unmeasurable(f"{exe} is not built")
    output = os.path.join(session_dir, "programs.out")
    platform = os.environ.get("QT_QPA_PLATFORM", "")
    print(f"private memory at rest (Private_Clean + Private_Dirty), Qt platform {platform}, {settle} s of rest")

    # The companion tarvelo reads a services.toml of its own, with no items.
    companion_config = os.path.join(session_dir, "companion-config")
    os.makedirs(os.path.join(companion_config, "dev.tarvelo.tarvelo"))
    with open(os.path.join(companion_config, "dev.tarvelo.tarvelo", "services.toml"), "w") as f:
        f.write(f"interval_secs = {ROUND_GAP}\nnotifications = true\nappearance = \"system\"\naccount = []\n")
    companion_env = dict(os.environ, XDG_CONFIG_HOME=companion_config)

    companion = start_registered(tray_exe, output, "the tray-only companion")
    try:
        proc = start_registered(tray_exe, output, "the tray-only program")
        try:
            time.sleep(settle)
            (floor, floor_dirty), floor_threads = private_kib(proc.pid), status_field(proc.pid, "Threads")
        finally:
            stop(proc)
    finally:
        stop(companion)
    print(f"  tray-only Qt program      {mib(floor):>10}   dirty {mib(floor_dirty)}, {floor_threads} threads")

    missed = []
    for items in SIZES:
        with lock:
            hits.clear()
        names = write_config(items)
        companion = start_registered(tarvelo_exe, output, "the companion tarvelo", companion_env)
        try:
            proc = start_registered(tarvelo_exe, output, "tarvelo")
            try:
                limit = 2 * ROUND_GAP + START_LIMIT
                wait_for(lambda: rounds_seen(names) >= 2, limit, f"tarvelo's second round did not come in {limit} s",
                         0.05)
                time.sleep(settle)
                if proc.poll() is not None:
                    raise Unmeasurable(f"tarvelo ended with status {proc.returncode}")
                (ours, dirty), threads = private_kib(proc.pid), status_field(proc.pid, "Threads")
            finally:
                stop(proc)
        finally:
            stop(companion)
        ratio = ours / floor
        print(f"  tarvelo, {items:>3} items       {mib(ours):>10}   dirty {mib(dirty)}, {threads} threads; "
              f"ratio {ratio:.2f}  goal <= {GOAL:.2f}")
        if ratio > GOAL:
            missed.append(f"{items} items: {ratio:.2f}x the tray-only program's private memory (goal {GOAL}x)")
    return report(missed, "goal met")


run(main, "rest_memory_bench")
PY
