#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite.
# Tests that need a display run under Xvfb; keyring tests get a private
# session bus with an unlocked secret service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
export DESKWRIGHT_TEST_HOME
DESKWRIGHT_TEST_HOME=$(mktemp -d)
trap 'rm -rf "$DESKWRIGHT_TEST_HOME"' EXIT
cd build
HOME="$DESKWRIGHT_TEST_HOME" xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- sh -c '
    printf %s ci-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    exec ctest --output-on-failure -j '"$jobs"' "$@"
  ' sh "$@"
