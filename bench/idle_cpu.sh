#!/usr/bin/env bash
# The desktop program's CPU use with nobody watching: velmor-host (default build/rel/velmor-host)
# on the test desk, sharing a room on the relay stand-in (127.0.0.1), no musician connected. After
# SETTLE seconds (default 15) it reads the program's CPU time (/proc/PID/stat, user + system) over
# SECONDS (default 60) and prints it as a share of one core, with the web process beside it.
#
#   xvfb-run -a dbus-run-session --config-file=tests/app/session.conf bench/idle_cpu.sh [PROGRAM]
#
# (The private bus starts no service on demand: no keyring prompt holds the start.) The stand-in's
# counters are printed last: "upgrades" 1 means the program reached its room.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/rel/velmor-host}")
settle=${SETTLE:-15}
seconds=${SECONDS_MEASURED:-60}
root=$(mktemp -d /tmp/velmor-idle-XXXXXX)
trap 'kill "$app" "$relay_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT

mkdir -p "$root/home/.config/net.velmor.host" "$root/run" "$root/bin"
chmod 700 "$root/run"
echo '{"deskHost":null,"config":{"buses":[1,2],"strips":[]},"testDesk":true,"configured":false,"room":null}' \
  > "$root/home/.config/net.velmor.host/host.json"
for p in systemd-inhibit xdg-open; do printf '#!/bin/sh\nexit 0\n' > "$root/bin/$p"; chmod +x "$root/bin/$p"; done

coproc RELAY { exec node tools/relay-standin/standin.js --port 0 2>/dev/null; }
relay_pid=$RELAY_PID
read -r port <&"${RELAY[0]}"

HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_RUNTIME_DIR=$root/run XDG_CACHE_HOME=$root/cache \
  XDG_DATA_HOME=$root/data PATH=$root/bin:$PATH QUINTAVEL_RELAY_URL=http://127.0.0.1:$port \
  QUINTAVEL_WEB_URL=http://127.0.0.1:$port WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
  "$program" >"$root/app.log" 2>&1 &
app=$!
echo "program pid $app"
sleep "$settle"

ticks() {  # user + system clock ticks of a process, 0 when it is gone
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
web_pids() { pgrep -P "$app" -f WebKitWebProcess || true; }
hz=$(getconf CLK_TCK)
a0=$(ticks "$app"); w0=0; for w in $(web_pids); do w0=$((w0 + $(ticks "$w"))); done
thread_ticks() {  # id, ticks and name of each of the program's threads
  for t in /proc/"$app"/task/*; do
    echo "${t##*/} $(awk '{ print $14 + $15 }' "$t/stat" 2>/dev/null) $(tr ' ' _ < "$t/comm" 2>/dev/null)"
  done
}
t0=$(thread_ticks)
sleep "$seconds"
t1=$(thread_ticks)
echo "$t0" > "$root/t0"; echo "$t1" > "$root/t1"
awk 'NR == FNR { before[$1] = $2; next } $2 - before[$1] > 0 { printf "  thread %-7s %-16s %d ticks\n", $1, $3, $2 - before[$1] }' \
  "$root/t0" "$root/t1"
a1=$(ticks "$app"); w1=0; for w in $(web_pids); do w1=$((w1 + $(ticks "$w"))); done
awk -v a=$((a1 - a0)) -v w=$((w1 - w0)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "idle over %d s: program %.2f %% of one core, web process %.2f %%\n", s, 100 * a / hz / s, 100 * w / hz / s }'
echo '{"cmd":"status","id":1}' >&"${RELAY[1]}"
read -r status <&"${RELAY[0]}"
echo "relay stand-in: $status"
