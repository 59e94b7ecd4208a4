#!/usr/bin/env bash
# Stands for the shell's tests in a build without the shell (VELMOR_APP=OFF): skipped (77) on a
# developer's machine, and a failure under CI=true, where the GUI tests must run.
if [ "${CI:-}" = true ]; then
  echo "FAIL: the shell is not built here (VELMOR_APP=OFF), so none of its tests ran; under CI=true they must run"
  exit 1
fi
echo "SKIP: the shell is not built here (VELMOR_APP=OFF): none of its tests ran"
exit 77
