#!/usr/bin/env bash
# Starts the device from a build tree. Until the program is wired this only says so.
set -Eeuo pipefail
build=${1:-build}
exe="$build/src/cmd/corvanthel-kvirn/corvanthel-kvirn"
if [ ! -x "$exe" ]; then
  echo "corvanthel-kvirn: the device is not wired yet; the libraries in $build build and their tests run with 'make test'."
  exit 0
fi
exec tests/rig/run "$exe" -headless -console -dir "$build/device"
