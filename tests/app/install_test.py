#!/usr/bin/python3
"""The program as a Linux user installs it: the install rules and the login item of an installed copy.

    install_test.py <scenario> <program> <work folder> [<build folder>]

    login    (run by run_gui.sh: a display and a private session bus) an installed copy of the test
             program takes an update from a feed on 127.0.0.1; "Open at login", turned on before the
             restart, names the installation's program, not the removed one the process still runs.
    install  `cmake --install` of the build folder into a temporary prefix: the program's link on
             the prefix's PATH, the desktop entry (desktop-file-validate), the icons in the hicolor
             theme.

The helpers (checks, the temporary home, the page and test-hook calls, the update feed) are the GUI
tests' own, from gui_test.py.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import traceback

import gui_test as g

SCENARIO = sys.argv[1]
APP_ID = g.APP_ID
ICON_NAME = APP_ID


def desktop_values(path):
    """The keys of a desktop entry's [Desktop Entry] group."""
    values, group = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                values[k] = v
    return values


def validate(path):
    """desktop-file-validate's verdict: (True, "") or (False, its complaints)."""
    if not shutil.which("desktop-file-validate"):
        return False, "desktop-file-validate is not installed (scripts/bootstrap installs desktop-file-utils)"
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True, timeout=20)
    out = (r.stdout + r.stderr).strip()
    return r.returncode == 0 and "error" not in out.lower(), out


def serve_update(env, program):
    """An installed copy of the test program at `program` and a feed that offers a newer build of it:
    the feed and the program's update settings."""
    install = os.path.dirname(os.path.dirname(program))
    g.copy_program(program)
    with open(os.path.join(install, ".velmor-installation"), "w") as f:
        f.write("velmor host installation\n")
    feed_dir = os.path.join(env.root, "feed")
    build = os.path.join(feed_dir, "build", "bin", "velmor-host")
    os.makedirs(os.path.dirname(build))
    g.newer_build(program, build)
    archive = os.path.join(feed_dir, "velmor-host-%s.tar.gz" % g.NEW_VERSION)
    with tarfile.open(archive, "w:gz", compresslevel=1) as t:
        t.add(os.path.dirname(build), arcname="bin")
    pub, sec = os.path.join(feed_dir, "key.pub"), os.path.join(feed_dir, "key.sec")
    g.run_tool("minisign", "-G", "-W", "-p", pub, "-s", sec)
    g.run_tool("minisign", "-S", "-s", sec, "-m", archive)
    ca, cert, key = g.make_tls(feed_dir)
    feed = g.Feed(cert, key)
    feed.files["/" + os.path.basename(archive)] = archive
    manifest = os.path.join(feed_dir, "manifest.json")
    with open(manifest, "w") as f:
        g.json.dump(g.manifest(feed.url(os.path.basename(archive)), open(archive + ".minisig").read()), f)
    feed.files["/manifest.json"] = manifest
    with open(pub, "rb") as f:
        pubkey = g.base64.b64encode(f.read()).decode()
    return feed, {"VELMOR_TEST_UPDATE_PUBKEY": pubkey, "VELMOR_TEST_UPDATE_ROOTS": ca,
                  "VELMOR_TEST_UPDATE_FIRST_MS": "500", "VELMOR_TEST_UPDATE_ENDPOINT": feed.url("manifest.json")}


