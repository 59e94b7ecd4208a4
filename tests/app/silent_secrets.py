#!/usr/bin/python3
"""A Secret Service that never answers: owns org.freedesktop.secrets on the session bus and drops
every method call made to it, as a service stuck behind a prompt would. Prints {"ready": true} once
it owns the name and {"called": member} for each call it drops; ends when its standard input closes."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def say(obj):
    print(json.dumps(obj), flush=True)


def swallow(conn, message, incoming, *user_data):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        GLib.idle_add(say, {"called": message.get_member()})
        return None  # dropped: no answer, ever
    return message


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(swallow)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                               lambda c, n: say({"ready": True}), lambda c, n: (say({"error": "name lost"}),
                                                                                sys.exit(1)))
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN,
                  lambda *a: (loop.quit(), False)[1])
loop.run()
