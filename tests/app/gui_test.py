#!/usr/bin/python3
"""The shell's GUI tests: the real program (its test build) on Xvfb with a private session bus.

    gui_test.py <scenario> <program> <work folder>

run_gui.sh provides the display and the bus. Each scenario starts the relay stand-in on
127.0.0.1, gives the program a temporary HOME and configuration folder whose host.json chooses
the test desk, and talks to the program through its test hook (net.velmor.host.Test on the
session bus) and through what any desktop would see (the status item, the window, the keychain).
The update scenario installs a copy of the program in a temporary prefix and serves it a newer
build of itself from an update feed on 127.0.0.1.
"""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import ssl
import tarfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SCENARIO, PROGRAM, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SOURCE = os.environ.get("VELMOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "net.velmor.host"
failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if cond:
        print("  ok:", what, flush=True)
    else:
        print("  FAILED:", what, flush=True)
        failures.append(what)
    return cond


# Seconds a helper process (a window manager, a daemon, a stand-in) may take to come up or to
# answer: on a loaded 2-core machine that is many times what it takes on an idle one.
HELPER_WAIT = 60


def wait_for(pred, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        try:
            v = pred()
            if v:
                return v
        except Exception:  # noqa: BLE001 - polled until it works or time is up
            pass
        if time.monotonic() > end:
            return None
        time.sleep(step)


ENVS = []


class Env:
    """A temporary home with host.json choosing the test desk, fake keep-awake and browser
    programs, and the relay stand-in."""

    def __init__(self, name, keyring=False):
        self.root = tempfile.mkdtemp(prefix="velmor-gui-" + name + "-", dir=WORK)
        ENVS.append(self)
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        self.log = os.path.join(self.root, "log")
        for d in (self.home, self.config, self.runtime, self.bin, self.log):
            os.makedirs(d, mode=0o700, exist_ok=True)
        folder = os.path.join(self.config, APP_ID)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "host.json"), "w") as f:
            json.dump({"deskHost": None, "config": {"buses": [1, 2], "strips": []}, "testDesk": True,
                       "configured": False, "room": None}, f)
        # Programs the shell starts by name: record their arguments, do nothing else.
        for prog in ("systemd-inhibit", "xdg-open"):
            path = os.path.join(self.bin, prog)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"{}/{}.args\"\n".format(self.log, prog))
            os.chmod(path, 0o755)
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"),
                        PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
                        WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        self.procs = []
        self.relay = None
        self.start_relay()
        if keyring:
            self.start_keyring()

    def start_relay(self):
        standin = os.path.join(SOURCE, "tools", "relay-standin", "standin.js")
        if not os.path.exists(standin) or not shutil.which("node"):
            if os.environ.get("CI") == "true":  # a run that would skip the relay's checks fails
                check(False, "the relay stand-in is here (node and tools/relay-standin): under CI=true the "
                      "relay checks must run")
            print("  (no relay stand-in here: the relay address points at a closed port)")
            self.env["QUINTAVEL_RELAY_URL"] = "http://127.0.0.1:9"
            self.env["QUINTAVEL_WEB_URL"] = "http://127.0.0.1:9"
            return
        self.relay = subprocess.Popen(["node", standin, "--port", "0"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=open(os.path.join(self.log, "relay.err"), "w"),
                                      text=True)
        port = self.relay.stdout.readline().strip()
        url = "http://127.0.0.1:" + port
        self.env["QUINTAVEL_RELAY_URL"] = url + "/"
        self.env["QUINTAVEL_WEB_URL"] = url
        self.relay_url = url

    def relay_cmd(self, cmd):
        self.relay.stdin.write(json.dumps(cmd) + "\n")
        self.relay.stdin.flush()
        return json.loads(self.relay.stdout.readline())

    def start_keyring(self):
        out = subprocess.run(["gnome-keyring-daemon", "--daemonize", "--unlock", "--components=secrets"],
                             input="pw", text=True, capture_output=True, env=self.env, timeout=HELPER_WAIT)
        for line in out.stdout.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v
        check(wait_for(lambda: bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                                               None, 0, 2000, None).unpack()[0], HELPER_WAIT),
              "the keyring daemon owns its name")

    def start(self, *args, name="app", env=None, program=None):
        e = dict(self.env)
        if env:
            e.update(env)
        out = open(os.path.join(self.log, name + ".out"), "w")
        p = subprocess.Popen([program or PROGRAM, *args], env=e, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def secret(self, *args, input=None):
        return subprocess.run(["secret-tool", *args], input=input, text=True, capture_output=True,
                              env=self.env, timeout=20)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.relay:
            self.relay.stdin.close()
            try:
                self.relay.wait(5)
            except subprocess.TimeoutExpired:
                self.relay.kill()


_bus = None


def bus():
    global _bus
    if _bus is None:
        _bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return _bus


def hook(method, params=None, timeout=15000):
    v = bus().call_sync(APP_ID, "/net/velmor/host/Test", "net.velmor.host.Test", method, params, None,
                        Gio.DBusCallFlags.NONE, timeout, None)
    return v.unpack() if v is not None else None


def page(body):
    """Runs `body` as an async function in the page; its result as JSON."""
    return json.loads(hook("Eval", GLib.Variant("(s)", (body,)))[0])


def call(expr):
    """Awaits a promise expression in the page: {"ok": value} or {"err": text}."""
    return page("try { return { ok: await (" + expr + ") }; } catch (e) { return { err: String(e) }; }")


def wait_ready(proc):
    ok = wait_for(lambda: proc.poll() is None and hook("Window") is not None, 30)
    return bool(ok)


def wait_document():
    return wait_for(lambda: hook("Document")[0] == "velmor://localhost/" and
                    page("return document.readyState") == "complete", 30)


def quit_time(proc, how):
    start = time.monotonic()
    how()
    try:
        code = proc.wait(10)
    except subprocess.TimeoutExpired:
        return None, None
    return time.monotonic() - start, code


def state():
    r = call("window.quintavel.getState()")
    return r.get("ok")


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_window():
    env = Env("window")
    try:
        app = env.start()
        check(wait_ready(app), "the program starts and its test hook answers")
        check(wait_document(), "the window shows the embedded document at velmor://localhost/")
        check(hook("Window") == (True, True), "the window exists and is visible")
        check(page("return document.title") == "velmor host", "the document's title is \"velmor host\"")
        check(page("return typeof window.quintavel.getState") == "function", "window.quintavel is installed")
        check(wait_for(lambda: page("return document.body.innerText.trim().length") > 0, 15),
              "the document renders its content")

        s = state()
        check(isinstance(s, dict) and s.get("version") == "0.1.7", "getState() answers the host's state")
        check(isinstance(s, dict) and "host" in s and "desk" in s["host"], "the state has the host's desk")

        r = call("window.quintavel.connectTestDesk()")
        check(r == {"ok": None}, "the action connectTestDesk answers null: " + json.dumps(r))
        on = wait_for(lambda: (state() or {}).get("testDesk") is True, 20)
        check(on, "after connectTestDesk the state shows the test desk running")

        check(wait_for(lambda: page("const t = document.body.innerText; return t.includes('Leave test mode') && "
                                    "!t.includes('Booting up test mixer')"), 15),
              "the page shows the test desk running")
        # Screenshots: the web view's own picture and the whole screen.
        shot = os.path.join(WORK, "window.png")
        hook("Snapshot", GLib.Variant("(s)", (shot,)))
        check(os.path.getsize(shot) > 1000, "a screenshot of the page was saved: " + shot)
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(WORK, "screen.png")], timeout=20)

        r = call("window.__velmorShell.invoke('action', {action: 'Discover', args: []})")
        check(r == {"err": "unknown action Discover"}, "an unknown action is refused: " + json.dumps(r))
        r = call("window.__velmorShell.invoke('window.close', {})")
        check("not allowed" in r.get("err", ""), "a command outside the capability is refused: " + json.dumps(r))
        r = call("window.webkit.messageHandlers.velmor.postMessage(JSON.stringify({t: 'guess', cmd: 'get_state'}))"
                 ".then(t => JSON.parse(t))")
        check("err" in (r.get("ok") or {}), "a call without the run's token is refused")

        ev = page("""return await new Promise((resolve) => {
              const stop = window.quintavel.onState((s) => { stop(); resolve(s); });
              window.quintavel.disconnectDesk();
              setTimeout(() => resolve(null), 8000); });""")
        check(isinstance(ev, dict) and "host" in ev, "onState() delivers the event \"state\"")

        # Close only hides; the host goes on.
        hook("Close")
        check(wait_for(lambda: hook("Window") == (True, False), 5), "closing the window only hides it")
        time.sleep(0.5)
        check(app.poll() is None, "the program goes on running with the window hidden")
        check(isinstance(state(), dict), "the hidden page still reaches the host")
        if env.relay:
            room = wait_for(lambda: ((state() or {}).get("room") or {}).get("roomId"), 15)
            check(room, "the host has its room")
            env.relay_cmd({"cmd": "wait", "counter": "connections", "room": room, "timeoutMs": 15000})
            env.relay_cmd({"cmd": "wsping", "room": room})
            r = env.relay_cmd({"cmd": "wait", "counter": "protoPongs", "room": room, "timeoutMs": 5000})
            check(r.get("ok") is True, "sharing goes on with the window hidden: the host answers the relay")

        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(spent is not None and spent < 3.0 and code == 0,
              "an exit request ends the program within about a second (%.2f s, status %s)" % (spent or -1, code))
    finally:
        env.close()


def scenario_instance():
    env = Env("instance")
    try:
        first = env.start()
        check(wait_ready(first), "the first copy starts")
        wait_document()
        hook("Close")
        check(wait_for(lambda: hook("Window") == (True, False), 5), "its window is hidden")
        second = env.start("--hidden", name="second")
        try:
            code = second.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "a second launch (with --hidden) ends with status 0 (got %s)" % code)
        check(wait_for(lambda: hook("Window") == (True, True), 5), "and the first copy shows its window")
        check(first.poll() is None, "the first copy goes on")
    finally:
        env.close()


def dbusmenu_layout(service, menu_path):
    v = bus().call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()
    return v[1]


def menu_items(layout):
    items = []
    for child in layout[2]:
        ident, props, _ = child
        if props.get("visible", True) is False:
            continue
        items.append({"id": ident, "type": props.get("type", "standard"), "label": props.get("label", ""),
                      "enabled": props.get("enabled", True), "toggle": props.get("toggle-type", ""),
                      "state": props.get("toggle-state", 0)})
    return items


def start_watcher():
    w = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    first = json.loads(w.stdout.readline())
    return w, first.get("ready") is True


def item_prop(reg, name):
    return bus().call_sync(reg["service"], reg["path"], "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None, 0, 5000,
                           None).unpack()[0]


def wait_menu(reg, pred, timeout=15):
    def probe():
        items = menu_items(dbusmenu_layout(reg["service"], item_prop(reg, "Menu")))
        return items if pred(items) else None
    return wait_for(probe, timeout, 0.2)


def click(reg, label):
    # The shell builds the menu anew whenever a status line changes, and the new items get new ids:
    # an id read just before such a change is refused, having activated nothing, and is read again.
    for attempt in range(20):
        items = menu_items(dbusmenu_layout(reg["service"], item_prop(reg, "Menu")))
        target = [i for i in items if i["label"] == label][0]
        try:
            bus().call_sync(reg["service"], item_prop(reg, "Menu"), "com.canonical.dbusmenu", "Event",
                            GLib.Variant("(isvu)", (target["id"], "clicked", GLib.Variant("i", 0), 0)),
                            None, 0, 5000, None)
            return
        except GLib.Error as e:
            if "does not refer to a menu item" not in e.message or attempt == 19:
                raise
            time.sleep(0.1)


