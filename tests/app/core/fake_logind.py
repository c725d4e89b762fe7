#!/usr/bin/python3
"""A stand-in for logind's manager object on a private system bus, for tests: it sends
PrepareForSleep when told to.

    fake_logind.py [--not-logind]

It connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names and, unless --not-logind is given,
owns org.freedesktop.login1 (ending with an error when another has it); it prints "READY" once it
does. Then each line on standard input is one command:

    sleep     sends PrepareForSleep(true)   from /org/freedesktop/login1
    resume    sends PrepareForSleep(false)

and "SENT <command>" is printed once the signal has left for the bus. With --not-logind the same
signals come from a connection that does not own the name, what any other process on the bus
could send: broadcast, and also addressed to each other connection on the bus (a signal with a
destination reaches it whatever its match rules say). The end of standard input, SIGTERM and
SIGINT end it.
"""
import argparse
import os
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    @dbus.service.signal(IFACE, signature="b")
    def PrepareForSleep(self, start):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--not-logind", action="store_true")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if not args.not_logind:
        reply = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print("ERROR: the name is taken", flush=True)
            return 1
    manager = Manager(bus, PATH)
    loop = GLib.MainLoop()

    def send(word):
        manager.PrepareForSleep(word == "sleep")
        if args.not_logind:
            for name in bus.list_names():
                if name.startswith(":") and name != bus.get_unique_name():
                    message = dbus.lowlevel.SignalMessage(PATH, IFACE, "PrepareForSleep")
                    message.append(word == "sleep", signature="b")
                    message.set_destination(name)
                    bus.send_message(message)
        bus.flush()
        print("SENT " + word, flush=True)

    pending = b""

    def command(source, condition):
        # Whole lines only, read straight from the descriptor: a buffered reader would keep a
        # second line where the watch never looks.
        nonlocal pending
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            word = line.decode().strip()
            if word in ("sleep", "resume"):
                send(word)
            elif word:
                print("ERROR: unknown command " + word, flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
