#!/usr/bin/env bash
# Runs a Linux build's driver of the Windows programs (test_wine_road, test_gui_wine_smoke)
# for the windows preset's ctest; skips (77) when the Linux build has not made it.
set -euo pipefail
if [ ! -x "$1" ]; then
  echo "$1 is not built: build the Linux debug preset first (cmake --build --preset debug --target $(basename "$1"))"
  exit 77
fi
exec "$@"