def scenario_tray():
    watcher, ready = start_watcher()
    env = Env("tray")
    try:
        check(ready, "the StatusNotifierWatcher double owns its name")
        app = env.start()
        line = watcher.stdout.readline()
        reg = json.loads(line) if line else {}
        check("service" in reg, "the status item registers with the watcher: " + line.strip())
        check(wait_ready(app), "the program runs")
        items = wait_menu(reg, lambda it: len(it) >= 7)
        check(items is not None, "the status item's menu is published over D-Bus")
        items = items or []
        labels = [i["label"] if i["type"] != "separator" else "-" for i in items]
        print("  menu:", labels)
        check(len(labels) == 7 and labels[2] == "-" and labels[3] == "Show velmor host" and labels[4] == "-" and
              labels[5] == "Open at login" and labels[6] == "Quit (stops sharing)",
              "the menu's items are in order, with no update entry while no update is ready")
        check(labels and labels[0].startswith("Desk") and labels[1] != "", "the first two items are the status lines")
        check(items and not items[0]["enabled"] and not items[1]["enabled"], "the status lines are disabled")
        check(len(items) > 5 and items[5]["toggle"] == "checkmark" and items[5]["state"] == 0,
              "\"Open at login\" is a check item, off")
        title = item_prop(reg, "Title")
        check(title.startswith("velmor host\n") and title.count("\n") == 2,
              "the item's title carries the tooltip text: " + repr(title))
        tray = json.loads(hook("Tray")[0])
        check([e["id"] for e in tray["menu"] if e["kind"] != "separator"] ==
              ["deskLine", "relayLine", "show", "openAtLogin", "quit"], "the shell's menu model has the ids")

        # Open at login from the menu: the host writes the autostart entry and the mark follows.
        click(reg, "Open at login")
        entry = os.path.join(env.config, "autostart", APP_ID + ".desktop")
        check(wait_for(lambda: os.path.exists(entry), 10), "\"Open at login\" writes the autostart entry")
        check(wait_menu(reg, lambda it: len(it) > 5 and it[5]["state"] == 1, 10) is not None,
              "and the check mark follows the host's state")
        # A refused change from the menu is a line of its own on standard error: a folder with
        # something in it stands at the entry's path, so turning off cannot remove it.
        os.remove(entry)
        os.makedirs(os.path.join(entry, "inside"))
        click(reg, "Open at login")
        refused = "\nCould not turn off Open at login: Directory not empty\n"
        check(wait_for(lambda: refused in "\n" + open(os.path.join(env.log, "app.out")).read(), 10),
              "a refused change from the menu writes the host's answer to standard error")
        shutil.rmtree(entry)

        hook("Close")
        wait_for(lambda: hook("Window") == (True, False), 5)
        click(reg, "Show velmor host")
        check(wait_for(lambda: hook("Window") == (True, True), 5), "\"Show velmor host\" shows the window again")

        spent, code = quit_time(app, lambda: click(reg, "Quit (stops sharing)"))
        check(spent is not None and spent < 3.0 and code == 0,
              "\"Quit (stops sharing)\" ends the program within about a second (%.2f s, status %s)"
              % (spent or -1, code))
    finally:
        env.close()
        watcher.stdin.close()
        watcher.wait(5)


def scenario_hidden():
    watcher, ready = start_watcher()
    env = Env("hidden")
    try:
        app = env.start("--hidden")
        line = watcher.stdout.readline()
        reg = json.loads(line) if line else {}
        check(wait_ready(app), "the program starts with --hidden")
        # The test hook is installed once the start is set up, the window built or not.
        check(hook("Window") == (False, False), "--hidden opens no window")
        args_file = os.path.join(env.log, "systemd-inhibit.args")
        check(wait_for(lambda: os.path.exists(args_file), 5), "the keep-awake program was started")
        if os.path.exists(args_file):
            args = open(args_file).read().split("\n")
            check(args[:1] == ["--what=idle:sleep"] and "--pid=%d" % app.pid in args and "tail" in args,
                  "keep-awake is bound to the program's process id: " + " ".join(args))
        check(wait_menu(reg, lambda it: len(it) >= 7) is not None, "the status item is there")
        click(reg, "Show velmor host")
        check(wait_for(lambda: hook("Window") == (True, True), 10), "the status item's show entry builds the window")
        check(wait_document(), "and it shows the embedded document")
        check(isinstance(state(), dict), "the new window's page reaches the host")
    finally:
        env.close()
        watcher.stdin.close()
        watcher.wait(5)


def keychain_entry(env):
    r = env.secret("lookup", "service", APP_ID, "account", "uyfg-wndlryyq-sxx")
    return r.stdout if r.returncode == 0 else None


def run_once(env, name):
    app = env.start(name=name)
    ok = wait_ready(app)
    wait_document()
    source = hook("KeySource")[0] if ok else None
    room = None
    if ok:
        r = wait_for(lambda: ((state() or {}).get("room") or {}).get("roomId"), 15)
        room = r
    app.send_signal(signal.SIGTERM)
    app.wait(10)
    return source, room


def scenario_keychain():
    env = Env("keychain", keyring=True)
    try:
        check(keychain_entry(env) is None, "the keychain has no settings key at first")
        source, room = run_once(env, "first")
        check(source == "keychain", "the first start takes its key from the keychain")
        stored = keychain_entry(env)
        check(stored is not None and len(stored) == 44, "a 44-character key was stored: %r" % (stored and len(stored)))
        source2, room2 = run_once(env, "second")
        check(source2 == "keychain" and keychain_entry(env) == stored, "a restart uses the same key, unchanged")
        check(room is not None and room2 == room,
              "the room's secret opens after the restart: the same room (%s, %s)" % (room, room2))

        # A damaged entry is neither used nor replaced.
        r = env.secret("store", "--label=damaged", "service", APP_ID, "account", "uyfg-wndlryyq-sxx",
                       input="not-a-key")
        check(r.returncode == 0, "a damaged entry was written for the test")
        source3, _ = run_once(env, "third")
        check(source3 == "run", "with a damaged entry the program runs on a run key")
        check(keychain_entry(env) == "not-a-key", "the damaged entry is left as it was")
    finally:
        env.close()


def scenario_nokeychain():
    env = Env("nokeychain")
    try:
        source, room = run_once(env, "first")
        check(source == "run", "without a Secret Service the run key serves")
        said = [l for l in open(os.path.join(env.log, "first.out")).read().splitlines() if "keychain" in l]
        check(said == ["No keychain was found (no Secret Service on the session bus): the settings are sealed under a "
                       "key for this run only."], "standard error says no keychain was found: %r" % said)
        # The next start cannot open that room's secret: no link that cannot work. A keychain may
        # still start and give the key that opens it, so a new link is not advised; the notice
        # says why.
        app = env.start(name="again")
        check(wait_ready(app) and wait_document(), "the program starts again")
        want = "The room's secret could not be read."
        st = wait_for(lambda: (state() or {}).get("error") == want and state(), 15)
        check(st and st.get("room") is None, "the state has the error and no room: %r" % (st and st.get("room")))
        check(st and len(st.get("notices")) == 1 and st["notices"][0].startswith("No keychain was found"),
              "and a notice says no keychain was found: %r" % (st and st.get("notices")))
        shown = wait_for(lambda: page("return document.body.innerText.includes(%s) && document.body.innerText"
                                      % json.dumps(want)), 10)
        check(shown, "the window shows \"%s\"" % want)
        check(shown and room and room not in shown, "and not the old room's link (%s)" % room)
        check(page("""const b = [...document.querySelectorAll('button')].find(b => b.textContent.includes('Copy link'));
                      return !!b && b.disabled && !document.querySelector('[data-drawn]')
                          && document.querySelector('[data-part="join-url"]').textContent === '';"""),
              "Copy link is disabled and neither QR code nor link is drawn")
        app.send_signal(signal.SIGTERM)
        app.wait(10)
        # No session bus at all: the lock file keeps the second copy out.
        nobus = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(env.root, "no-bus")}
        first = env.start(name="nobus-first", env=nobus)
        # Said while it sets up, once it holds the lock.
        sealed = wait_for(lambda: "sealed under a key for this run only" in
                          open(os.path.join(env.log, "nobus-first.out")).read(), 30)
        check(sealed and first.poll() is None, "without a session bus the program still runs")
        second = env.start(name="nobus-second", env=nobus)
        try:
            code = second.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "and a second copy ends with status 0 through the lock file (got %s)" % code)
        check(first.poll() is None, "the first copy goes on")
    finally:
        env.close()


class SecretStandIn:
    """tests/app/secret_service.py: a keyring whose unlock prompts answer as scripted (or another
    stand-in of this folder that speaks JSON lines the same way)."""

    def __init__(self, *args, script="secret_service.py"):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events, self.replies = [], []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self.wait_event(lambda e: e.get("ready"), HELPER_WAIT) is not None

    def _read(self):
        for line in self.proc.stdout:
            obj = json.loads(line)
            with self.cv:
                (self.replies if ("ok" in obj or "items" in obj) else self.events).append(obj)
                self.cv.notify_all()

    def cmd(self, obj):
        with self.cv:
            before = len(self.replies)
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: len(self.replies) > before, HELPER_WAIT)
            return self.replies[before] if len(self.replies) > before else None

    def wait_event(self, pred, timeout, since=0):
        with self.cv:
            self.cv.wait_for(lambda: any(pred(e) for e in self.events[since:]), timeout)
            return next((e for e in self.events[since:] if pred(e)), None)

    def mark(self):
        with self.cv:
            return len(self.events)

    def secrets(self):
        return [i["secret"] for i in (self.cmd({"cmd": "items"}) or {}).get("items", [])]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def locked_ring_with_key():
    """A new settings key and the keyring stand-in, locked, holding it as an earlier run stored it."""
    key = base64.b64encode(os.urandom(32)).decode()
    stored_as = {"service": APP_ID, "account": "uyfg-wndlryyq-sxx", "xdg:schema": "net.velmor.host.SettingsKey"}
    return key, SecretStandIn("--locked", "--item", json.dumps(stored_as), key)


def scenario_lockedkeychain():
    """A login keyring that is locked, with the settings key stored by an earlier run: a dismissed
    unlock prompt never costs the stored key, and when the program stops waiting at an open
    prompt, it leaves the service (which can then take the prompt away) without dismissing it."""
    key, ring = locked_ring_with_key()
    env = Env("lockedkeychain")
    try:
        check(ring.ready, "the keyring stand-in owns its name")
        # A first run unlocks the keyring and makes its room under the stored key.
        source, room = run_once(env, "unlocked")
        check(source == "keychain" and room, "after the unlock the stored key serves and a room is made (%s)" % room)

        # Cancel at the first prompt, the password at the second.
        ring.cmd({"cmd": "lock"})
        ring.cmd({"cmd": "prompts", "answers": ["dismiss", "accept"]})
        print("  stored key before: %s" % ring.secrets())
        mark = ring.mark()
        source, _ = run_once(env, "dismissed")
        after = ring.secrets()
        print("  stored key after:  %s" % after)
        check(ring.wait_event(lambda e: e.get("prompt") == "dismiss", 1, mark), "the unlock prompt was dismissed")
        check(source == "run", "with the prompt dismissed the program runs on a run key")
        check(after == [key], "the stored key is the same, and the only one")
        check(not ring.wait_event(lambda e: "created" in e or "replaced" in e, 0, mark), "nothing was stored")
        said = [l for l in open(os.path.join(env.log, "dismissed.out")).read().splitlines() if "keychain" in l]
        check(said == ["The keychain stayed locked, so its settings key could not be read (it is left as it is): "
                       "the settings are sealed under a key for this run only."], "standard error says why: %r" % said)

        ring.cmd({"cmd": "prompts", "answers": ["accept"]})
        source, room2 = run_once(env, "accepted")
        check(source == "keychain" and room2 == room,
              "unlocked at the next start, the same key opens the same room (%s, %s)" % (room, room2))

        # A prompt left open: the program ends on SIGTERM and takes its prompt away.
        ring.cmd({"cmd": "lock"})
        ring.cmd({"cmd": "prompts", "answers": ["hold"]})
        mark = ring.mark()
        app = env.start(name="held")
        check(ring.wait_event(lambda e: e.get("prompt") == "hold", 30, mark), "an unlock prompt is open")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(spent is not None and spent < 3.0 and code == 0,
              "SIGTERM while the prompt is open ends the program (%.2f s, status %s)" % (spent or -1, code))
        check(ring.wait_event(lambda e: e.get("abandoned"), 5, mark) and
              not ring.wait_event(lambda e: e.get("dismissed"), 0, mark),
              "and the service sees the program go (no Dismiss call) and takes its prompt away")

        # When the program's wait is over it goes on with a run key, and its prompt stays open for
        # a later answer (latekeychain) until the program ends.
        ring.cmd({"cmd": "prompts", "answers": ["hold"]})
        mark = ring.mark()
        app = env.start(name="waited", env={"VELMOR_TEST_KEYCHAIN_WAIT_MS": "3000"})
        check(wait_ready(app) and hook("KeySource")[0] == "run", "after its wait the program runs on a run key")
        said = [l for l in open(os.path.join(env.log, "waited.out")).read().splitlines() if "keychain" in l]
        check(said[1:] == ["Nobody answered the keychain's unlock prompt within 3 s: the settings are sealed under a "
                           "key for this run only."], "standard error says nobody answered the prompt: %r" % said)
        check(not ring.wait_event(lambda e: "abandoned" in e or "dismissed" in e, 0, mark),
              "the prompt is still open after the wait")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(ring.wait_event(lambda e: e.get("abandoned"), 5, mark) and
              not ring.wait_event(lambda e: e.get("dismissed"), 0, mark),
              "at the end the service sees the program's lookup go (no Dismiss call) and takes its prompt away")
        check(ring.secrets() == [key], "the stored key is still the same")
    finally:
        env.close()
        ring.close()


