#!/usr/bin/python3
"""A Secret Service that never answers: owns org.freedesktop.secrets on the session bus and drops
every method call made to it, as a service stuck behind a prompt would. Prints {"ready": true} once
it owns the name and {"called": member} for each call it drops; ends when its standard input closes.

    silent_secrets.py [--properties]

With --properties it answers Properties.Get and GetAll (one collection, the default) and drops
every other call: a service that looks alive but never opens a session."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def say(obj):
    print(json.dumps(obj), flush=True)


PROPERTIES = "--properties" in sys.argv[1:]


def properties(conn, message):
    collections = GLib.Variant("ao", ["/org/freedesktop/secrets/collection/login"])
    reply = message.new_method_reply()
    if message.get_member() == "Get":
        reply.set_body(GLib.Variant("(v)", (collections,)))
    else:
        reply.set_body(GLib.Variant("(a{sv})", ({"Collections": collections},)))
    conn.send_message(reply, Gio.DBusSendMessageFlags.NONE)
    return False


def swallow(conn, message, incoming, *user_data):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        if PROPERTIES and message.get_interface() == "org.freedesktop.DBus.Properties":
            GLib.idle_add(properties, conn, message)
            return None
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
