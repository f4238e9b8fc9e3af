#!/usr/bin/env bash
# The service's own memory and threads under local control load: starts the Release service
# in a console on a private data folder and pipe name, lets 32 clients hammer it with
# snapshot requests through bench_ipc, and prints the service's resident memory (VmRSS), peak
# (VmHWM) and thread count before, right after, and SETTLE seconds after the load.
#
#   bench/ipc_service_memory.sh [BUILD_DIR] [SETTLE]      # defaults: build/release, 10
#
# Build first: cmake --build --preset release --target bench_ipc calverin_service
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
settle="${2:-10}"
service="$build/apps/service/calverin-print-agent-service"
bench="$build/bench/bench_ipc"
data="$(mktemp -d)"
pipe="CalverinPrintAgentMemBench-$$"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT

ProgramData="$data" "$service" --pipe-name "$pipe" >"$data/console.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "service ready" "$data"/Calverin/PrintAgent/logs/*.log 2>/dev/null && break
  sleep 0.1
done

show() {
  printf '%-14s %s  threads %s\n' "$1" \
    "$(grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd' ')" \
    "$(grep '^Threads' "/proc/$pid/status" | awk '{print $2}')"
}
show "idle"
CALVERIN_IPC_BENCH_PIPE="$pipe" "$bench" --benchmark_filter='threads:32' \
  --benchmark_min_time=3 >"$data/bench.txt" 2>&1 || { cat "$data/bench.txt"; exit 1; }
show "after load"
grep -E 'threads:32' "$data/bench.txt" || true
sleep "$settle"
show "settled"