def second_launch(env, timeout):
    """Launches the program again while a first copy runs: its exit status (None when it has not
    ended within `timeout`), the seconds it took and what it said."""
    started = time.monotonic()
    second = env.start(name="second")
    try:
        code = second.wait(timeout)
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - started, open(os.path.join(env.log, "second.out")).read()


def scenario_promptinstance():
    """The copy the login item started (--hidden) waits at the keychain's unlock prompt, the
    keyring locked, when the user launches the program again: the second launch reaches the first
    copy and ends with status 0 at once, and the first copy shows its window as soon as the prompt
    is answered and its set-up is over."""
    _, ring = locked_ring_with_key()
    env = Env("promptinstance")
    try:
        check(ring.ready, "the keyring stand-in owns its name")
        ring.cmd({"cmd": "prompts", "answers": ["hold"]})
        mark = ring.mark()
        first = env.start("--hidden", name="first")
        check(ring.wait_event(lambda e: e.get("prompt") == "hold", 30, mark), "the first copy waits at an unlock prompt")
        code, spent, said = second_launch(env, 20)
        check(code == 0, "a second launch meanwhile ends with status 0 (%.2f s, status %s): %r" % (spent, code, said))
        check("Failed to register" not in said, "the second launch reached the first copy")
        check(first.poll() is None and not ring.wait_event(lambda e: "dismissed" in e or "abandoned" in e, 0, mark),
              "the first copy goes on waiting at its prompt")
        answered = ring.cmd({"cmd": "answer", "how": "accept"})
        check(answered and answered.get("answered") == 1, "the prompt is answered: %r" % answered)
        check(wait_for(lambda: hook("Window") == (True, True), 30),
              "once its set-up is over the first copy shows its window, though it was started hidden")
        check(hook("KeySource")[0] == "keychain", "with the stored key from the unlocked keyring")
        check(wait_document(), "and the window shows the embedded document")
        spent, code = quit_time(first, lambda: first.send_signal(signal.SIGTERM))
        check(code == 0, "the first copy ends on request (status %s)" % code)
    finally:
        env.close()
        ring.close()


# ---------------------------------------------------------------------------------------------
# The keychain's key after the start: taken when it comes, in the same run


KEY_ATTRS = {"service": APP_ID, "account": "uyfg-wndlryyq-sxx", "xdg:schema": "net.velmor.host.SettingsKey"}
UNREADABLE = "The room's secret could not be read."


def shared(env, room, timeout=30):
    """The window's state once the room is shared again: the relay stand-in has seen the host
    connect to it and the link is online."""
    def probe():
        st = state() or {}
        connected = ((relay_room(env, room) or {}).get("counters") or {}).get("connections", 0) > 0
        ok = connected and st["host"]["relay"]["status"] == "online" and (st.get("room") or {}).get("roomId") == room
        return ok and st
    return wait_for(probe, timeout, 0.2)


def waiting_for_key(label):
    """The state while the saved room waits for the keychain's key: the error advises no new link
    and one notice says why, with what to do."""
    st = wait_for(lambda: (lambda s: s and s.get("error") == UNREADABLE and s.get("notices") and s)(state()), 30)
    check(st, "%s: the error line says the secret could not be read, without advising a new link: %r"
          % (label, (state() or {}).get("error")))
    notices = (st or {}).get("notices") or []
    check(len(notices) == 1 and "Make a new link" not in notices[0], "%s: one notice says why: %r" % (label, notices))
    check(not (st or {}).get("room"), "%s: no link is shown meanwhile" % label)
    check(notices and wait_for(lambda: page("return [...document.querySelectorAll('[data-part=\"notice\"]')]"
                                            ".map(n => n.textContent)") == notices, 10),
          "%s: the window shows the notice" % label)
    return notices[0] if notices else ""


def relay_cleared(env, room):
    """Forgets what the relay stand-in counted for the room (its connections among them)."""
    env.relay_cmd({"cmd": "clear"})
    return ((relay_room(env, room) or {}).get("counters") or {}).get("connections", 0) == 0


def scenario_latekeychain():
    """A locked keyring whose unlock prompt is answered after the program's wait: the room that
    the stored key opens is shared as soon as the answer comes, without a restart."""
    key = base64.b64encode(os.urandom(32)).decode()
    ring = SecretStandIn("--item", json.dumps(KEY_ATTRS), key)
    env = Env("latekeychain")
    try:
        check(ring.ready, "the keyring stand-in owns its name")
        source, room = run_once(env, "first")
        check(source == "keychain" and room, "a first run makes its room under the stored key (%s)" % room)
        ring.cmd({"cmd": "lock"})
        ring.cmd({"cmd": "prompts", "answers": ["hold"]})
        check(relay_cleared(env, room), "the relay's counts start again")
        mark = ring.mark()
        app = env.start(name="late", env={"VELMOR_TEST_KEYCHAIN_WAIT_MS": "3000"})
        check(ring.wait_event(lambda e: e.get("prompt") == "hold", 30, mark), "an unlock prompt is open")
        check(wait_for(lambda: app.poll() is None and hook("KeySource")[0] == "run", 30),
              "after its wait the program runs on a run key")
        notice = waiting_for_key("on the run key")
        check("locked" in notice and "Unlock" in notice, "the notice says the keychain is locked and to unlock it")
        check(not ring.wait_event(lambda e: "abandoned" in e or "dismissed" in e, 0, mark),
              "the prompt stays open for whoever comes to the screen")
        answered = ring.cmd({"cmd": "answer", "how": "accept"})
        check(answered and answered.get("answered") == 1, "the prompt is answered later: %r" % answered)
        st = shared(env, room)
        check(st, "the saved room is shared at once, without a restart: %r" % (state() or {}).get("error"))
        check(hook("KeySource")[0] == "keychain" and st and st.get("notices") == [] and st.get("error") is None,
              "on the stored key, with no notice and no error left")
        check(ring.secrets() == [key], "the stored key is the only one, unchanged")
        said = [l for l in open(os.path.join(env.log, "late.out")).read().splitlines() if "keychain" in l]
        check(said[-1:] == ["The keychain gave the settings key: the settings are sealed under it from now on."],
              "standard error says the keychain's key came: %r" % said)
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "the program ends on request (status %s)" % code)
    finally:
        env.close()
        ring.close()


def scenario_latesecrets():
    """No Secret Service at the start, and one that appears a second later (a keyring started by
    the session, not by the bus): its key is taken when it appears, and the room is shared."""
    key = base64.b64encode(os.urandom(32)).decode()
    env = Env("latesecrets")
    ring = SecretStandIn("--item", json.dumps(KEY_ATTRS), key)
    try:
        check(ring.ready, "the keyring stand-in owns its name")
        source, room = run_once(env, "first")
        check(source == "keychain" and room, "a first run makes its room under the stored key (%s)" % room)
        ring.close()
        ring = None
        check(relay_cleared(env, room), "the relay's counts start again")
        # A retry period far longer than the scenario: the service's appearance is what counts.
        app = env.start(name="late", env={"VELMOR_TEST_KEYCHAIN_RETRY_MS": "600000"})
        check(wait_ready(app) and hook("KeySource")[0] == "run", "without a Secret Service the run key serves")
        notice = waiting_for_key("without a keychain")
        check(notice.startswith("No keychain was found"), "the notice says no keychain was found: %r" % notice)
        ring = SecretStandIn("--item", json.dumps(KEY_ATTRS), key)
        check(ring.ready, "a Secret Service appears")
        st = shared(env, room)
        check(st and hook("KeySource")[0] == "keychain", "its key is taken and the saved room is shared: %r"
              % (state() or {}).get("error"))
        check(st and st.get("notices") == [], "no notice is left")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "the program ends on request (status %s)" % code)
    finally:
        env.close()
        if ring:
            ring.close()


def scenario_latestore():
    """First start with an empty keyring whose store answers after the program has given up on
    it, and a quit before the store is done: the key that ends up stored is the one the run sealed
    with, so the next run opens the first run's room and password."""
    ring = SecretStandIn()
    env = Env("latestore")
    try:
        check(ring.ready, "the keyring stand-in owns its name, with no entry")
        ring.cmd({"cmd": "slow", "method": "CreateItem", "ms": 30000})
        mark = ring.mark()
        app = env.start(name="first")
        check(ring.wait_event(lambda e: e.get("creating"), 30, mark), "the program asks the keychain to store a key")
        check(wait_ready(app) and hook("KeySource")[0] == "run", "the store is given up on: the run key serves")
        check(wait_document(), "the window shows the page")
        room = wait_for(lambda: ((state() or {}).get("room") or {}).get("roomId"), 30)
        check(room, "the first run makes its room (%s)" % room)
        check(call("window.quintavel.setPassword('band')").get("ok", 1) is None, "and a password is set")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0 and not ring.wait_event(lambda e: "created" in e, 0, mark),
              "the first run ends (status %s) before the keychain has stored anything" % code)
        check(ring.wait_event(lambda e: "created" in e, 60, mark), "the keychain stores the key after all")
        secrets = ring.secrets()
        check(secrets and len(set(secrets)) == 1 and len(secrets[0]) == 44, "one key is stored: %r" % secrets)

        app = env.start(name="second")
        check(wait_ready(app) and hook("KeySource")[0] == "keychain", "the next run takes the stored key")
        st = wait_for(lambda: (lambda s: s and s.get("room") and s)(state()), 30)
        check(st and st["room"]["roomId"] == room and st["room"]["password"] == "band" and st.get("error") is None,
              "and opens the first run's room and password: %r" % ((st or {}).get("room"),))
    finally:
        env.close()
        ring.close()


def scenario_slowsettings():
    """host.json on a slow disk at login (each read of it held for 15 s): neither a second launch
    nor a signal waits for the read."""
    shim = os.environ.get("VELMOR_SLOW_READ")
    if not shim or not os.path.exists(shim):
        check(False, "the read-slowing library is built (%r)" % shim)
        return
    env = Env("slowsettings")
    log = os.path.join(env.log, "reads")
    slow = {"LD_PRELOAD": shim, "VELMOR_SLOW_READ_MS": "15000", "VELMOR_SLOW_READ_LOG": log,
            "ASAN_OPTIONS": env.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
    reads = lambda: open(log).read().split() if os.path.exists(log) else []  # noqa: E731
    try:
        first = env.start(name="first", env=slow)
        check(wait_for(lambda: reads() == ["reading"], 30), "the program reads host.json, slowly")
        code, spent, said = second_launch(env, 10)
        check(code == 0 and reads() == ["reading"],
              "a second launch during the read ends with status 0 at once (%.2f s, status %s): %r" % (spent, code, said))
        check(first.poll() is None, "the first copy goes on reading")
        spent, code = quit_time(first, lambda: first.send_signal(signal.SIGTERM))
        check(spent is not None and spent < 3.0 and code == 0 and reads() == ["reading"],
              "SIGTERM during the read ends the program at once (%.2f s, status %s)" % (spent or -1, code))
    finally:
        env.close()


LOGIN = "/org/freedesktop/secrets/collection/login"


class KeyringDaemon:
    """The real gnome-keyring-daemon (secrets only) of an Env, in the foreground, with a login
    keyring whose password is "pw"."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(env.log, "keyring-daemon.err"), "w"), env=env.env)
        self.proc.stdin.write(b"pw")
        self.proc.stdin.close()
        self.ready = bool(wait_for(lambda: self.collection("Locked") is not None, HELPER_WAIT))

    def call(self, path, iface, method, params, reply=None, timeout=5000):
        return bus().call_sync("org.freedesktop.secrets", path, iface, method, params,
                               GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, timeout,
                               None).unpack()

    def collection(self, prop):
        """A property of the login keyring; None when the daemon does not answer."""
        try:
            return self.call(LOGIN, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.freedesktop.Secret.Collection", prop)))[0]
        except GLib.Error:
            return None

    def lock(self):
        self.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                  GLib.Variant("(ao)", ([LOGIN],)))
        return self.collection("Locked") is True

    def unlock(self):
        """Unlocks the login keyring with its password, as the daemon's own tools do, with no prompt."""
        session = self.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))))[1]
        self.call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                  "UnlockWithMasterPassword",
                  GLib.Variant("(o(oayays))", (LOGIN, (session, b"", b"pw", "text/plain"))))
        return self.collection("Locked") is False

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def stored_by_a_first_run(env, daemon):
    """The key and the room of a first run with the daemon's login keyring unlocked."""
    check(daemon.ready, "the keyring daemon answers, its login keyring unlocked")
    source, room = run_once(env, "stored")
    key = keychain_entry(env)
    check(source == "keychain" and key and len(key) == 44 and room,
          "a first run stores its key (%r) and makes its room (%s)" % (source, room))
    return key, room


