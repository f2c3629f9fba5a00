#!/usr/bin/python3
# Status-notifier watcher and host stand-in for the test session.
#
# Owns org.kde.StatusNotifierWatcher. For every registered item it reads the item's properties (and its
# menu, when it has one) back from the item, as a real host does, and logs them as one JSON line:
#   {"event": "registered", "service": ..., "path": ..., "sender": ..., "properties": {...}, "menu": ...}
# On the item's NewIcon/NewTitle/NewToolTip/NewStatus signals it logs an "updated" line the same way
# (with "signal"), a refused registration logs "refused", a vanished item "unregistered". Byte arrays
# (icon pixels) are logged as hex. With --log-calls it also logs "started" with its pid first, and every
# call made to the watcher (its methods and properties) as "call" with the method and the sender, before
# answering it. Modes:
#   normal          a host is registered
#   no-host         IsStatusNotifierHostRegistered is false
#   property-error  reading any watcher property fails with a D-Bus error
#   refuse          RegisterStatusNotifierItem fails with a D-Bus error
#   hold            registrations get no answer (as from a watcher still starting) until Hold(false)
#   drop            each registration is answered and the item dropped right after
#   drop-announce   as drop, and then a host is announced (StatusNotifierHostRegistered)
#   announce-drop   as drop, with a host announced before the drop
#   drop-first      the first registration is answered and dropped right after; later ones are kept
#                   (the first after a Restart() is dropped again)
#   refuse-announce registrations fail, each followed by the announcement of a host
#   no-reply        registrations fail at once with org.freedesktop.DBus.Error.NoReply
#   timeout         registrations fail at once with org.freedesktop.DBus.Error.Timeout
#   die             the watcher ends, without answering, when asked to register an item (started by
#                   the bus, it is started again by the next call)
# A test steers it through dev.tarvelo.TestWatcher at /StatusNotifierWatcher:
#   Hold(b)         hold the answers to registrations from now on, or answer every held one and stop
#   Accept()        take registrations from now on and announce a host (StatusNotifierHostRegistered)
#   Drop()          forget every item, naming each in StatusNotifierItemUnregistered, as a host that
#                   lost them does
#   Restart()       give the watcher's name up and own it again, forgetting every item, as a panel
#                   that restarts does
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_common import Gio, GLib, Log, own_name, plain, return_properties, run  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
ITEM_SIGNALS = ("NewIcon", "NewTitle", "NewToolTip", "NewStatus", "NewAttentionIcon", "NewOverlayIcon")
XML = f"""
<node>
  <interface name="{WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="dev.tarvelo.TestWatcher">
    <method name="Hold"><arg name="on" type="b" direction="in"/></method>
    <method name="Accept"/>
    <method name="Drop"/>
    <method name="Restart"/>
  </interface>
</node>
"""


