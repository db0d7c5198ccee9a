#!/usr/bin/python3
# A tray on the session bus for the runner's tests: it owns "org.kde.StatusNotifierWatcher"
# (or, with --host, a tray host's name "org.kde.StatusNotifierHost-<pid>") while told to, keeps
# the items that register with it, and hands tokens to an item the way a tray host does.
# Commands on standard input, one a line; each answer is one line on standard output:
#   take | drop                       -> "owned <name>" | "released <name>"
#   token <dest> <path> <spec>        -> "reply ok" | "reply error <name> <message>" | "sent"
#       spec: N (a token of N bytes), int (an argument of the wrong type), noreply:N
# Registered items are printed as "registered <service> <sender>".
import argparse
import os
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(service)
        say(f"registered {service} {sender}")
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", action="store_true")
    parser.add_argument("--no-take", action="store_true")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = f"org.kde.StatusNotifierHost-{os.getpid()}" if args.host else WATCHER
    watcher = None if args.host else Watcher(bus)
    del watcher  # exported on the bus; kept alive by it

    def take():
        bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        say(f"owned {name}")

    def drop():
        bus.release_name(name)
        say(f"released {name}")

    def token(dest, path, spec):
        no_reply = spec.startswith("noreply:")
        spec = spec.removeprefix("noreply:")
        argument = dbus.Int32(7) if spec == "int" else dbus.String("t" * int(spec))
        message = dbus.lowlevel.MethodCallMessage(dest, path, ITEM, "ProvideXdgActivationToken")
        message.append(argument)
        if no_reply:
            message.set_no_reply(True)
            bus.send_message(message)
            bus.flush()
            say("sent")
            return
        try:
            bus.send_message_with_reply_and_block(message, 5000)
            say("reply ok")
        except dbus.exceptions.DBusException as e:
            say(f"reply error {e.get_dbus_name()} {e.get_dbus_message()}")

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words == ["take"]:
            take()
        elif words == ["drop"]:
            drop()
        elif len(words) == 4 and words[0] == "token":
            token(*words[1:])
        return True

    if not args.no_take:
        take()
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
