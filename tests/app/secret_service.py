#!/usr/bin/python3
"""A Secret Service with one keyring, "login" (the default), whose unlock prompts answer as the test
scripts them. It owns org.freedesktop.secrets on the session bus and speaks the "plain" session
algorithm only.

    secret_service.py [--locked] [--item ATTRS_JSON SECRET] ...

Standard input takes one JSON command a line, each answered with one JSON line:
    {"cmd": "prompts", "answers": ["dismiss", "accept", "hold"]}  how the next prompts end
        (accept: the keyring is unlocked; dismiss: the user pressed Cancel; hold: the prompt stays
        open until it is dismissed by its caller); once the list is used up, prompts accept
    {"cmd": "lock"}                                                 locks the keyring again
    {"cmd": "answer", "how": "accept"}                              ends the prompts held open (accept or
        dismiss), as the person at the screen would; {"ok": true, "answered": N}
    {"cmd": "items"}                                                {"items": [{"attributes", "secret", "locked"}]}
    {"cmd": "slow", "method": "CreateItem", "ms": 15000}            answers that method so much later (the
        item is made then, whether or not the caller is still there)
Standard output also carries, unasked, {"ready": true} once the name is owned, {"prompt": answer}
when a prompt is shown, {"dismissed": true} when a caller dismisses an open prompt and
{"abandoned": true} when a caller leaves the bus with a prompt open, which then goes away; a slow
CreateItem says {"creating": true} when it is called. Ends
when its standard input closes."""
import json
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
ALIAS = BASE + "/aliases/default"