def scenario_login():
    for tool in ("minisign", "openssl"):
        if not g.check(shutil.which(tool), tool + " is installed (scripts/bootstrap installs it)"):
            return
    watcher, _ = g.start_watcher()
    env = g.Env("login")
    program = os.path.join(env.root, "prefix", "lib", "velmor-host", "bin", "velmor-host")
    feed = None
    try:
        feed, settings = serve_update(env, program)
        # What an earlier update cut short by a crash left beside the installation, and a link
        # under such a name that leads out of it.
        lib = os.path.dirname(os.path.dirname(os.path.dirname(program)))
        download = os.path.join(lib, ".velmor-host.download-0123456789ab")
        staging = os.path.join(lib, ".velmor-host.update-0123456789ab")
        link = os.path.join(lib, ".velmor-host.update-aaaaaaaaaaaa")
        elsewhere = os.path.join(env.root, "elsewhere")
        os.makedirs(os.path.join(staging, "bin"))
        os.makedirs(elsewhere)
        for path, text in ((download, "cut short"), (os.path.join(staging, "bin", "velmor-host"), "half"),
                           (os.path.join(elsewhere, "keep"), "not the program's")):
            with open(path, "w") as f:
                f.write(text)
        os.symlink(elsewhere, link)
        app = env.start(name="installed", program=program, env=settings)
        g.check(g.wait_ready(app) and g.wait_document(), "the installed copy starts and shows its page")
        g.check(g.wait_for(lambda: not os.path.lexists(download) and not os.path.lexists(staging), 20),
                "the leftovers of an update cut short are gone before the first check")
        g.check(os.path.islink(link) and open(os.path.join(elsewhere, "keep")).read() == "not the program's",
                "a link under such a name stays, and what it leads to is untouched")
        os.unlink(link)
        feed.gate.set()
        ready = {"status": "ready", "version": g.NEW_VERSION}
        g.check(g.wait_for(lambda: (g.state() or {}).get("update") == ready, 90, 0.3),
                "the update %s is installed and ready" % g.NEW_VERSION)
        running = os.readlink("/proc/%d/exe" % app.pid)
        g.check(running.endswith(" (deleted)") and running != program,
                "the process now runs a removed file: %s" % running)

        r = g.call("window.quintavel.setOpenAtLogin(true)")
        g.check(r == {"ok": None}, "setOpenAtLogin(true) answers null: %s" % r)
        entry = os.path.join(env.config, "autostart", APP_ID + ".desktop")
        g.check(os.path.exists(entry), "the autostart entry is written")
        if os.path.exists(entry):
            values = desktop_values(entry)
            g.check(shlex.split(values.get("Exec", "")) == [os.path.realpath(program), "--hidden"],
                    "it starts the installation's program, hidden: %s" % values.get("Exec"))
            g.check(values.get("Icon") == ICON_NAME, "it names the application's icon: %s" % values.get("Icon"))
            ok, why = validate(entry)
            g.check(ok, "desktop-file-validate accepts it %s" % why)
        g.check(g.wait_for(lambda: (g.state() or {}).get("openAtLogin") is True, 10), "the state shows it on")
        spent, code = g.quit_time(app, lambda: app.send_signal(signal.SIGTERM))
        g.check(code == 0, "the copy ends on request (status %s)" % code)
    finally:
        env.close()
        if feed:
            feed.close()
        shutil.rmtree(os.path.join(env.root, "prefix"), ignore_errors=True)
        shutil.rmtree(os.path.join(env.root, "feed"), ignore_errors=True)
        watcher.stdin.close()
        watcher.wait(5)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def scenario_install():
    build = sys.argv[4]
    os.makedirs(g.WORK, exist_ok=True)
    prefix = tempfile.mkdtemp(prefix="velmor-install-", dir=g.WORK)
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True,
                           timeout=120)
        if not g.check(r.returncode == 0, "cmake --install succeeds %s" % r.stderr.strip()):
            return
        program = os.path.join(prefix, "lib", "velmor-host", "bin", "velmor-host")
        found = shutil.which("velmor-host", path=os.path.join(prefix, "bin"))
        g.check(found == os.path.join(prefix, "bin", "velmor-host") and os.path.islink(found),
                "velmor-host is found through the prefix's bin, as a link: %s" % found)
        g.check(found and os.path.realpath(found) == os.path.realpath(program) and os.access(program, os.X_OK),
                "it leads to the installation folder's program")
        g.check(found and not os.path.isabs(os.readlink(found)),
                "the link is relative, so the prefix can move: %s" % (found and os.readlink(found)))
        g.check(os.path.isfile(os.path.join(prefix, "lib", "velmor-host", ".velmor-installation")),
                "the installation folder carries its marker (an update exchanges that folder only)")

        entry = os.path.join(prefix, "share", "applications", APP_ID + ".desktop")
        if g.check(os.path.isfile(entry), "the desktop entry share/applications/%s.desktop is there" % APP_ID):
            ok, why = validate(entry)
            g.check(ok, "desktop-file-validate accepts it %s" % why)
            values = desktop_values(entry)
            g.check(values.get("Name") == "velmor host" and values.get("Icon") == ICON_NAME,
                    "it names the program and its icon: %s" % values)
            g.check(shlex.split(values.get("Exec", ""))[:1] == [os.path.join(prefix, "bin", "velmor-host")],
                    "it starts the program through the prefix's bin: %s" % values.get("Exec"))

        hicolor = os.path.join(prefix, "share", "icons", "hicolor")
        for folder, size in (("32x32", 32), ("128x128", 128), ("128x128@2", 256), ("256x256", 256)):
            icon = os.path.join(hicolor, folder, "apps", ICON_NAME + ".png")
            g.check(os.path.isfile(icon) and png_size(icon) == (size, size),
                    "the %dx%d icon is in hicolor/%s/apps" % (size, size, folder))
        svg = os.path.join(hicolor, "scalable", "apps", ICON_NAME + ".svg")
        g.check(os.path.isfile(svg) and re.search(r"<svg\b", open(svg).read()) is not None,
                "the scalable icon is in hicolor/scalable/apps")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


SCENARIOS = {"login": scenario_login, "install": scenario_install}

if __name__ == "__main__":
    print("scenario", SCENARIO, flush=True)
    try:
        SCENARIOS[SCENARIO]()
    except Exception as e:  # noqa: BLE001 - a broken scenario is a failure, with its story
        traceback.print_exc()
        g.failures.append("scenario raised " + repr(e))
    if g.failures:
        for env in g.ENVS:
            for name in sorted(os.listdir(env.log)):
                if name.endswith(".out"):
                    with open(os.path.join(env.log, name), errors="replace") as f:
                        print("--- %s\n%s" % (os.path.join(env.log, name), f.read()[-3000:]))
    print("%d passed, %d failed" % (g.checks - len(g.failures), len(g.failures)))
    sys.exit(1 if g.failures else 0)
