#!/usr/bin/python3
"""A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
session bus, for tests: it records every Notify call and can click a notification.

    fake_notifications.py serve [--record FILE] [--caps CAP,CAP,...]
    fake_notifications.py invoke ID [ACTION]     # ACTION defaults to "default"
    fake_notifications.py close ID [REASON]      # REASON defaults to 2 (dismissed by the user)

`serve` owns the name (and ends with an error when another service has it), prints "READY" once
it does, and appends one JSON object per Notify call to FILE (standard output without --record):
{"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
"expire_timeout"}, hints with plain JSON values (a byte array as its length and MD5).
`invoke` and `close` ask the running service, over its own interface
org.kivosync.FakeNotifications, to send ActionInvoked or NotificationClosed for a notification it
showed. SIGTERM and SIGINT end it.
"""
import argparse
import hashlib
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
CONTROL = "org.kivosync.FakeNotifications"


def plain(value):
    """A D-Bus value as plain JSON data (image data as its length and digest)."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, (dbus.Double, float)):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return {"bytes": len(value), "md5": hashlib.md5(bytes(value)).hexdigest()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Service(dbus.service.Object):
    def __init__(self, bus, record, caps):
        super().__init__(bus, PATH)
        self.record = record
        self.caps = caps
        self.next_id = 1
        self.shown = {}  # id -> the actions it offered

    def write(self, entry):
        line = json.dumps(entry, sort_keys=True)
        if self.record:
            with open(self.record, "a", encoding="utf-8") as out:
                out.write(line + "\n")
        else:
            print(line, flush=True)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(self.caps, signature="s")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout):
        if replaces_id and int(replaces_id) in self.shown:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.shown[nid] = [str(a) for a in actions]
        self.write({
            "id": nid, "app_name": str(app_name), "replaces_id": int(replaces_id),
            "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
            "actions": [str(a) for a in actions], "hints": plain(hints),
            "expire_timeout": int(expire_timeout)})
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        if int(nid) in self.shown:
            del self.shown[int(nid)]
            self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("kivo-fake-notifications", "kivosync tests", "1.0", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="us", out_signature="b")
    def Invoke(self, nid, action_key):
        """Clicks an action a shown notification offered; false when it offered none such."""
        actions = self.shown.get(int(nid))
        if actions is None or str(action_key) not in actions[0::2]:
            return False
        self.ActionInvoked(dbus.UInt32(nid), str(action_key))
        # A clicked notification goes away, as on a desktop.
        del self.shown[int(nid)]
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))
        return True

    @dbus.service.method(CONTROL, in_signature="uu", out_signature="b")
    def Close(self, nid, reason):
        if int(nid) not in self.shown:
            return False
        del self.shown[int(nid)]
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(reason))
        return True


def serve(args):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    caps = [c for c in args.caps.split(",") if c]
    service = Service(bus, args.record, caps)
    owned = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if owned not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                     dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        print("fake_notifications: %s already has an owner" % NAME, file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("READY", flush=True)
    loop.run()
    del service
    return 0


def control(args):
    bus = dbus.SessionBus()
    proxy = bus.get_object(NAME, PATH)
    remote = dbus.Interface(proxy, CONTROL)
    if args.command == "invoke":
        ok = remote.Invoke(dbus.UInt32(args.id), args.action)
    else:
        ok = remote.Close(dbus.UInt32(args.id), dbus.UInt32(args.reason))
    if not ok:
        print("fake_notifications: no such notification or action", file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--record", default="")
    s.add_argument("--caps", default="actions,body,body-markup")
    i = sub.add_parser("invoke")
    i.add_argument("id", type=int)
    i.add_argument("action", nargs="?", default="default")
    c = sub.add_parser("close")
    c.add_argument("id", type=int)
    c.add_argument("reason", nargs="?", type=int, default=2)
    args = parser.parse_args()
    if args.command == "serve":
        return serve(args)
    return control(args)


if __name__ == "__main__":
    sys.exit(main())
