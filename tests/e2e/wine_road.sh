#!/usr/bin/env bash
# Runs the Linux build's test_wine_road for the windows preset's ctest; skips (77) when the
# Linux build has not made it.
set -euo pipefail
if [ ! -x "$1" ]; then
  echo "$1 is not built: build the Linux debug preset first (cmake --build --preset debug --target test_wine_road)"
  exit 77
fi
exec "$@"
