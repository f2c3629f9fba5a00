#!/usr/bin/python3
# Notification-server stand-in for the test session.
#
# Owns org.freedesktop.Notifications and logs every Notify call as one JSON line with all its arguments:
#   {"app_name": ..., "replaces_id": ..., "app_icon": ..., "summary": ..., "body": ...,
#    "actions": [...], "hints": {...}, "expire_timeout": ...}
# Modes:
#   normal  answers Notify with a fresh id
#   silent  logs Notify but never answers it (a hung server)
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_common import Gio, GLib, Log, own_name, plain, run  # noqa: E402

NAME = "org.freedesktop.Notifications"
XML = f"""
<node>
  <interface name="{NAME}">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{{sv}}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>
"""
FIELDS = ("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout")


class Server:
    def __init__(self, conn, mode, log):
        self.mode = mode
        self.log = log
        self.last_id = 0
        self.unanswered = []  # kept alive so the calls stay pending
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], self.on_call, None, None)

    def on_call(self, conn, sender, path, interface, method, params, invocation):
        if method == "Notify":
            self.log.write(dict(zip(FIELDS, plain(params))))
            if self.mode == "silent":
                self.unanswered.append(invocation)
                return
            self.last_id += 1
            invocation.return_value(GLib.Variant("(u)", (self.last_id,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("notifyd", "tarvelo tests", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal", choices=["normal", "silent"])
    parser.add_argument("--log")
    parser.add_argument("--ready-fd", type=int)
    args = parser.parse_args()

    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)  # exits with the bus
    Server(conn, args.mode, Log(args.log))
    own_name(conn, NAME)
    run(GLib.MainLoop(), args.ready_fd, None)


if __name__ == "__main__":
    main()
