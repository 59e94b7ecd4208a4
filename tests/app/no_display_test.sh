#!/usr/bin/env bash
# run_gui.sh where no X server can start (xvfb-run and Xvfb here always fail): the scenario is
# skipped (77) on a developer's machine, and fails the run under CI=true.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for prog in xvfb-run Xvfb; do
  printf '#!/bin/sh\nexit 1\n' >"$bin/$prog"
  chmod +x "$bin/$prog"
done
# Runs a scenario with the environment changes given; prints its status and first line.
run() {
  env "$@" PATH="$bin:$PATH" "$here/run_gui.sh" window /bin/false "$bin/work" >"$bin/out" 2>&1
  echo "$? $(head -1 "$bin/out")"
}
local_run=$(run -u CI)
ci_run=$(run CI=true)
echo "without CI: exit $local_run"
echo "under CI=true: exit $ci_run"
[ "${local_run%% *}" = 77 ] && [ "${ci_run%% *}" != 0 ] && [ "${ci_run%% *}" != 77 ]
