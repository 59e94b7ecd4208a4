#!/usr/bin/env bash
# The watch-flood figure, run by hand on a Release build: a relay sends 400,000 watch messages in
# 10 s, each with a new client count, while the page asks for the state every 25 ms and a musician
# changes a fader every 200 ms. Holds the program to: getState answered within 100 ms throughout,
# each change at the desk within 10 ms of leaving the relay, and the program and its web process
# within 50 MB of their idle size. Every program given is run in turn on the same flood (give an
# older build second to compare).
#   tests/app/flood_bench.sh build/rel/tests/velmor-host-test [other velmor-host-test ...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <velmor-host-test> [another ...]"; exit 2; }
export VELMOR_SOURCE_DIR=${VELMOR_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export VELMOR_FLOOD_COUNT=${VELMOR_FLOOD_COUNT:-400000} VELMOR_FLOOD_MS=${VELMOR_FLOOD_MS:-10000}
export VELMOR_FLOOD_STATE_MS=${VELMOR_FLOOD_STATE_MS:-100} VELMOR_FLOOD_CHANGE_MS=${VELMOR_FLOOD_CHANGE_MS:-10}
export VELMOR_FLOOD_MB=${VELMOR_FLOOD_MB:-50}
status=0
for program in "$@"; do
  echo "== $program: $VELMOR_FLOOD_COUNT watch messages in $VELMOR_FLOOD_MS ms"
  "$here/run_gui.sh" flood "$(realpath "$program")" "$(mktemp -d)" 2>&1 | grep --line-buffered -E "^  |passed" || status=1
done
exit $status
