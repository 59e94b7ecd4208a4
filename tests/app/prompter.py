#!/usr/bin/python3
"""A system prompter for the keyring daemon: owns org.gnome.keyring.SystemPrompter on the session
bus, where gnome-keyring-daemon asks for its unlock prompts, and never shows one. The daemon's
side, as it uses it: BeginPrompting(callback) on /org/gnome/keyring/Prompter; once the prompter
calls the callback's PromptReady("", {}, ""), the daemon sends PerformPrompt(callback, type,
properties, exchange), to be answered by another PromptReady(reply, properties, exchange);
StopPrompting(callback) ends the prompt.

Every prompt stays open, as one that nobody at the screen answers, until the daemon stops it or
standard input says {"cmd": "cancel"}: then each open prompt is answered as its Cancel button
would answer it, and {"ok": true} tells how many there were. Standard output also carries one
JSON line for each event: {"ready": true} once the name is owned, {"prompt": title} when a prompt
would be shown, {"stopped": callback} when the daemon ends one. Ends when its standard input
closes."""
import json

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.gnome.keyring.internal.Prompter">
  <method name="BeginPrompting"><arg direction="in" type="o"/></method>
  <method name="PerformPrompt"><arg direction="in" type="o"/><arg direction="in" type="s"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="s"/></method>
  <method name="StopPrompting"><arg direction="in" type="o"/></method>
</interface></node>"""
CALLBACK = "org.gnome.keyring.internal.Prompter.Callback"


def say(obj):
    print(json.dumps(obj), flush=True)


open_prompts = {}  # callback -> the daemon's name


def ready(conn, sender, callback, reply=""):
    conn.call(sender, callback, CALLBACK, "PromptReady", GLib.Variant("(sa{sv}s)", (reply, {}, "")), None,
              Gio.DBusCallFlags.NONE, 5000, None, None)
    return False


def on_call(conn, sender, path, iface, method, params, inv):
    args = params.unpack()
    inv.return_value(None)
    if method == "BeginPrompting":
        GLib.idle_add(ready, conn, sender, args[0])
    elif method == "PerformPrompt":
        open_prompts[args[0]] = sender
        say({"prompt": args[2].get("title", "")})
    elif method == "StopPrompting":
        open_prompts.pop(args[0], None)
        say({"stopped": args[0]})


def on_input(channel, cond):
    line = channel.readline() if cond & GLib.IO_IN else ""
    if not line:
        loop.quit()
        return False
    if json.loads(line).get("cmd") == "cancel":
        say({"ok": True, "cancelled": len(open_prompts)})
        for callback, sender in list(open_prompts.items()):
            ready(bus, sender, callback, "no")
    else:
        say({"error": "unknown command"})
    return True


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/gnome/keyring/Prompter", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call, None,
                    None)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, "org.gnome.keyring.SystemPrompter", Gio.BusNameOwnerFlags.NONE,
                               lambda c, n: say({"ready": True}), lambda c, n: (say({"error": "name lost"}),
                                                                                loop.quit()))
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN, on_input)
loop.run()
