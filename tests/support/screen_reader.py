#!/usr/bin/python3
"""The screen reader of a test session (tests/support/session --orca): an accessibility bus, a window
manager and Orca, its speech sent nowhere and every utterance written to its debug log.

    screen_reader.py --log LOG --ready-fd FD [--limit SECONDS]
        starts them in that order inside the session (its bus, HOME and DISPLAY), writes one line to FD
        once Orca listens, and on SIGTERM stops what it started, by pid
    screen_reader.py --orca LOG
        Orca itself, writing all its debug output to LOG, line by line

Orca is run here rather than through /usr/bin/orca, whose start kills, or refuses to start beside, every
other process of the user named "orca": on a shared machine those may be another session's."""
import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time


def run_orca(log):
    """Orca as /usr/bin/orca --debug-file LOG starts it, with its log line-buffered so that a test reads
    it while Orca runs."""
    sys.prefix = "/usr"
    sys.argv = ["orca-debug"]
    from orca import debug

    debug.debugLevel = debug.LEVEL_ALL
    debug.eventDebugLevel = debug.LEVEL_OFF
    debug.debugFile = open(log, "w", buffering=1)
    from orca import orca, settings

    # Orca kills itself with SIGKILL when loading its settings or a script takes over 10 s, which a busy
    # machine reaches; a reader that is slow to start is still the reader under test.
    settings.timeoutTime = 0

    manager = orca.getSettingsManager()
    manager.activate(None, {})
    sys.path.insert(0, manager.getPrefsDir())
    return orca.main()


def speech_to_null():
    """speech-dispatcher, which Orca starts on demand, plays into libao's null driver: without a sound
    device its default output hangs, and Orca with it. Written into the session's own HOME."""
    home = os.environ["HOME"]
    conf = os.path.join(os.environ.get("XDG_CONFIG_HOME", os.path.join(home, ".config")), "speech-dispatcher")
    os.makedirs(conf, exist_ok=True)
    with open("/etc/speech-dispatcher/speechd.conf") as f:
        base = f.read()
    base = base.replace('Include "clients/*.conf"', 'Include "/etc/speech-dispatcher/clients/*.conf"')
    with open(os.path.join(conf, "speechd.conf"), "w") as f:
        f.write(base + '\nAudioOutputMethod "libao"\nDefaultModule espeak-ng\n')
    with open(os.path.join(home, ".libao"), "w") as f:
        f.write("default_driver=null\n")


def wait(what, check, limit):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            raise RuntimeError(what + " within %d s" % limit)
        time.sleep(0.1)


def bus_up():
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                           "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# What Orca and the accessibility bus start on demand, outside our children: ended when their session bus
# is this session's.
ON_DEMAND = ("speech-dispatch", "sd_espeak-ng", "sd_dummy", "at-spi2-registr")


def stop_on_demand():
    mine = ("DBUS_SESSION_BUS_ADDRESS=" + os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if name in ON_DEMAND and mine in env:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass


def stop(procs):
    """TERM to all, a short grace, then KILL: the session gives its parts a few seconds only."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    end = time.monotonic() + 1.5
    for p in procs:
        try:
            p.wait(max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    stop_on_demand()


def die_with_parent():
    """In a child: ended by the kernel when this script ends, whichever way it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def on_term(*_):
    raise SystemExit(0)


def session(log, ready_fd, limit):
    procs = []
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                 preexec_fn=die_with_parent)
    try:
        speech_to_null()
        procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], **quiet))
        wait("the accessibility bus did not start", bus_up, limit)
        # A window manager, so that a window is activated and focused as on a desktop.
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], **quiet))
        quiet["stdout"] = open(log + ".stdout", "w")
        quiet["stderr"] = subprocess.STDOUT
        orca = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--orca", log], **quiet)
        procs.append(orca)

        def listening():
            if orca.poll() is not None:
                raise RuntimeError("Orca ended (status %s), see %s.stdout" % (orca.returncode, log))
            try:
                with open(log, errors="replace") as f:
                    return "Startup complete" in f.read()
            except OSError:
                return False

        wait("Orca did not start", listening, limit)
        os.write(ready_fd, b"ready\n")
        os.close(ready_fd)
        while True:  # until the session ends it
            signal.pause()
    except RuntimeError as e:
        print("screen_reader.py: %s" % e, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stop(procs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orca")
    parser.add_argument("--log")
    parser.add_argument("--ready-fd", type=int)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    if args.orca:
        return run_orca(args.orca)
    if not args.log or args.ready_fd is None:
        parser.error("--log and --ready-fd are needed")
    return session(os.path.abspath(args.log), args.ready_fd, args.limit)


if __name__ == "__main__":
    sys.exit(main())
