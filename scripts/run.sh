#!/usr/bin/env bash
# Installs what is needed, builds the interface (npm ci and the Vite build,
# run by CMake) and the application, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/src/app/deskwright
