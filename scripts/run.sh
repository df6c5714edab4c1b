#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ ! -x build/src/app/deskwright ]; then
  echo "The desktop window is not built yet; the headless harness is at build/deskwright-harness." >&2
  exit 1
fi
exec build/src/app/deskwright