class Watcher:
    def __init__(self, conn, mode, log, log_calls):
        self.conn = conn
        self.log_calls = log_calls
        self.mode = mode
        self.log = log
        self.items = {}  # "service/path" -> (unique owner, signal subscription, name watch)
        self.host = mode != "no-host"
        self.held = []  # (sender, argument, invocation) of registrations not answered yet
        self.dropped_first = False
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call, None, None)
        conn.register_object("/StatusNotifierWatcher", node.interfaces[1], self.on_test_call, None, None)

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", list(self.items)),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", self.host),
            "ProtocolVersion": GLib.Variant("i", 0),
        }

    def on_call(self, conn, sender, path, interface, method, params, invocation):
        if self.log_calls:
            self.log.write({"event": "call", "method": method, "sender": sender})
        if interface == "org.freedesktop.DBus.Properties":
            error = "property read refused" if self.mode == "property-error" else None
            return_properties(invocation, method, params, WATCHER, self.properties(), error)
        elif method == "RegisterStatusNotifierHost":
            self.host = self.mode != "no-host"
            invocation.return_value(None)
            self.emit("StatusNotifierHostRegistered", None)
        elif method == "RegisterStatusNotifierItem":
            if self.mode == "die":
                os._exit(0)
            if self.mode in ("no-reply", "timeout"):
                name = "NoReply" if self.mode == "no-reply" else "Timeout"
                invocation.return_dbus_error(f"org.freedesktop.DBus.Error.{name}", "no answer in time")
                self.log.write({"event": "refused", "argument": params.unpack()[0], "sender": sender})
            elif self.mode == "hold":
                self.held.append((sender, params.unpack()[0], invocation))
                self.log.write({"event": "held", "argument": params.unpack()[0], "sender": sender})
            else:
                self.register_item(sender, params.unpack()[0], invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_test_call(self, conn, sender, path, interface, method, params, invocation):
        if method == "Hold":
            if params.unpack()[0]:
                self.mode = "hold"
            else:
                self.mode = "normal"
                held, self.held = self.held, []
                for item_sender, arg, held_invocation in held:
                    self.register_item(item_sender, arg, held_invocation)
        elif method == "Accept":
            self.mode = "normal"
            self.host = True
            self.emit("StatusNotifierHostRegistered", None)
        elif method == "Drop":
            for key in list(self.items):
                self.on_vanished(key)
        elif method == "Restart":
            for key in list(self.items):
                old = self.items.pop(key)
                self.conn.signal_unsubscribe(old[1])
                Gio.bus_unwatch_name(old[2])
            self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ReleaseName", GLib.Variant("(s)", (WATCHER,)), GLib.VariantType("(u)"),
                                Gio.DBusCallFlags.NONE, 5000, None)
            own_name(self.conn, WATCHER)
            self.dropped_first = False  # drop-first: a watcher that restarts drops its first item again
            self.log.write({"event": "restarted"})
        invocation.return_value(None)

    def emit(self, name, args):
        self.conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, name, args)

    def register_item(self, sender, arg, invocation):
        # Items name either their bus name (path /StatusNotifierItem) or just their object path.
        service, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        if self.mode in ("refuse", "refuse-announce"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "registrations refused")
            self.log.write({"event": "refused", "service": service, "path": path, "sender": sender})
            if self.mode == "refuse-announce":
                self.emit("StatusNotifierHostRegistered", None)
            return
        try:
            owner = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetNameOwner", GLib.Variant("(s)", (service,)),
                                        GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        except GLib.Error as e:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", e.message)
            return
        key = f"{service}{path}"
        invocation.return_value(None)  # answer first: the item may serve its properties on the same thread
        if key in self.items:
            old = self.items.pop(key)
            self.conn.signal_unsubscribe(old[1])
            Gio.bus_unwatch_name(old[2])
        sub = self.conn.signal_subscribe(None, ITEM, None, path, None, Gio.DBusSignalFlags.NONE,
                                         self.on_item_signal, key)
        watch = Gio.bus_watch_name_on_connection(self.conn, service, Gio.BusNameWatcherFlags.NONE, None,
                                                 lambda c, n, k=key: self.on_vanished(k))
        self.items[key] = (owner, sub, watch)
        self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
        self.read_item({"event": "registered", "service": service, "path": path, "sender": sender}, owner)
        # Right after the answer, as a host that lost a race over the item at its start.
        if self.mode in ("drop", "drop-announce", "announce-drop") or (
                self.mode == "drop-first" and not self.dropped_first):
            self.dropped_first = True
            if self.mode == "announce-drop":
                self.emit("StatusNotifierHostRegistered", None)
            self.on_vanished(key)
            if self.mode == "drop-announce":
                self.emit("StatusNotifierHostRegistered", None)

    def on_item_signal(self, conn, sender, path, interface, name, params, key):
        if key in self.items and sender == self.items[key][0] and name in ITEM_SIGNALS:
            service = key[: len(key) - len(path)]
            self.read_item({"event": "updated", "signal": name, "service": service, "path": path,
                            "sender": sender}, sender)

    def on_vanished(self, key):
        entry = self.items.pop(key, None)
        if entry is None:
            return
        self.conn.signal_unsubscribe(entry[1])
        Gio.bus_unwatch_name(entry[2])
        self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))
        self.log.write({"event": "unregistered", "item": key})

    def read_item(self, record, owner):
        path = record["path"]

        def got_properties(conn, result):
            try:
                props = plain(conn.call_finish(result))[0]
            except GLib.Error as e:
                record["error"] = e.message
                self.log.write(record)
                return
            record["properties"] = props
            menu = props.get("Menu")
            if not menu or menu == "/":
                self.log.write(record)
                return
            conn.call(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                      Gio.DBusCallFlags.NONE, 5000, None, got_menu)

        def got_menu(conn, result):
            try:
                record["menu"] = layout(plain(conn.call_finish(result))[1])
            except GLib.Error as e:
                record["menu_error"] = e.message
            self.log.write(record)

        self.conn.call(owner, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)),
                       GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 5000, None, got_properties)


def layout(node):
    """A dbusmenu layout node (id, properties, children) as a JSON object."""
    ident, props, children = node
    return {"id": ident, "properties": props, "children": [layout(c) for c in children]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "no-host", "property-error", "refuse", "hold", "drop", "drop-announce",
                                 "announce-drop", "drop-first", "refuse-announce", "no-reply", "timeout", "die"])
    parser.add_argument("--log")
    parser.add_argument("--log-calls", action="store_true")
    parser.add_argument("--ready-fd", type=int)
    parser.add_argument("--pid-file")
    args = parser.parse_args()

    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)  # exits with the bus
    log = Log(args.log)
    if args.log_calls:
        log.write({"event": "started", "pid": os.getpid()})
    watcher = Watcher(conn, args.mode, log, args.log_calls)
    own_name(conn, WATCHER)
    if watcher.host:
        own_name(conn, f"org.kde.StatusNotifierHost-{os.getpid()}")
    run(GLib.MainLoop(), args.ready_fd, args.pid_file)


if __name__ == "__main__":
    main()
