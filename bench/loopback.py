"""What the desktop benchmarks' Python parts share: the loopback peers their items check, the services.toml
of those items, the watcher log's registrations and the handling of the measured processes."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Unmeasurable(Exception):
    pass


class Peers:
    """One HTTP server for the website checks and `ports` TCP listeners for the port checks, on 127.0.0.1.
    on_get(path) is called for each request, on_accept(index) for each connection a listener takes."""

    def __init__(self, ports, on_get, on_accept):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                on_get(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the website check drops the connection once it has the head; that is no error

        self.http_server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.http_server.serve_forever, daemon=True).start()
        self.http_port = self.http_server.server_address[1]

        self.listeners = []
        for _ in range(ports):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            s.setblocking(False)
            self.listeners.append(s)
        self._on_accept = on_accept
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def tcp_port(self, i):
        return self.listeners[i].getsockname()[1]

    def _accept_loop(self):
        index = {s.fileno(): i for i, s in enumerate(self.listeners)}
        poller = select.poll()
        for s in self.listeners:
            poller.register(s, select.POLLIN)
        while True:
            for fd, _ in poller.poll():
                try:
                    conn, _ = self.listeners[index[fd]].accept()
                except BlockingIOError:
                    continue
                conn.close()
                self._on_accept(index[fd])


def write_services(config_dir, interval, peers, sites, ports):
    """A services.toml of `sites` website checks and `ports` port checks against the peers."""
    lines = ["# Managed by tarvelo. Tokens live in the OS keychain, never in this file.", "",
             f"interval_secs = {interval}", "notifications = true", 'appearance = "system"', "account = []", "",
             "[[project]]", 'id = "project-bench"', 'name = "Bench"']
    for i in range(sites):
        lines += ["", "[[service]]", f'name = "site {i}"', 'project = "project-bench"', 'kind = "http"',
                  f'url = "http://127.0.0.1:{peers.http_port}/site/{i}"']
    for i in range(ports):
        lines += ["", "[[service]]", f'name = "port {i}"', 'project = "project-bench"', 'kind = "tcp"',
                  'host = "127.0.0.1"', f'port = "{peers.tcp_port(i)}"']
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "services.toml"), "w") as f:
        f.write("\n".join(lines) + "\n")


class WatcherLog:
    """The tray watcher's log, read on from where the last registration was found."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def next_registration(self, matches, waiting, step):
        """The first record after the last one found for which matches(record) holds; waiting() is called
        whenever the log has nothing new (it raises to give up), then it sleeps `step` seconds."""
        pending = b""
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            while True:
                chunk = log.read()
                if chunk:
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        try:
                            record = json.loads(line)
                        except ValueError:
                            continue
                        if matches(record):
                            self.offset = log.tell() - len(pending)
                            return record
                    continue
                waiting()
                time.sleep(step)

    def start_registered(self, exe, output, what, limit, step, matches=None, env=None):
        """Starts `exe`, its output appended to `output`, and waits until the log shows a tray item's
        registration after the start, one for which matches(record, proc) holds when given. Returns the
        process, that record and the seconds it took; gives up (Unmeasurable) when the program ends first
        or `limit` seconds pass."""
        t0 = time.monotonic()
        with open(output, "ab") as out:
            proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)

        def waiting():
            if proc.poll() is not None:
                raise Unmeasurable(f"{what} ended with status {proc.returncode} before its tray item registered"
                                   f"{output_tail(output)}")
            if time.monotonic() - t0 > limit:
                stop(proc)
                raise Unmeasurable(f"{what}'s tray item did not register within {limit:.0f} s"
                                   f"{output_tail(output)}")

        record = self.next_registration(
            lambda r: r.get("event") == "registered" and (matches is None or matches(r, proc)), waiting, step)
        return proc, record, time.monotonic() - t0


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(condition, limit, what, step):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise Unmeasurable(what)
        time.sleep(step)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def status_field(pid, field):
    """A number of /proc/<pid>/status, such as VmRSS (in kB) or Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Unmeasurable(f"no {field} for process {pid}")


def output_tail(output):
    """The last five lines of a measured program's output file, to end an error with; "" when none."""
    if not output:
        return ""
    try:
        with open(output, errors="replace") as f:
            tail = " | ".join(line.strip() for line in f.read().splitlines()[-5:])
    except OSError:
        return ""
    return f"; its output ends: {tail}" if tail else ""


def report(missed, met):
    """Prints each missed goal, or `met`; the benchmark's exit status."""
    for m in missed:
        print(f"goal missed: {m}")
    if not missed:
        print(met)
    return 1 if missed else 0


def run(main, name):
    """Exits with main()'s status, or 3 after a line on stderr when something couldn't be measured."""
    try:
        sys.exit(main())
    except Unmeasurable as e:
        print(f"{name}: {e}", file=sys.stderr)
        sys.exit(3)
