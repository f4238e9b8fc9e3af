#!/usr/bin/env bash
# The jammed-printer figures, with the real programs: the front printer takes connections and
# stops reading with JOBS long receipts queued for it, then three kitchen tickets are queued
# for the other printer; the figure is how long those tickets take from queueing to the
# printed report (p50 and max), for each JOBS. It is the road test
# Road.JammedPrinterHoldsOnlyItsOwnJobs in its report mode, one run per count, each in the
# test program's private namespaces (its simulator port never meets another run's).
#
#   bench/jam_bench.sh [--build DIR] [--jobs "4 8 16"]
#
# DIR is a build tree holding tests/e2e/test_road and the programs it runs; by default the
# Release build in build/release, configured and built here. To measure another checkout
# (an older commit, say), build its tree with this checkout's tests/e2e/road_fixture.h and
# road_test.cpp and name it with --build; the tree is then used as it is. Run as root (the
# namespaces).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

build=""
counts="4 8 16"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --jobs) counts="$2"; shift 2 ;;
    *) echo "usage: bench/jam_bench.sh [--build DIR] [--jobs \"4 8 16\"]" >&2; exit 2 ;;
  esac
done

out="$here/out/bench"
mkdir -p "$out"
if [ -z "$build" ]; then
  build="$here/build/release"
  echo "building (Release preset)"
  (cd "$here" && cmake --preset release >"$out/jam-cmake.log" 2>&1) \
    || { cat "$out/jam-cmake.log" >&2; exit 1; }
  cmake --build "$build" -j "${CALVERIN_BUILD_JOBS:-4}" --target test_road calverin_e2e_service \
    calverin-cloud-sim calverin-escpos-printer calverin-print-agent-ctl >"$out/jam-build.log" 2>&1 \
    || { tail -n 40 "$out/jam-build.log" >&2; exit 1; }
fi
program="$build/tests/e2e/test_road"
[ -x "$program" ] || { echo "jam_bench: no $program" >&2; exit 1; }

echo "kitchen tickets, queue to printed report, while the front printer is jammed ($build)"
for n in $counts; do
  log="$out/jam-$n.log"
  CALVERIN_JAM_JOBS="$n" CALVERIN_JAM_REPORT=1 "$program" --gtest_filter=Road.JammedPrinterHoldsOnlyItsOwnJobs \
    >"$log" 2>&1 || true
  line=$(grep -m1 '^jammed printer with' "$log" || true)
  if [ -n "$line" ]; then
    echo "  $line"
  else
    echo "  jammed printer with $n jobs: no figure (see $log)"
  fi
done