def scenario_keyringprompt():
    """The real keyring daemon, its login keyring locked, and an unlock prompt that nobody
    answers: the program ends, on SIGTERM or once its wait is over, and the daemon goes on, with
    the stored key as it was. The daemon keeps its prompt on the screen for whoever is there;
    answered then, it does no harm."""
    env = Env("keyringprompt")
    daemon = KeyringDaemon(env)
    prompter = None
    try:
        key, _ = stored_by_a_first_run(env, daemon)
        prompter = SecretStandIn(script="prompter.py")
        check(prompter.ready, "the prompter stand-in owns its name")
        for name, how in [("signalled", "SIGTERM"), ("waited", "its wait")]:
            check(daemon.lock(), "the login keyring is locked")
            mark = prompter.mark()
            extra = {"VELMOR_TEST_KEYCHAIN_WAIT_MS": "3000"} if how == "its wait" else None
            app = env.start(name=name, env=extra)
            check(prompter.wait_event(lambda e: "prompt" in e, 30, mark), "the daemon shows an unlock prompt")
            if how == "SIGTERM":
                spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
                check(spent is not None and spent < 3.0 and code == 0,
                      "SIGTERM with the prompt open ends the program (%.2f s, status %s)" % (spent or -1, code))
            else:
                check(wait_ready(app) and hook("KeySource")[0] == "run", "after its wait the program runs on a run key")
            check(daemon.proc.poll() is None and daemon.collection("Locked") is True,
                  "after %s the daemon still runs and answers, its keyring locked (%s)" % (how, daemon.proc.poll()))
            answered = prompter.cmd({"cmd": "cancel"})
            check(answered and answered.get("cancelled") == 1 and
                  prompter.wait_event(lambda e: "stopped" in e, 10, mark) and daemon.collection("Locked") is True,
                  "the prompt left on the screen, cancelled there, ends and the daemon goes on: %r" % answered)
            if how != "SIGTERM":
                said = [l for l in open(os.path.join(env.log, name + ".out")).read().splitlines() if "keychain" in l]
                check(said[1:] == ["Nobody answered the keychain's unlock prompt within 3 s: the settings are sealed "
                                   "under a key for this run only."], "standard error says what happened: %r" % said)
                spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
                check(code == 0, "the program ends on request (status %s)" % code)
            out = open(os.path.join(env.log, name + ".out")).read()
            check("CRITICAL" not in out, "without a critical warning: %r" %
                  [l for l in out.splitlines() if "CRITICAL" in l])
            check(daemon.proc.poll() is None and daemon.unlock() and keychain_entry(env) == key,
                  "unlocked with its password, the keyring has the same key")
            if daemon.proc.poll() is not None:
                break
    finally:
        env.close()
        if prompter:
            prompter.close()
        daemon.close()


def scenario_keyringlate():
    """The real keyring daemon, its login keyring locked at the start and unlocked later, once the
    program's wait is over: the program takes the stored key then and shares the saved room."""
    env = Env("keyringlate")
    daemon = KeyringDaemon(env)
    prompter = None
    try:
        key, room = stored_by_a_first_run(env, daemon)
        prompter = SecretStandIn(script="prompter.py")
        check(prompter.ready, "the prompter stand-in owns its name")
        check(daemon.lock(), "the login keyring is locked")
        check(relay_cleared(env, room), "the relay's counts start again")
        mark = prompter.mark()
        app = env.start(name="late", env={"VELMOR_TEST_KEYCHAIN_WAIT_MS": "3000",
                                          "VELMOR_TEST_KEYCHAIN_RETRY_MS": "1000"})
        check(prompter.wait_event(lambda e: "prompt" in e, 30, mark), "the daemon shows an unlock prompt")
        check(wait_ready(app) and hook("KeySource")[0] == "run", "after its wait the program runs on a run key")
        waiting_for_key("on the run key")
        check(daemon.unlock(), "the keyring is unlocked with its password later")
        st = shared(env, room)
        check(st and hook("KeySource")[0] == "keychain" and st.get("notices") == [],
              "the stored key is taken and the saved room is shared, without a restart: %r" % (state() or {}).get("error"))
        check(keychain_entry(env) == key and daemon.proc.poll() is None, "the daemon runs on with the same key")
        prompter.cmd({"cmd": "cancel"})
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "the program ends on request (status %s)" % code)
    finally:
        env.close()
        if prompter:
            prompter.close()
        daemon.close()


def scenario_silentkeychain():
    """A Secret Service that never answers: the set-up goes on with a run key once its wait is
    over, and a signal while it waits ends the program at once."""
    silent = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "silent_secrets.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    env = Env("silentkeychain")
    calls = []
    try:
        check(json.loads(silent.stdout.readline()).get("ready") is True, "the silent Secret Service owns its name")
        threading.Thread(target=lambda: [calls.append(line) for line in silent.stdout], daemon=True).start()
        bound = 3.0
        started = time.monotonic()
        app = env.start(name="bounded", env={"VELMOR_TEST_KEYCHAIN_WAIT_MS": str(int(bound * 1000))})
        up = wait_ready(app)
        spent = time.monotonic() - started
        check(up and spent < bound + 20, "with a %.0f s wait the program comes up (after %.1f s)" % (bound, spent))
        check(up and hook("KeySource")[0] == "run", "on the run key")
        log = os.path.join(env.log, "bounded.out")
        said = [l for l in open(log).read().splitlines() if "keychain" in l]
        check(said == ["Waiting for the keychain to give the settings key (it may be asking for its password).",
                       "The keychain did not answer within 3 s: the settings are sealed under a key for this "
                       "run only."], "with standard error saying what it waits for, then why: %r" % said)
        check(up and wait_document() and isinstance(state(), dict), "and the host answers")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "it ends on request (status %s)" % code)

        # With the program's own wait: a signal during it ends the program at once.
        earlier = len(calls)
        app = env.start(name="waiting")
        called = wait_for(lambda: len(calls) > earlier, 30)
        check(called, "the program asks the Secret Service for its key")
        time.sleep(0.5)
        check(app.poll() is None and hook_absent(), "and waits for the answer, not yet set up")
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(spent is not None and spent < 3.0 and code == 0,
              "SIGTERM while it waits ends it at once (%.2f s, status %s)" % (spent or -1, code))

        # Left to wait: standard error says so within a few seconds, and a service that does not
        # answer its first call is given up on long before the wait for a typed password ends.
        log = os.path.join(env.log, "window.out")
        started = time.monotonic()
        app = env.start(name="window")
        waiting = wait_for(lambda: "Waiting for the keychain" in open(log).read() and time.monotonic() - started, 15)
        check(waiting, "standard error says the program waits for the keychain (after %.1f s)" % (waiting or -1))
        up = wait_for(lambda: app.poll() is None and hook("Window") == (True, True), 60)
        spent = time.monotonic() - started
        check(up and hook("KeySource")[0] == "run", "the window comes, on a run key, %.1f s after the start" % spent)
        said = [l for l in open(log).read().splitlines() if "keychain" in l]
        check(said[1:] == ["The keychain did not answer within 10 s: the settings are sealed under a key for this "
                           "run only."], "and standard error says why: %r" % said)
    finally:
        env.close()
        silent.stdin.close()
        silent.wait(5)


def scenario_nosessionkeychain():
    """A Secret Service that answers for its properties but never opens a session: the whole
    lookup, not only its first call, is given up on at the keychain's bound, and said so."""
    service = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "silent_secrets.py"), "--properties"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    env = Env("nosessionkeychain")
    calls = []
    try:
        check(json.loads(service.stdout.readline()).get("ready") is True, "the Secret Service owns its name")
        threading.Thread(target=lambda: [calls.append(json.loads(line)) for line in service.stdout], daemon=True).start()
        log = os.path.join(env.log, "window.out")
        started = time.monotonic()
        app = env.start(name="window")
        up = wait_for(lambda: app.poll() is None and hook("Window") == (True, True), 60)
        spent = time.monotonic() - started
        check(up and hook("KeySource")[0] == "run", "the window comes, on a run key, %.1f s after the start" % spent)
        check({"called": "OpenSession"} in calls, "after the program asked for a session: %r" % calls)
        said = [l for l in open(log).read().splitlines() if "keychain" in l]
        check(said[1:] == ["The keychain did not answer within 10 s: the settings are sealed under a key for this "
                           "run only."], "standard error says the keychain did not answer: %r" % said)
    finally:
        env.close()
        service.stdin.close()
        service.wait(5)


def hook_absent():
    try:
        hook("Window", timeout=2000)
        return False
    except GLib.Error:
        return True


# ---------------------------------------------------------------------------------------------
# The header strip moves the window like a title bar (real presses through xdotool)


def xdo(*args):
    return subprocess.run(["xdotool", *[str(a) for a in args]], capture_output=True, text=True, timeout=20).stdout


def window_geometry(wid):
    g = dict(l.split("=", 1) for l in xdo("getwindowgeometry", "--shell", wid).split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


# A point of the header strip that the page treats as the strip itself (no control under it, and
# clear of the window buttons laid over the top-left corner), in the page's coordinates.
HEADER_POINT = """const CONTROLS = 'button, a, input, select, textarea, [role="button"], .no-drag';
  for (const el of document.querySelectorAll('.drag')) {
    const r = el.getBoundingClientRect();
    for (let x = r.right - 20; x > r.left + 120; x -= 10) {
      const y = r.top + r.height / 2, t = document.elementFromPoint(x, y);
      if (t && t.closest('.drag') && !t.closest(CONTROLS)) return [Math.round(x), Math.round(y)];
    }
  }
  return null;"""


def header_checks(env, label):
    app = env.start(name="header-" + label)
    try:
        if not check(wait_ready(app) and wait_document(), "%s: the program shows its page" % label):
            return
        point = wait_for(lambda: page(HEADER_POINT), 15)
        wid = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^velmor host$").split()[0], 10)
        if not check(point and wid, "%s: the header strip and the window are found" % label):
            return
        page("window.__clicks = []; window.addEventListener('mousedown', (e) => window.__clicks.push(e.detail));"
             " return true")

        def at(dx=0, dy=0):
            x, y, _, _ = window_geometry(wid)
            return x + point[0] + dx, y + point[1] + dy

        def settle():
            time.sleep(0.6)
            return window_geometry(wid)[:2]

        # One plain click: nothing follows the pointer afterwards.
        before = settle()
        x, y = at()
        xdo("mousemove", x, y, "click", "1")
        time.sleep(0.4)
        xdo("mousemove", x + 150, y + 90)
        time.sleep(0.2)
        xdo("mousemove", x + 40, y + 200)
        check(settle() == before, "%s: after a click on the header the window stays put when the pointer moves "
              "(at %s, was %s)" % (label, window_geometry(wid)[:2], before))

        # Pressed, moved and released: the window moves with the pointer, and only while held.
        before = settle()
        x, y = at()
        xdo("mousemove", x, y, "mousedown", "1")
        time.sleep(0.4)
        for step in range(1, 11):
            xdo("mousemove", x + 12 * step, y + 7 * step)
            time.sleep(0.03)
        time.sleep(0.3)
        xdo("mouseup", "1")
        moved = settle()
        # A window manager takes the move over from where the pointer is once the drag threshold
        # is passed, so the window may trail by that much.
        dx, dy = moved[0] - before[0], moved[1] - before[1]
        check(80 <= dx <= 132 and 40 <= dy <= 82,
              "%s: dragging the header by (120, 70) moves the window with it: %s -> %s" % (label, before, moved))
        xdo("mousemove", x + 300, y + 150)
        time.sleep(0.2)
        xdo("mousemove", x - 100, y + 250)
        check(settle() == moved, "%s: after the release the window stays where it was left (%s)"
              % (label, window_geometry(wid)[:2]))

        # A double click reaches the page as one; with a window manager it maximizes, once.
        page("window.__clicks = []; return true")
        size = window_geometry(wid)[2:]
        x, y = at()
        xdo("mousemove", x, y, "click", "--repeat", "2", "--delay", "80", "1")
        clicked = time.monotonic()
        clicks = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(page("return window.__clicks")), 5)
        check(clicks == [1, 2], "%s: the page sees the double click as presses 1 and 2: %s" % (label, clicks))
        if label == "with a window manager":
            grown = wait_for(lambda: window_geometry(wid)[2] > size[0] + 100, HELPER_WAIT)
            check(grown, "%s: the double click maximizes the window (%s -> %s)"
                  % (label, size, window_geometry(wid)[2:]))
            # Presses within the double-click time (GTK's 400 ms) of the last ones would count on as
            # a third and a fourth.
            time.sleep(max(0.0, clicked + 1.0 - time.monotonic()))
            x, y = at()
            xdo("mousemove", x, y, "click", "--repeat", "2", "--delay", "80", "1")
            back = wait_for(lambda: window_geometry(wid)[2:] == size, HELPER_WAIT)
            check(back, "%s: and the next double click restores it (%s)" % (label, window_geometry(wid)[2:]))
    finally:
        app.send_signal(signal.SIGTERM)
        app.wait(10)


