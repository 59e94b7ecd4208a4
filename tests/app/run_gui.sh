#!/usr/bin/env bash
# Runs one scenario of the shell's GUI tests on a display of its own (Xvfb) and a private session
# bus. Exit 77 (skipped) only when no X server can be started here, and not under CI=true: there
# a run without its GUI tests fails. A fourth argument names another test script of this folder
# (gui_test.py when none is given).
set -u
scenario=$1 program=$2 work=$3 script=${4:-gui_test.py}
here=$(cd "$(dirname "$0")" && pwd)
no_display() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $1; under CI=true the GUI tests must run"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
  no_display "Xvfb is not installed (scripts/bootstrap installs it)"
fi
command -v dbus-run-session >/dev/null || no_display "dbus-run-session is not installed"
if ! timeout 60 xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" true >/dev/null 2>&1; then
  no_display "no X server can start here"
fi
mkdir -p "$work"
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec timeout -k 5 110 xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
  dbus-run-session --config-file="$here/session.conf" -- \
  /usr/bin/python3 "$here/$script" "$scenario" "$program" "$work"