XML = """<node>
<interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
    <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
  <method name="CreateCollection"><arg direction="in" type="a{sv}"/><arg direction="in" type="s"/>
    <arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/>
    <arg direction="out" type="ao"/></method>
  <method name="Unlock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/>
    <arg direction="out" type="o"/></method>
  <method name="Lock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/>
    <arg direction="out" type="o"/></method>
  <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
    <arg direction="out" type="a{o(oayays)}"/></method>
  <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
  <method name="SetAlias"><arg direction="in" type="s"/><arg direction="in" type="o"/></method>
  <property name="Collections" type="ao" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Collection">
  <method name="Delete"><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
  <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
    <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="readwrite"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Item">
  <method name="Delete"><arg direction="out" type="o"/></method>
  <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
  <method name="SetSecret"><arg direction="in" type="(oayays)"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="readwrite"/>
  <property name="Label" type="s" access="readwrite"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Session">
  <method name="Close"/>
</interface>
<interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg direction="in" type="s"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
</interface>
</node>"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACE = {i.name.rsplit(".", 1)[1]: i for i in NODE.interfaces}

out_lock = threading.Lock()


def say(obj):
    with out_lock:
        print(json.dumps(obj), flush=True)


class Keyring:
    def __init__(self, locked):
        self.locked = locked
        self.items = []  # {"path", "attributes", "secret" (bytes), "label"}
        self.answers = []
        self.sessions = 0
        self.prompts = 0
        self.open_prompts = {}  # path -> what completing it unlocks
        self.prompted_by = {}  # path -> the unique name of the caller that showed it
        self.slow = {}  # method -> milliseconds its answer waits
        self.bus = None

    # -- objects on the bus
    def register(self, path, iface):
        self.bus.register_object(path, IFACE[iface], self.call, self.get, None)

    def add_item(self, attributes, secret, label="item"):
        path = "%s/%d" % (COLLECTION, len(self.items) + 1)
        self.items.append({"path": path, "attributes": dict(attributes), "secret": secret, "label": label})
        if self.bus:
            self.register(path, "Item")
        return path

    def item(self, path):
        for it in self.items:
            if it["path"] == path:
                return it
        return None

    def matching(self, attributes):
        return [it["path"] for it in self.items if all(it["attributes"].get(k) == v for k, v in attributes.items())]

    def changed(self, path, iface, props):
        self.bus.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                             GLib.Variant("(sa{sv}as)", ("org.freedesktop.Secret." + iface, props, [])))

    def set_locked(self, locked):
        self.locked = locked
        for path, iface in [(COLLECTION, "Collection"), (ALIAS, "Collection")] + \
                [(it["path"], "Item") for it in self.items]:
            self.changed(path, iface, {"Locked": GLib.Variant("b", locked)})

    # -- properties
    def get(self, conn, sender, path, iface, prop):
        short = iface.rsplit(".", 1)[1]
        if short == "Service" and prop == "Collections":
            return GLib.Variant("ao", [COLLECTION])
        if short == "Collection":
            return {"Items": GLib.Variant("ao", [it["path"] for it in self.items]),
                    "Label": GLib.Variant("s", "Login"), "Locked": GLib.Variant("b", self.locked),
                    "Created": GLib.Variant("t", 1), "Modified": GLib.Variant("t", 1)}[prop]
        it = self.item(path)
        if short == "Item" and it:
            return {"Locked": GLib.Variant("b", self.locked), "Attributes": GLib.Variant("a{ss}", it["attributes"]),
                    "Label": GLib.Variant("s", it["label"]), "Created": GLib.Variant("t", 1),
                    "Modified": GLib.Variant("t", 1)}[prop]
        return None

    # -- methods
    def secret_of(self, it, session):
        return (session, b"", it["secret"], "text/plain")

    def new_prompt(self, objects):
        self.prompts += 1
        path = "%s/prompt/p%d" % (BASE, self.prompts)
        self.open_prompts[path] = objects
        self.register(path, "Prompt")
        return path

    def complete(self, path, dismissed):
        if path not in self.open_prompts:
            return
        self.prompted_by.pop(path, None)
        objects = self.open_prompts.pop(path)
        if not dismissed:
            self.set_locked(False)
        unlocked = [] if dismissed else objects
        self.bus.emit_signal(None, path, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", (dismissed, GLib.Variant("ao", unlocked))))

    def call(self, conn, sender, path, iface, method, params, inv):
        args = params.unpack()
        short = iface.rsplit(".", 1)[1]
        r = None
        if (short, method) == ("Service", "OpenSession"):
            if args[0] != "plain":
                inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain only")
                return
            self.sessions += 1
            session = "%s/session/s%d" % (BASE, self.sessions)
            self.register(session, "Session")
            r = GLib.Variant("(vo)", (GLib.Variant("s", ""), session))
        elif short in ("Service", "Collection") and method == "SearchItems":
            found = self.matching(args[0])
            if short == "Collection":
                r = GLib.Variant("(ao)", (found,))
            else:
                r = GLib.Variant("(aoao)", ([], found) if self.locked else (found, []))
        elif (short, method) == ("Service", "Unlock"):
            if not self.locked:
                r = GLib.Variant("(aoo)", (args[0], "/"))
            else:
                r = GLib.Variant("(aoo)", ([], self.new_prompt(args[0])))
        elif (short, method) == ("Service", "Lock"):
            self.set_locked(True)
            r = GLib.Variant("(aoo)", (args[0], "/"))
        elif (short, method) == ("Service", "GetSecrets"):
            secrets = {} if self.locked else {p: self.secret_of(self.item(p), args[1]) for p in args[0] if self.item(p)}
            r = GLib.Variant("(a{o(oayays)})", (secrets,))
        elif (short, method) == ("Service", "ReadAlias"):
            r = GLib.Variant("(o)", (COLLECTION if args[0] == "default" else "/",))
        elif (short, method) == ("Collection", "CreateItem") and method in self.slow:
            say({"creating": True})
            GLib.timeout_add(self.slow[method], lambda: (self.call(conn, sender, path, iface, "CreateItem!", params,
                                                                   inv), False)[1])
            return
        elif (short, method) in (("Collection", "CreateItem"), ("Collection", "CreateItem!")):
            if self.locked:
                inv.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "the keyring is locked")
                return
            props, secret, replace = args
            attributes = props.get("org.freedesktop.Secret.Item.Attributes", {})
            label = props.get("org.freedesktop.Secret.Item.Label", "")
            same = [p for p in self.matching(attributes) if len(self.item(p)["attributes"]) == len(attributes)]
            if replace and same:
                self.item(same[0])["secret"] = bytes(secret[2])
                say({"replaced": same[0]})
                path = same[0]
            else:
                path = self.add_item(attributes, bytes(secret[2]), label)
                say({"created": path})
            r = GLib.Variant("(oo)", (path, "/"))
        elif (short, method) == ("Item", "GetSecret"):
            if self.locked:
                inv.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "the keyring is locked")
                return
            r = GLib.Variant("((oayays))", (self.secret_of(self.item(path), args[0]),))
        elif (short, method) == ("Prompt", "Prompt"):
            self.prompted_by[path] = sender
            answer = self.answers.pop(0) if self.answers else "accept"
            say({"prompt": answer})
            if answer != "hold":
                GLib.timeout_add(50, lambda: (self.complete(path, answer == "dismiss"), False)[1])
        elif (short, method) == ("Prompt", "Dismiss"):
            if path in self.open_prompts:
                say({"dismissed": True})
            self.complete(path, True)
        elif method in ("Close", "Delete", "SetSecret", "SetAlias", "CreateCollection"):
            inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", method + " is not offered here")
            return
        inv.return_value(r)

    def name_changed(self, conn, sender, path, iface, signal, params):
        name, old, new = params.unpack()
        if new:
            return
        for path in [p for p, caller in self.prompted_by.items() if caller == name]:
            say({"abandoned": True})
            self.complete(path, True)

    def command(self, line):
        cmd = json.loads(line)
        if cmd["cmd"] == "prompts":
            self.answers = list(cmd["answers"])
            return {"ok": True}
        if cmd["cmd"] == "lock":
            self.set_locked(True)
            return {"ok": True}
        if cmd["cmd"] == "answer":
            held = list(self.open_prompts)
            for path in held:
                self.complete(path, cmd.get("how") == "dismiss")
            return {"ok": True, "answered": len(held)}
        if cmd["cmd"] == "slow":
            self.slow[cmd["method"]] = int(cmd["ms"])
            return {"ok": True}
        if cmd["cmd"] == "items":
            return {"items": [{"attributes": it["attributes"], "secret": it["secret"].decode("latin-1"),
                               "locked": self.locked} for it in self.items]}
        return {"error": "unknown command"}


def main():
    argv = sys.argv[1:]
    ring = Keyring("--locked" in argv)
    while "--item" in argv:
        i = argv.index("--item")
        ring.add_item(json.loads(argv[i + 1]), argv[i + 2].encode())
        del argv[i:i + 3]
    ring.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    ring.register(BASE, "Service")
    ring.register(COLLECTION, "Collection")
    ring.register(ALIAS, "Collection")
    for it in ring.items:
        ring.register(it["path"], "Item")
    ring.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                              "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, ring.name_changed)
    loop = GLib.MainLoop()

    def on_input(channel, cond):
        line = channel.readline() if cond & GLib.IO_IN else ""
        if not line:
            loop.quit()
            return False
        say(ring.command(line))
        return True

    Gio.bus_own_name_on_connection(ring.bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                                   lambda c, n: say({"ready": True}),
                                   lambda c, n: (say({"error": "name lost"}), loop.quit()))
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