def scenario_header():
    if not shutil.which("xdotool"):
        check(False, "xdotool is installed (scripts/bootstrap installs it)")
        return
    env = Env("header")
    wm = None
    try:
        header_checks(env, "without a window manager")
        if not shutil.which("openbox"):
            check(False, "openbox is installed (scripts/bootstrap installs it)")
            return
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env.env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(env.log, "openbox.err"), "w"))
        running = wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout, HELPER_WAIT)
        if not check(running, "the window manager runs"):
            return
        header_checks(env, "with a window manager")
    finally:
        env.close()
        if wm:
            wm.terminate()
            wm.wait(5)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass


def scenario_navigation():
    env = Env("navigation")
    site = os.path.join(env.root, "site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>elsewhere</title><p>a local page</p>")
    handler = lambda *a, **k: QuietHandler(*a, directory=site, **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        app = env.start()
        check(wait_ready(app) and wait_document(), "the program shows its page")

        # Outside links go to the browser; the window stays.
        page("location.href = 'https://example.invalid/some/page?x=1'; return true")
        opened = os.path.join(env.log, "xdg-open.args")
        check(wait_for(lambda: os.path.exists(opened), 5), "an https link is handed to xdg-open")
        if os.path.exists(opened):
            check(open(opened).read().strip() == "https://example.invalid/some/page?x=1",
                  "with the whole address as its one argument")
        time.sleep(0.5)
        check(hook("Document")[0] == "velmor://localhost/", "and the window stays on its page")
        os.remove(opened) if os.path.exists(opened) else None
        page("location.href = 'file:///etc/passwd'; return true")
        # An https link after it is handed over once the file address has been decided on.
        page("location.href = 'https://example.invalid/after'; return true")
        handed = wait_for(lambda: "https://example.invalid/after" in open(opened).read(), 10)
        check(handed and "file:" not in open(opened).read() and hook("Document")[0] == "velmor://localhost/",
              "a file address is refused and nothing is opened")
        os.remove(opened) if os.path.exists(opened) else None

        # A document from localhost loads, but its calls never reach the host.
        hook("Navigate", GLib.Variant("(s)", ("http://localhost:%d/" % port,)))
        check(wait_for(lambda: hook("Document")[0].startswith("http://localhost:%d" % port), 10),
              "a localhost address loads in the window")
        wait_for(lambda: page("return document.title") == "elsewhere", 10)
        check(page("return typeof window.__velmorShell") == "undefined",
              "a localhost document has no page API object at all")
        r = call("window.quintavel.getState()")
        check("err" in r, "its bridge's get_state fails: " + json.dumps(r))
        r = call("window.quintavel.connectTestDesk()")
        check("err" in r, "and so does its action")
        # Even a call made by hand, without the page API, is refused.
        r = call("window.webkit.messageHandlers.velmor.postMessage(JSON.stringify({t: '', cmd: 'get_state'}))"
                 ".then(t => JSON.parse(t))")
        check("refused" in (r.get("ok") or {}).get("err", ""), "and a call posted by hand is refused: " + json.dumps(r))
        # Back on the embedded page, the page API is there again.
        hook("Navigate", GLib.Variant("(s)", ("velmor://localhost/",)))
        check(wait_document() and page("return typeof window.__velmorShell") == "object" and
              isinstance(state(), dict), "back on its own page the window has the page API again")
    finally:
        env.close()
        server.shutdown()


# ---------------------------------------------------------------------------------------------
# A flood of watch messages: publishing never holds the host


def descendants(pid):
    """Every process below `pid`, as {pid: command name}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            parents[int(entry)] = (ppid, name)
    found, frontier = {}, {pid}
    while frontier:
        frontier = {p for p, (pp, _) in parents.items() if pp in frontier and p not in found}
        for p in frontier:
            found[p] = parents[p][1]
    return found


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def web_process(pid):
    procs = [p for p, name in descendants(pid).items() if name.startswith("WebKitWebProc")]
    return max(procs, key=lambda p: rss_mb(p) or 0) if procs else None


class FakeDesk:
    """fake_desk.py on a loopback address of its own; the writes it received, with their times."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_desk.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.host = json.loads(self.proc.stdout.readline())["host"]
        self.writes = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.writes.append(json.loads(line))
                self.cv.notify_all()

    def wait_write(self, address, index, timeout):
        """The `index`-th write to `address` (from 0), or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                ws = [w for w in self.writes if w["address"] == address]
                if len(ws) > index:
                    return ws[index]
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


class Sampler:
    """The resident size of a process, every 50 ms, in a thread of its own."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_mb(self.pid) or 0.0)
            time.sleep(0.05)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def idle_rss(pid, seconds=2.0):
    """The resident size once it has settled: the least of the last samples."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(rss_mb(pid) or 0.0)
        time.sleep(0.1)
    return min(samples[len(samples) // 2:])


def scenario_flood():
    """A relay floods the host with watch messages whose client count changes with each one.

    The sizes and bounds come from the environment: VELMOR_FLOOD_COUNT messages over
    VELMOR_FLOOD_MS, and the bounds VELMOR_FLOOD_STATE_MS (getState round trip from the page),
    VELMOR_FLOOD_CHANGE_MS (a musician's change from the relay to the desk) and VELMOR_FLOOD_MB
    (growth of the program's and the web process's resident size over their idle size). The test
    defaults are a smaller flood and generous bounds: here a change must not be starved by the
    flood (it arrives, in order, within seconds even on a loaded 2-core machine); how fast it
    arrives is the benchmark's to measure, which runs 400,000 in 10 s against 100 ms, 10 ms and
    50 MB (tests/app/flood_bench.sh)."""
    count = int(os.environ.get("VELMOR_FLOOD_COUNT", "4000"))
    flood_ms = int(os.environ.get("VELMOR_FLOOD_MS", "4000"))
    state_ms = float(os.environ.get("VELMOR_FLOOD_STATE_MS", "1500"))
    change_ms = float(os.environ.get("VELMOR_FLOOD_CHANGE_MS", "5000"))
    grow_mb = float(os.environ.get("VELMOR_FLOOD_MB", "150"))
    if not relay_standin_here():
        check(False, "the relay stand-in is there (node and tools/relay-standin)")
        return
    desk = None
    env = Env("flood")
    # A small quarantine: freed memory is not held back by AddressSanitizer, so sizes compare.
    env.env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
    try:
        desk = FakeDesk(env)
        app = env.start()
        check(wait_ready(app) and wait_document(), "the program shows its page")
        check(call("window.quintavel.connectDesk(%s)" % json.dumps(desk.host)) == {"ok": None},
              "it connects to the desk at " + desk.host)
        ready = wait_for(lambda: (lambda s: s["host"]["desk"]["status"] == "online" and s["host"]["inventory"] and
                                  s["host"]["relay"]["status"] == "online" and s["room"])(state()), 30, 0.2)
        check(ready, "the desk is read and the room is shared")
        room = (state() or {}).get("room", {}).get("roomId")
        env.relay_cmd({"cmd": "wait", "counter": "connections", "room": room, "timeoutMs": 15000})
        fader = "/bus/01/mix/fader"
        probes = [0]

        def probe():
            """One musician's change of bus 1's master; its time from the relay to the desk in ms."""
            k = probes[0]
            probes[0] += 1
            value = 100 + 7 * k
            sent = env.relay_cmd({"cmd": "send", "room": room, "hex": "0101ff00%04x" % value})
            w = desk.wait_write(fader, k, 30)
            return (w["ns"] - int(sent["sentNs"])) / 1e6 if w else None

        first = wait_for(lambda: probe() is not None, 10, 0.5)
        check(first, "a musician's change reaches the desk")
        page("window.__states = 0; window.quintavel.onState((s) => { window.__states++; window.__last = s; });"
             " return true")
        web = wait_for(lambda: web_process(app.pid), HELPER_WAIT)
        check(web is not None, "the web process is found below the program")
        idle = {"program": idle_rss(app.pid), "web process": idle_rss(web) if web else 0.0}
        samplers = {"program": Sampler(app.pid), "web process": Sampler(web) if web else None}

        # getState from the page every 25 ms until the flood is over and two seconds more.
        page("""window.__probe = { lat: [], done: false };
                (async () => {
                  const end = performance.now() + %d;
                  while (performance.now() < end) {
                    const t0 = performance.now();
                    await window.quintavel.getState();
                    window.__probe.lat.push(performance.now() - t0);
                    await new Promise((r) => setTimeout(r, 25));
                  }
                  window.__probe.done = true;
                })();
                return true;""" % (flood_ms + 2000))
        started = time.monotonic()
        flood = env.relay_cmd({"cmd": "flood", "room": room, "count": count, "durationMs": flood_ms, "buses": [1]})
        check(flood.get("ok") is True, "the relay floods the host: %d watch messages in %d ms" % (count, flood_ms))
        changes = []
        while time.monotonic() - started < flood_ms / 1000.0:
            changes.append(probe())
            time.sleep(0.2)
        r = env.relay_cmd({"cmd": "wait", "counter": "floodSent", "room": room, "atLeast": count,
                           "timeoutMs": flood_ms + 30000})
        sent_in = time.monotonic() - started
        check(r.get("ok") is True, "every watch message left the relay (%.1f s)" % sent_in)
        want = flood.get("expectedClients")
        caught_up = wait_for(lambda: (state() or {})["host"]["relay"]["clients"] == want, 60, 0.05)
        check(caught_up, "the host takes in the whole flood: the state has the last count, %s" % want)
        done = wait_for(lambda: page("return window.__probe.done"), 60, 0.2)
        lat = page("return window.__probe.lat") if done else []
        peaks = {k: (s.done() if s else 0.0) for k, s in samplers.items()}
        lat_sorted = sorted(lat)
        worst = lat_sorted[-1] if lat else None
        print("  getState from the page during the flood: %d calls, p50 %.1f ms, max %.1f ms"
              % (len(lat), lat_sorted[len(lat) // 2] if lat else -1, worst or -1))
        print("  in order (ms):", " ".join("%.0f" % x for x in lat))
        check(len(lat) >= flood_ms / 1000.0 * 4 and worst is not None and worst < state_ms,
              "the host answers getState within %.0f ms throughout (%d calls, worst %.1f ms)"
              % (state_ms, len(lat), worst or -1))
        got = [c for c in changes if c is not None]
        print("  musicians' changes during the flood (ms):", ", ".join("%.2f" % c for c in changes if c is not None))
        check(len(got) == len(changes) and len(got) >= 3 and max(got) < change_ms,
              "a musician's change reaches the desk within %.0f ms during the flood (%d changes, worst %.2f ms)"
              % (change_ms, len(got), max(got) if got else -1))
        # Each probe sets a higher level than the one before: the desk got them in the order sent.
        with desk.cv:
            levels = [w["args"][0] for w in desk.writes if w["address"] == fader]
        check(len(levels) > len(got) and all(a < b for a, b in zip(levels, levels[1:])),
              "the musicians' changes reach the desk in the order they were made (%d writes)" % len(levels))
        for name in ("program", "web process"):
            print("  %s: idle %.0f MB, peak %.0f MB" % (name, idle[name], peaks[name]))
            check(peaks[name] - idle[name] < grow_mb, "the %s stays within %.0f MB of its idle size (+%.0f MB)"
                  % (name, grow_mb, peaks[name] - idle[name]))
        # The page and the status item end on the latest state.
        line = "Sharing with %d musician%s" % (want, "" if want == 1 else "s")
        shown = wait_for(lambda: page("return window.__last.host.relay.clients") == want, 10, 0.1)
        check(shown, "the page shows the last state (%s states reached it)" % page("return window.__states"))
        tray = wait_for(lambda: line in json.loads(hook("Tray")[0]).get("title", ""), 10, 0.1)
        check(tray, "the status item shows the last count: " + line)
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(spent is not None and spent < 3.0 and code == 0,
              "the program still ends on request (%.2f s, status %s)" % (spent or -1, code))
    finally:
        env.close()
        if desk:
            desk.close()


def relay_standin_here():
    return os.path.exists(os.path.join(SOURCE, "tools", "relay-standin", "standin.js")) and shutil.which("node")


# ---------------------------------------------------------------------------------------------
# Self-update: an installed copy, a newer build of it, and an update feed over HTTPS


OLD_VERSION, NEW_VERSION = "0.1.7", "0.1.8"


def run_tool(*args, cwd=None):
    r = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout


def copy_program(dest):
    """The test program without its debugging sections (a smaller archive to move), or a plain copy."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if shutil.which("strip"):
        run_tool("strip", "--strip-debug", "-o", dest, PROGRAM)
    else:
        shutil.copyfile(PROGRAM, dest)
    os.chmod(dest, 0o755)


def newer_build(program, dest):
    """`program` with its version constant changed byte for byte; the number of changes made."""
    data = open(program, "rb").read()
    old, new = OLD_VERSION.encode(), NEW_VERSION.encode()
    whole = data.count(b"\0" + old + b"\0")
    # The version must occur only as whole NUL-terminated strings, and at least once.
    if whole == 0 or data.count(old) != whole:
        raise RuntimeError("the version %s occurs %d times, %d of them as a whole string"
                           % (OLD_VERSION, data.count(old), whole))
    patched = data.replace(b"\0" + old + b"\0", b"\0" + new + b"\0")
    with open(dest, "wb") as f:
        f.write(patched)
    os.chmod(dest, 0o755)
    return whole


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_tls(folder):
    """A test root authority and a server certificate for "localhost" signed by it."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "server.key",
                                                                     "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_tool("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=velmor test root", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run_tool("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run_tool("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Feed:
    """Manifests and archives over HTTPS on 127.0.0.1. `gate` holds back /manifest.json until
    the test has its listeners in place."""

    def __init__(self, cert, key):
        self.files = {}
        self.requests = []
        self.gate = threading.Event()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):  # noqa: N802 - the name http.server calls
                feed.requests.append(self.path)
                if self.path == "/manifest.json":
                    feed.gate.wait(30)
                path = feed.files.get(self.path)
                if path is None:
                    self.send_error(404)
                    return
                size = os.path.getsize(path)
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        self.wfile.write(block)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return "https://localhost:%d/%s" % (self.port, name)

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


def manifest(url, signature):
    return {"version": NEW_VERSION, "notes": "A newer build for the test.",
            "platforms": {"linux-" + os.uname().machine: {"url": url, "signature": signature}}}


def folder_listing(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        for n in sorted(dirs + files):
            out.append(os.path.relpath(os.path.join(root, n), folder))
    return sorted(out)


class Release:
    """An installed copy of the program in a temporary prefix, a newer build of it packed and
    signed, and a feed on 127.0.0.1 that serves it ("manifest.json") and a release whose signature
    fits another file ("bad.json")."""

    def __init__(self, env):
        self.prefix = os.path.join(env.root, "prefix")
        self.lib = os.path.join(self.prefix, "lib")
        self.install = os.path.join(self.lib, "velmor-host")
        self.program = os.path.join(self.install, "bin", "velmor-host")
        self.feed_dir = os.path.join(env.root, "feed")
        self.feed = None
        os.makedirs(self.feed_dir)
        feed_dir = self.feed_dir
        # The installed copy and the newer build, packed and signed.
        copy_program(self.program)
        with open(os.path.join(self.install, ".velmor-installation"), "w") as f:
            f.write("velmor host installation\n")
        self.build = os.path.join(feed_dir, "build", "bin", "velmor-host")
        os.makedirs(os.path.dirname(self.build))
        self.changed = newer_build(self.program, self.build)
        self.archive = os.path.join(feed_dir, "velmor-host-%s.tar.gz" % NEW_VERSION)
        with tarfile.open(self.archive, "w:gz", compresslevel=1) as t:
            t.add(os.path.join(feed_dir, "build", "bin"), arcname="bin")
        pub, sec = os.path.join(feed_dir, "key.pub"), os.path.join(feed_dir, "key.sec")
        run_tool("minisign", "-G", "-W", "-p", pub, "-s", sec)
        run_tool("minisign", "-S", "-s", sec, "-m", self.archive)
        other = os.path.join(feed_dir, "other.tar.gz")
        with open(other, "wb") as f:
            f.write(b"another file")
        run_tool("minisign", "-S", "-s", sec, "-m", other)
        pubkey = base64.b64encode(open(pub, "rb").read()).decode()
        ca, cert, key = make_tls(feed_dir)

        self.feed = Feed(cert, key)
        self.feed.files["/" + os.path.basename(self.archive)] = self.archive
        for name, sig in (("manifest.json", self.archive + ".minisig"), ("bad.json", other + ".minisig")):
            path = os.path.join(feed_dir, name)
            with open(path, "w") as f:
                json.dump(manifest(self.feed.url(os.path.basename(self.archive)), open(sig).read()), f)
            self.feed.files["/" + name] = path
        self.settings = {"VELMOR_TEST_UPDATE_PUBKEY": pubkey, "VELMOR_TEST_UPDATE_ROOTS": ca,
                         "VELMOR_TEST_UPDATE_FIRST_MS": "500"}

    def close(self):
        if self.feed:
            self.feed.close()
        # The copies and archives are large; the logs stay.
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.feed_dir, ignore_errors=True)


def scenario_update():
    for tool in ("minisign", "openssl"):
        if not shutil.which(tool):
            check(False, tool + " is installed (scripts/bootstrap installs it)")
            return
    # With a status item host on the bus, as a desktop has one.
    watcher, _ = start_watcher()
    env = Env("update")
    release = None
    try:
        release = Release(env)
        feed, program, build, archive, lib = release.feed, release.program, release.build, release.archive, release.lib
        settings = release.settings
        check(release.changed >= 1, "the newer build has its version changed in %d place(s)" % release.changed)
        before = (folder_listing(lib), digest(program))

        # A signature that does not fit the archive: nothing is offered and nothing changes.
        bad = env.start(name="bad-signature", program=program,
                        env=dict(settings, VELMOR_TEST_UPDATE_ENDPOINT=feed.url("bad.json")))
        check(wait_ready(bad), "the installed copy starts")
        log = os.path.join(env.log, "bad-signature.out")
        failed = wait_for(lambda: "update check failed: " in open(log).read(), 30)
        check(failed, "a bad signature gives \"update check failed\" on standard error")
        none = wait_for(lambda: (state() or {}).get("update") == {"status": "none"}, 10)
        check(none and (state() or {}).get("version") == OLD_VERSION, "and the state shows no update")
        check((folder_listing(lib), digest(program)) == before, "and the installation is as it was")
        spent, code = quit_time(bad, lambda: bad.send_signal(signal.SIGTERM))
        check(code == 0, "the copy ends on request (status %s)" % code)

        # The good release: downloading with rising percentages, then ready.
        earlier = len(feed.requests)
        app = env.start(name="update", program=program,
                        env=dict(settings, VELMOR_TEST_UPDATE_ENDPOINT=feed.url("manifest.json")))
        check(wait_ready(app) and wait_document(), "the installed copy starts again and shows its page")
        page("window.__updates = []; window.quintavel.onState((s) => window.__updates.push(s.update)); return true")
        feed.gate.set()
        ready = {"status": "ready", "version": NEW_VERSION}
        check(wait_for(lambda: (state() or {}).get("update") == ready, 90, 0.3),
              "getState() shows the update %s ready" % NEW_VERSION)
        seen = page("return window.__updates")
        downloading = [u for u in seen if u.get("status") == "downloading"]
        percents = [u.get("percent") for u in downloading]
        first_ready = next((i for i, u in enumerate(seen) if u.get("status") == "ready"), len(seen))
        check(downloading and seen.index(downloading[0]) < first_ready and percents[0] == 0 and
              percents == sorted(percents) and all(u.get("version") == NEW_VERSION for u in downloading),
              "it posted downloading %s from 0 before ready: %s" % (NEW_VERSION, percents[:3] + ["..."] + percents[-2:]))
        check(digest(program) == digest(build), "the installation folder holds the new program")
        check(folder_listing(lib) == before[0], "with no staging folder or download left beside it: %s"
              % folder_listing(lib))
        check(app.poll() is None, "the old program goes on until it is asked to restart")

        # Install and restart: the same process runs the new program.
        # The call gets no answer (the program restarts), and the restart may even overtake the
        # answer to this evaluation: a lost answer is no failure, the checks below tell.
        try:
            page("setTimeout(() => window.quintavel.installUpdate(), 100); return true")
        except GLib.Error as e:
            print("  (the evaluation's answer was lost to the restart: %s)" % e.message)
        restarted = wait_for(lambda: (state() or {}).get("version") == NEW_VERSION, 60, 0.3)
        check(restarted, "after install_update the restarted program answers get_state with %s" % NEW_VERSION)
        check(app.poll() is None, "the program was restarted in place (the same process)")
        owner = bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", GLib.Variant("(s)", (APP_ID,)), None, 0, 5000,
                                None).unpack()[0]
        check(owner == app.pid, "and it owns the application's name again (pid %s, started %s)" % (owner, app.pid))
        fetched = feed.requests[earlier:]
        check(fetched.count("/" + os.path.basename(archive)) == 1, "the archive was fetched once: %s" % fetched)
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "the updated program ends on request (status %s)" % code)
    finally:
        env.close()
        if release:
            release.close()
        watcher.stdin.close()
        watcher.wait(5)

def scenario_updatehold():
    """The page keeps calling getState while the runtime thread is held for 15 s and the new
    installation is exchanged near the end of the hold; the calls waiting meanwhile are answered
    in one burst. The program must live on and answer them all."""
    for tool in ("minisign", "openssl"):
        if not shutil.which(tool):
            check(False, tool + " is installed (scripts/bootstrap installs it)")
            return
    env = Env("updatehold")
    release = None
    try:
        release = Release(env)
        app = env.start(name="updatehold", program=release.program,
                        env=dict(release.settings, VELMOR_TEST_UPDATE_ENDPOINT=release.feed.url("manifest.json"),
                                 VELMOR_TEST_UPDATE_HOLD_MS="15000"))
        check(wait_ready(app) and wait_document(), "the installed copy starts and shows its page")
        page("window.__polls = {sent: 0, answered: 0, failed: 0};"
             "window.__poll = setInterval(() => { window.__polls.sent++;"
             " window.quintavel.getState().then(() => window.__polls.answered++,"
             " () => window.__polls.failed++); }, 10); return true")
        release.feed.gate.set()
        log = os.path.join(env.log, "updatehold.out")
        check(wait_for(lambda: "holding the runtime thread" in open(log).read(), 60),
              "the update holds the runtime thread while it is verified")
        ready = {"status": "ready", "version": NEW_VERSION}
        check(wait_for(lambda: (state() or {}).get("update") == ready, 90, 0.3),
              "getState() shows the update %s ready" % NEW_VERSION)
        check(digest(release.program) == digest(release.build), "the installation folder holds the new program")
        # Of the old installation (moved aside, then removed), the running program keeps only its
        # own deleted file mapped, and nothing of either installation open.
        mapped = set()
        with open("/proc/%d/maps" % app.pid) as f:
            for line in f:
                path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
                if path.startswith(release.lib + "/"):
                    mapped.add(path)
        opened = set()
        for fd in os.listdir("/proc/%d/fd" % app.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (app.pid, fd))
            except OSError:
                continue
            if target.startswith(release.lib + "/"):
                opened.add(target)
        check(len(mapped) == 1 and all(m.endswith("/bin/velmor-host (deleted)") for m in mapped) and not opened,
              "nothing else of the old installation is mapped or open: %s %s" % (sorted(mapped), sorted(opened)))
        # The burst of answers and whatever follows the exchange: the program lives through it.
        # (It came 0.15-0.37 s after the exchange; 200 more answers to the page's calls, one every
        # 10 ms, take it well past that.)
        answered = page("return window.__polls")["answered"]
        lived = wait_for(lambda: page("return window.__polls")["answered"] >= answered + 200, 30)
        polls = page("return window.__polls") if app.poll() is None else None
        check(lived and app.poll() is None, "the program lives on after the exchange: %s" % polls)
        polls = page("clearInterval(window.__poll); return window.__polls")
        check(polls["sent"] > 1000 and polls["failed"] == 0, "the page called getState %d times meanwhile, "
              "none refused" % polls["sent"])
        check(wait_for(lambda: (lambda p: p["answered"] == p["sent"])(page("return window.__polls")), 20),
              "and every call was answered: %s" % page("return window.__polls"))
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0, "the program ends on request (status %s)" % code)
    finally:
        env.close()
        if release:
            release.close()


# The room panel, read and pressed as a user would.
ROOM_JS = r"""
const panel = [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent === 'Room');
const button = (text) => [...panel.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const field = (label) => panel.querySelector('input[aria-label="' + label + '"]');
"""


def room_panel():
    """What the room panel shows: title, status, link, Copy link's state, the two fields."""
    return page(ROOM_JS + """
        const copy = button('Copy link') || button('Copied');
        return { title: panel.querySelector('[data-part=title]').textContent,
                 status: panel.querySelector('[data-part=status]').textContent,
                 link: panel.querySelector('[data-part=join-url]').textContent,
                 qr: panel.querySelector('[role=img]').innerHTML.length > 0,
                 copyEnabled: !!copy && !copy.disabled,
                 password: field('Password').value, name: field('Name').value };""")


def press_new_link():
    page(ROOM_JS + "button('New link').click(); return true")
    wait_for(lambda: page(ROOM_JS + "return !!button('Everyone rejoins. Sure?')"), 5)
    page(ROOM_JS + "button('Everyone rejoins. Sure?').click(); return true")


def save_field(label, text):
    page(ROOM_JS + """
        const input = field(%s);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, %s);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => setTimeout(r, 50));
        input.form.requestSubmit();
        return true;""" % (json.dumps(label), json.dumps(text)))


def scenario_rooms():
    env = Env("rooms")
    if not env.relay:
        check(False, "the relay stand-in is here")
        env.close()
        return
    # A room kept from a run against another relay address.
    with open(os.path.join(env.config, APP_ID, "host.json"), "w") as f:
        json.dump({"deskHost": None, "config": {"buses": [1], "strips": []}, "testDesk": False, "configured": True,
                   "room": {"relayUrl": "http://127.0.0.1:9", "roomId": "elsewhere", "secret": "gcm:AAAA",
                            "name": "Elsewhere", "password": None}}, f)
    env.relay_cmd({"cmd": "script", "route": "create", "answer": {"delayMs": 8000}})  # longer than the start
    try:
        app = env.start()
        check(wait_ready(app) and wait_document(), "the program shows its page")
        shown = wait_for(lambda: room_panel(), 15)
        check(shown and shown["title"] == "\u2013\u2013\u2013\u2013 \u2013\u2013\u2013\u2013" and shown["link"] == ""
              and not shown["copyEnabled"],
              "the room of another relay is not shown while the new one is made: %s" % shown)
        save_field("Name", "Here")
        made = wait_for(lambda: (lambda p: p if p["link"] else None)(room_panel()), 20)
        named = wait_for(lambda: ((state() or {}).get("room") or {}).get("name") == "Here", 10)
        # The window shows the name set at once; the relay has it once the change is answered.
        in_room = lambda: [r for r in env.relay_cmd({"cmd": "status"})["rooms"]  # noqa: E731
                           if made and made["link"].endswith("/" + r["roomId"])]
        on_relay = wait_for(lambda: (lambda rs: rs if rs and rs[0]["name"] == "Here" else None)(in_room()), 10) \
            or in_room()
        check(made and made["link"].startswith(env.relay_url + "/r/") and made["copyEnabled"] and named
              and on_relay and on_relay[0]["name"] == "Here",
              "the new room on this relay carries the name set meanwhile: %s %s" % (made, on_relay))
        paths = [q["path"] for q in env.relay_cmd({"cmd": "requests"})["requests"]]
        check(not any("elsewhere" in p for p in paths), "nothing about the other relay's room reached this one: %s"
              % paths)

        save_field("Password", "pw")
        check(wait_for(lambda: room_panel()["password"] == "pw", 10), "the password is set")
        old = room_panel()
        carried = env.relay_cmd({"cmd": "status"})["counters"]["updates"]
        env.relay_cmd({"cmd": "script", "route": "create", "answer": {"delayMs": 3000}})
        press_new_link()
        pending = wait_for(lambda: (lambda p: p if p["link"] == "" else None)(room_panel()), 2)
        check(pending and pending["title"] == "\u2013\u2013\u2013\u2013 \u2013\u2013\u2013\u2013"
              and not pending["copyEnabled"] and not pending["qr"] and pending["status"] == "Connecting",
              "while New link is pending the panel shows no room, no QR code, Copy link off, Connecting: %s"
              % pending)
        press_new_link()  # pressed again before the new room exists
        done = wait_for(lambda: (lambda p: p if p["link"] and p["link"] != old["link"] else None)(room_panel()), 20)
        # The first press's creation is answered last: once it has carried the name and password to
        # its room, the host has its late answer, and a state asked for now comes after it.
        check(wait_for(lambda: env.relay_cmd({"cmd": "status"})["counters"]["updates"] >= carried + 2, 20),
              "both creations have carried the name and password to their rooms")
        kept = ((state() or {}).get("room") or {}).get("roomId")
        final = room_panel()
        check(done and final["name"] == "Here" and final["password"] == "pw" and final["link"] == done["link"]
              and done["link"].endswith("/" + str(kept)),
              "a second New link keeps the name and the password: %s (host: %s)" % (final, kept))
        room_id = final["link"].rsplit("/", 1)[-1]
        on_relay = [r for r in env.relay_cmd({"cmd": "status"})["rooms"] if r["roomId"] == room_id]
        check(on_relay and on_relay[0]["name"] == "Here" and on_relay[0]["password"] == "pw",
              "and so does the room on the relay: %s" % on_relay)

        r = call("window.quintavel.setRoomName('A\\ud800')")
        check("lone surrogate" in r.get("err", ""), "a name with a lone surrogate is refused for that: %s" % r)
    finally:
        env.close()


def relay_room(env, room_id):
    rooms = [r for r in env.relay_cmd({"cmd": "status"})["rooms"] if r["roomId"] == room_id]
    return rooms[0] if rooms else None


def restart_env(name):
    """An Env with the keyring (its key survives a restart, and with it the room's sealed texts)
    and the relay stand-in; None, noted as a failure, where there is no stand-in."""
    env = Env(name, keyring=True)
    if not env.relay:
        check(False, "the relay stand-in is here")
        env.close()
        return None
    return env


def kept_settings(env):
    with open(os.path.join(env.config, APP_ID, "host.json")) as f:
        return json.load(f)


def scenario_roomrestart():
    """A password change that the relay answered while New link was on its way, then a quit before
    the new room exists: after the restart the window shows the password of the relay's room."""
    env = restart_env("roomrestart")
    if not env:
        return

    def kept_password():
        return (kept_settings(env).get("room") or {}).get("password")
    try:
        app = env.start(name="first")
        check(wait_ready(app) and wait_document(), "the program shows its page")
        made = wait_for(lambda: (lambda p: p if p["link"] else None)(room_panel()), 20)
        check(made, "a room is made: %s" % made)
        if not made:
            return
        room_id = made["link"].rsplit("/", 1)[-1]
        save_field("Password", "pw-one")
        # Settled: the page has the host's pw-one (the field no longer differs from it), so that
        # the next text typed is not replaced by the state that brings it.
        settled = ROOM_JS + "const f = field('Password'); return f.value === 'pw-one' && " \
                            "f.form.querySelector('button[type=submit]').disabled"
        check(wait_for(lambda: page(settled), 10) and (relay_room(env, room_id) or {}).get("password") == "pw-one",
              "the password pw-one is set")
        before = kept_password()

        env.relay_cmd({"cmd": "script", "route": "password", "answer": {"delayMs": 1000}})
        updates = env.relay_cmd({"cmd": "status"})["counters"]["updates"]
        save_field("Password", "p-new")
        check(wait_for(lambda: env.relay_cmd({"cmd": "status"})["counters"]["updates"] > updates, 10),
              "the change to p-new is at the relay")
        env.relay_cmd({"cmd": "script", "route": "create", "answer": {"status": 503}, "count": 1000})
        press_new_link()
        check(wait_for(lambda: (relay_room(env, room_id) or {}).get("password") == "p-new", 10),
              "the relay's room has p-new")
        wait_for(lambda: kept_password() != before, 5)  # the host has the relay's answer
        app.send_signal(signal.SIGTERM)
        app.wait(10)

        env.relay_cmd({"cmd": "unscript"})
        app = env.start(name="second")
        check(wait_ready(app) and wait_document(), "the program shows its page again")
        again = wait_for(lambda: (lambda p: p if p["link"] else None)(room_panel()), 20)
        on_relay = relay_room(env, room_id) or {}
        check(again and again["link"] == made["link"] and again["password"] == on_relay.get("password") == "p-new",
              "after the restart the window shows the relay's password for the same room: %s, relay %s"
              % (again, on_relay.get("password")))
    finally:
        env.close()


def scenario_roomoffline():
    """The first start with the relay refusing every creation: the name and password set in the
    window are kept, and the room the next start makes gets them."""
    env = restart_env("roomoffline")
    if not env:
        return

    def kept():
        return kept_settings(env)
    env.relay_cmd({"cmd": "script", "route": "create", "answer": {"status": 503}, "count": 100000})
    try:
        app = env.start(name="first")
        check(wait_ready(app) and wait_document(), "the program shows its page")
        check(wait_for(lambda: "503" in ((state() or {}).get("error") or ""), 20), "the relay refuses the room")
        pending = wait_for(lambda: room_panel(), 15)
        check(pending and pending["link"] == "", "the room panel shows no room yet: %s" % pending)
        save_field("Name", "First-name")
        check(wait_for(lambda: ((state() or {}).get("pendingRoom") or {}).get("name") == "First-name", 10),
              "the name is set while no room exists")
        save_field("Password", "First-pw")
        check(wait_for(lambda: ((state() or {}).get("pendingRoom") or {}).get("password") == "First-pw", 10),
              "the password is set while no room exists")
        check(wait_for(lambda: (kept().get("roomWish") or {}).get("name") == "First-name"
                       and (kept().get("roomWish") or {}).get("password", "").startswith("gcm:"), 10),
              "host.json keeps both, the password sealed: %s" % kept())
        app.send_signal(signal.SIGTERM)
        app.wait(10)

        env.relay_cmd({"cmd": "unscript"})
        app = env.start(name="second")
        check(wait_ready(app) and wait_document(), "the program shows its page again")
        made = wait_for(lambda: (lambda p: p if p["link"] else None)(room_panel()), 20)
        check(made, "a room is made: %s" % made)
        if not made:
            return
        room_id = made["link"].rsplit("/", 1)[-1]
        on_relay = wait_for(lambda: (lambda r: r if r and r.get("password") == "First-pw" else None)(
            relay_room(env, room_id)), 10) or relay_room(env, room_id) or {}
        check(on_relay.get("name") == "First-name" and on_relay.get("password") == "First-pw",
              "the relay's room has the name and the password: %s" % on_relay)
        room = kept().get("room") or {}
        check(room.get("roomId") == room_id and room.get("name") == "First-name"
              and str(room.get("password")).startswith("gcm:") and "First-pw" not in json.dumps(kept()),
              "host.json has the room with that name and its password sealed: %s" % room)
        shown = wait_for(lambda: (lambda p: p if p["name"] == "First-name" and p["password"] == "First-pw" else None)(
            room_panel()), 10) or room_panel()
        st = (state() or {}).get("room") or {}
        check(shown["name"] == "First-name" and shown["password"] == "First-pw" and st.get("name") == "First-name"
              and st.get("password") == "First-pw",
              "the window shows the name and the password: %s, state %s" % (shown, st))
    finally:
        env.close()


# Where a control stands, and what scrolls it: its box, the box of its nearest scrolling column
# (with the width of the scroll bar drawn in that column's gutter), the window's size, and whether
# an error line is showing.
PLACE_JS = r"""
const place = (el) => {
  let column = el.parentElement;
  while (column && !['auto', 'scroll'].includes(getComputedStyle(column).overflowY)) column = column.parentElement;
  const box = (r) => ({ top: r.top, bottom: r.bottom, left: r.left, right: r.right });
  const r = el.getBoundingClientRect(), hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return { box: box(r), hit: !!hit && (hit === el || el.contains(hit)), window: [innerWidth, innerHeight],
           alert: !!document.querySelector('[role=alert]'),
           column: column && { box: box(column.getBoundingClientRect()), overflows: column.scrollHeight > column.clientHeight,
                               bar: column.offsetWidth - column.clientWidth } };
};
"""


def inside(box, outer):
    return (box["top"] >= outer["top"] - 0.5 and box["bottom"] <= outer["bottom"] + 0.5 and
            box["left"] >= outer["left"] - 0.5 and box["right"] <= outer["right"] + 0.5)


def reach_by_wheel(wid, find, label):
    """Scrolls the column that holds the control `find` (page code giving the element) with the
    mouse wheel over it, as a user would, until the control lies within the window and its column
    while an error line shows; its place then, or None when it never got there. (A relay that
    refuses each room leaves the error line off for the moment a new room is made.)"""
    where = lambda: page(PLACE_JS + "return place(" + find + ")")  # noqa: E731
    at = wait_for(lambda: (lambda p: p if p["alert"] else None)(where()), 30) or where()
    column = at["column"]
    check(column and inside(column["box"], {"top": 0, "left": 0, "right": at["window"][0], "bottom": at["window"][1]})
          and (not column["overflows"] or column["bar"] >= 6),
          "%s: its column ends within the window and, as it scrolls, draws a scroll bar: %s" % (label, column))
    x, y, _, _ = window_geometry(wid)
    cx = x + int((column["box"]["left"] + column["box"]["right"]) / 2)
    cy = y + int((column["box"]["top"] + column["box"]["bottom"]) / 2)
    screen = lambda p: {"top": 0, "left": 0, "right": p["window"][0], "bottom": p["window"][1]}  # noqa: E731
    for _ in range(40):
        at = where()
        if inside(at["box"], screen(at)) and inside(at["box"], at["column"]["box"]) and at["hit"] and at["alert"]:
            return at
        xdo("mousemove", cx, cy, "click", "5")
        time.sleep(0.1)
    return None


def scenario_roomlayout():
    """The window at its default size while the relay refuses the room (the error line showing):
    New link and the last FX return are reached by scrolling their columns with the wheel, then
    lie within the window, and New link takes a real press; the room's status is whole."""
    if not shutil.which("xdotool"):
        check(False, "xdotool is installed (scripts/bootstrap installs it)")
        return
    env = Env("roomlayout")
    if not env.relay:
        check(False, "the relay stand-in is here")
        env.close()
        return
    env.relay_cmd({"cmd": "script", "route": "ws", "answer": {"closeCode": 4404}, "count": 100000})
    try:
        app = env.start()
        if not check(wait_ready(app) and wait_document(), "the program shows its page"):
            return
        line = wait_for(lambda: (lambda t: t if "A new link in" in t else None)(
            page("return document.querySelector('[role=alert]')?.textContent ?? ''")), 30)
        check(line, "the error line says the relay refuses the room: %r" % line)
        check(wait_for(lambda: page("return document.body.innerText.includes('Leave test mode') && "
                                    "document.body.innerText.includes('FX returns')"), 20),
              "the test desk's channels are shown")
        check(page("return [innerWidth, innerHeight]") == [1180, 780], "the window has its default size")
        wid = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^velmor host$").split()[0], 10)
        if not check(wid, "the window is found"):
            return
        new_link = "(() => {" + ROOM_JS + " return button('New link'); })()"
        at = reach_by_wheel(wid, new_link, "New link")
        check(at, "New link lies within the window once its column is scrolled: %s" % (at or page(
            PLACE_JS + "return place(" + new_link + ")")))
        if at:
            x, y, _, _ = window_geometry(wid)
            xdo("mousemove", x + int((at["box"]["left"] + at["box"]["right"]) / 2),
                y + int((at["box"]["top"] + at["box"]["bottom"]) / 2), "click", "1")
            check(wait_for(lambda: page(ROOM_JS + "return !!button('Everyone rejoins. Sure?')"), 5),
                  "a real press on New link reaches it: it asks to be sure")
        fx = "[...document.querySelectorAll('h3')].find((h) => h.textContent === 'FX returns')" \
             ".nextElementSibling.lastElementChild"
        at = reach_by_wheel(wid, fx, "The last FX return")
        check(at, "the last FX return lies within the window once its column is scrolled: %s" % at)
        status = page(ROOM_JS + """
            const s = panel.querySelector('[data-part=status] > span:last-child'), p = panel.getBoundingClientRect();
            const r = s.getBoundingClientRect();
            return { text: s.textContent, whole: s.scrollWidth <= s.clientWidth, inside: r.right <= p.right };""")
        check(status["text"].startswith("Refused.") and status["whole"] and status["inside"],
              "the room's status is whole within the panel: %s" % status)
        shot = os.path.join(WORK, "roomlayout.png")
        hook("Snapshot", GLib.Variant("(s)", (shot,)))
        check(os.path.getsize(shot) > 1000, "a screenshot of the page was saved: " + shot)
    finally:
        env.close()


def log_of(env, name):
    with open(os.path.join(env.log, name + ".out"), errors="replace") as f:
        return f.read()


def settings_folder(env):
    return os.path.join(env.config, APP_ID)


def saved(env):
    with open(os.path.join(settings_folder(env), "host.json")) as f:
        return json.load(f)


def slow_saves(env, ms):
    """From now on each save of host.json takes `ms` (0: no longer) in a program started by start_slow."""
    with open(os.path.join(env.root, "slow-saves"), "w") as f:
        f.write(str(ms))


def start_slow(env, name="app", display=None):
    """The program with the slow-saves shim preloaded (its saves take what slow_saves says)."""
    e = {"LD_PRELOAD": os.environ["VELMOR_SLOW_SAVES_SHIM"], "VELMOR_SLOW_SAVES": os.path.join(env.root, "slow-saves"),
         "ASAN_OPTIONS": env.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
    if display:
        e["DISPLAY"] = display
    return env.start(name=name, env=e)


def saves_settled(env):
    """Waits until the start's own saves are over: the room made and the first configuration."""
    room = wait_for(lambda: ((state() or {}).get("room") or {}).get("roomId"), 20)
    return wait_for(lambda: (lambda s: s.get("configured") and (s.get("room") or {}).get("roomId") == room)(saved(env)), 20)


def holding_save(env, name="app"):
    return wait_for(lambda: "slow saves: holding a save" in log_of(env, name), 20)


def own_display():
    """An X server of the scenario's own, to be stopped as a logout stops it: (process, DISPLAY)."""
    r, w = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return x, ":" + number.decode().strip()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def scenario_logout():
    """The display ends (a logout) while the answered change is being saved: the save is finished
    within the quit's bound, then the program ends."""
    env = Env("logout")
    xvfb, display = own_display()
    try:
        app = start_slow(env, display=display)
        check(wait_ready(app) and wait_document(), "the program runs on a display of its own (%s)" % display)
        check(saves_settled(env), "the start's saves are over")
        slow_saves(env, 3000)
        r = call("window.quintavel.disconnectDesk()")
        check(r == {"ok": None}, "a change is answered: " + json.dumps(r))
        check(holding_save(env), "its save is on its way")
        ended = time.monotonic()
        xvfb.terminate()
        xvfb.wait(10)
        try:
            code = app.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        spent = time.monotonic() - ended
        check(code == 0 and spent < 7.0,
              "the program ends with status 0 within the quit's bound (%.2f s, status %s)" % (spent, code))
        check(saved(env).get("testDesk") is False, "host.json holds the answered change")
        left = [n for n in os.listdir(settings_folder(env)) if ".tmp" in n]
        check(left == [], "no temporary file is left: %r" % left)
        out = log_of(env, "app")
        check("The display has gone: velmor host is ending." in out, "standard error says why it ends")
        check("The last change was not saved" not in out, "and nothing was lost")
    finally:
        env.close()
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


def scenario_relaunch():
    """A launch while the first copy quits during a slow save: it waits for the first copy to end,
    then starts, and reads what the first copy saved last."""
    env = Env("relaunch")
    try:
        first = start_slow(env, name="first")
        check(wait_ready(first) and wait_document(), "the first copy runs")
        check(saves_settled(env), "the start's saves are over")
        slow_saves(env, 4000)
        r = call("window.quintavel.disconnectDesk()")
        check(r == {"ok": None}, "a change is answered: " + json.dumps(r))
        check(holding_save(env, "first"), "its save is on its way")
        slow_saves(env, 0)
        first.send_signal(signal.SIGTERM)
        lock = os.path.join(env.runtime, APP_ID + ".lock")
        wait_for(lambda: open(lock).read() == "ending\n", 3)  # a launch from here on meets an ending copy
        check(first.poll() is None, "the first copy is still ending")
        second = env.start(name="second")
        try:
            code = first.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the first copy ends with status 0 (%s)" % code)
        check(wait_ready(second), "the second launch runs once the first copy has ended")
        check(second.poll() is None, "and goes on running")
        s = wait_for(lambda: state(), 20) or {}
        check(s.get("testDesk") is False and s.get("deskHost") is None,
              "it started from the first copy's last change (test desk %s)" % s.get("testDesk"))
        check("Failed to register" not in log_of(env, "second"), "the launch did not fail to register")
    finally:
        env.close()


def scenario_clipboardquit():
    """Copy link with a clipboard tool that hangs, then quit at once: the tool's process group
    ends with the program."""
    env = Env("clipboardquit")
    pid_file, child_file = os.path.join(env.log, "xclip.pid"), os.path.join(env.log, "xclip.child")
    tool = os.path.join(env.bin, "xclip")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho $$ > '%s'\n/bin/sleep 600 &\necho $! > '%s'\nwait\n" % (pid_file, child_file))
    os.chmod(tool, 0o755)
    pids = []
    try:
        app = env.start()
        check(wait_ready(app) and wait_document(), "the program runs")
        check(wait_for(lambda: ((state() or {}).get("room") or {}).get("roomId"), 20), "the room is there")
        page("window.quintavel.copyLink(); return true")
        child = wait_for(lambda: open(child_file).read().strip(), 20)
        check(child, "the clipboard tool runs and hangs")
        pids = [int(open(pid_file).read()), int(child)] if child else []
        spent, code = quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        check(code == 0 and spent < 5.0, "the program quits at once (%.2f s, status %s)" % (spent or -1, code))
        for pid in pids:
            check(wait_for(lambda: not alive(pid), 5), "the tool's process %d is gone after the quit" % pid)
    finally:
        env.close()
        if pids:  # what a failed run left: the tool's process group
            try:
                os.killpg(pids[0], signal.SIGKILL)
            except OSError:
                pass


SCENARIOS = {
    "window": scenario_window, "instance": scenario_instance, "tray": scenario_tray, "hidden": scenario_hidden,
    "keychain": scenario_keychain, "nokeychain": scenario_nokeychain, "navigation": scenario_navigation,
    "update": scenario_update, "updatehold": scenario_updatehold, "flood": scenario_flood,
    "silentkeychain": scenario_silentkeychain, "header": scenario_header, "lockedkeychain": scenario_lockedkeychain,
    "rooms": scenario_rooms, "keyringprompt": scenario_keyringprompt, "nosessionkeychain": scenario_nosessionkeychain,
    "roomrestart": scenario_roomrestart, "promptinstance": scenario_promptinstance,
    "roomoffline": scenario_roomoffline, "roomlayout": scenario_roomlayout, "logout": scenario_logout,
    "relaunch": scenario_relaunch, "clipboardquit": scenario_clipboardquit,
    "latekeychain": scenario_latekeychain, "latesecrets": scenario_latesecrets,
    "latestore": scenario_latestore, "keyringlate": scenario_keyringlate, "slowsettings": scenario_slowsettings,
}

if __name__ == "__main__":
    print("scenario", SCENARIO, flush=True)
    # Every scenario runs with a tray host on its bus, as on a desktop that shows status items
    # (those about the status item start their own); nokeychain also runs with no bus at all.
    tray_host = None if SCENARIO in ("tray", "hidden", "update") else start_watcher()[0]
    if tray_host:  # nobody reads its registrations: keep its output from filling up and blocking it
        threading.Thread(target=lambda: [None for _ in tray_host.stdout], daemon=True).start()
    try:
        SCENARIOS[SCENARIO]()
    except Exception as e:  # noqa: BLE001 - a broken scenario is a failure, with its story
        import traceback
        traceback.print_exc()
        failures.append("scenario raised " + repr(e))
    if tray_host:
        tray_host.stdin.close()
        tray_host.wait(5)
    if failures:  # what the programs printed, to tell why
        for env in ENVS:
            for name in sorted(os.listdir(env.log)):
                if name.endswith(".out"):
                    with open(os.path.join(env.log, name), errors="replace") as f:
                        tail = f.read()[-3000:]
                    if tail.strip():
                        print("--- %s (last 3000 characters)\n%s" % (os.path.join(env.log, name), tail))
    print("%d passed, %d failed" % (checks - len([f for f in failures if not f.startswith("scenario")]),
                                    len(failures)))
    sys.exit(1 if failures else 0)
