# Shared pieces of the D-Bus stand-ins of the test session (run by Debian's /usr/bin/python3 with gi).
import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def plain(value):
    """A GLib.Variant as JSON-ready Python data; byte arrays become lower-case hex."""
    kind = value.get_type_string()
    if kind == "ay":
        return bytes(value.get_data_as_bytes().get_data()).hex()
    if kind == "v":
        return plain(value.get_variant())
    if kind.startswith("a{"):
        out = {}
        for i in range(value.n_children()):
            entry = value.get_child_value(i)
            out[str(plain(entry.get_child_value(0)))] = plain(entry.get_child_value(1))
        return out
    if kind[0] in "a(":
        return [plain(value.get_child_value(i)) for i in range(value.n_children())]
    return value.unpack()


class Log:
    """Appends one JSON object per line; each line goes out in a single write so readers never see half."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600) if path else None

    def write(self, record):
        if self.fd is not None:
            os.write(self.fd, (json.dumps(record, ensure_ascii=False) + "\n").encode())


def own_name(conn, name):
    flags = 4  # DBUS_NAME_FLAG_DO_NOT_QUEUE
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (name, flags)), GLib.VariantType("(u)"),
                           Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:
        sys.exit(f"{sys.argv[0]}: {name} is already owned")


def run(loop, ready_fd, pid_file):
    """Reports readiness, then serves until SIGTERM/SIGINT or until the bus goes away."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(f"{os.getpid()}\n")
    if ready_fd is not None:
        os.write(ready_fd, b"ready\n")
        os.close(ready_fd)
    loop.run()


def return_properties(invocation, method, params, interface, props, error=None):
    """Answers org.freedesktop.DBus.Properties calls for one read-only interface."""
    if error is not None:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", error)
        return
    args = params.unpack()
    if args[0] != interface:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownInterface", f"no interface {args[0]}")
    elif method == "Get":
        if args[1] not in props:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownProperty", f"no property {args[1]}")
        else:
            invocation.return_value(GLib.Variant("(v)", (props[args[1]],)))
    elif method == "GetAll":
        invocation.return_value(GLib.Variant("(a{sv})", (props,)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.PropertyReadOnly", "read-only")
