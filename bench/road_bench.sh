#!/usr/bin/env bash
# Whole-process figures of the Print Agent on its real road, cloud simulator to virtual
# printer, with the Release build that scripts/demo uses (build/demo, its cloud address and
# CA baked in):
#
#   start-up     time from starting the service until its control channel answers a
#                snapshot (paired, data folder warm), over several starts
#   idle memory  peak and current resident memory (VmHWM, VmRSS) of the paired service
#                after it has been idle for a while
#   the road     JOBS receipts queued at once in the simulator, printed by the virtual
#                printer and reported back: jobs per second, and per-job latency from
#                queueing to the printed report (p50, p90, p99), once with the cloud's
#                default claim limit (5) and once with the engine's whole queue (40);
#                then single receipts, each queued once the last was printed
#
#   bench/road_bench.sh [--jobs N] [--idle SECONDS] [--starts N]
#
# Run as root on an otherwise quiet machine, not alongside scripts/demo (it uses the same
# simulator port and CA file). Everything it writes goes to out/bench.
set -euo pipefail
shopt -s nullglob

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

jobs=200
idle=60
starts=5
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    *) echo "usage: bench/road_bench.sh [--jobs N] [--idle SECONDS] [--starts N]" >&2; exit 2 ;;
  esac
done

# The demo's build and its baked-in simulator address and CA file.
sim_port=18443
printer_port=19101
printer_id=1
pipe='\\.\pipe\CalverinPrintAgentBench'
build="$here/build/demo"
ca="$here/out/demo/sim/ca.pem"
out="$here/out/bench"
admin_url="https://127.0.0.1:$sim_port"

sim_bin="$build/tools/cloud-sim/calverin-cloud-sim"
printer_bin="$build/tools/escpos-printer/calverin-escpos-printer"
ctl_bin="$build/apps/ctl/calverin-print-agent-ctl"
service_bin="$build/apps/service/calverin-print-agent-service"

fail() {
  echo "road_bench: $*" >&2
  exit 1
}

echo "building (Release, as scripts/demo does)"
mkdir -p "$out"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCALVERIN_API_BASE_URL="https://127.0.0.1:$sim_port/v2" -DCALVERIN_EXTRA_CA_FILE="$ca" >"$out/cmake.log" 2>&1 \
  || { cat "$out/cmake.log" >&2; fail "configuring the build failed"; }
cmake --build "$build" -j "$(nproc)" --target calverin_service calverin-print-agent-ctl \
  calverin-escpos-printer calverin-cloud-sim >"$out/build.log" 2>&1 \
  || { tail -n 40 "$out/build.log" >&2; fail "the build failed"; }

rm -rf "$out/programdata" "$out/printer"
mkdir -p "$out/programdata" "$out/printer" "$(dirname "$ca")"

sim_pid=""
printer_pid=""
service_pid=""
stop() {  # stop PID GRACE: SIGTERM, then SIGKILL; only a process this script started
  local pid="$1" grace="$2"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq $((grace * 10))); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$service_pid" 40
  stop "$printer_pid" 10
  stop "$sim_pid" 15
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM HUP

admin() { "$sim_bin" admin --url "$admin_url" --ca "$ca" "$@"; }
ctl() { "$ctl_bin" --pipe "$pipe" "$@"; }
now_ns() { date +%s%N; }
count_pages() {
  local pages=("$out/printer"/*.png)
  echo "${#pages[@]}"
}
wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq $((seconds * 20))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  fail "$what did not come up within ${seconds}s"
}

# A fresh simulator (no kept state) on the demo's address; it writes the CA the build trusts.
"$sim_bin" --listen "127.0.0.1:$sim_port" --ca-out "$ca" >"$out/cloud-sim.log" 2>&1 &
sim_pid=$!
wait_for 30 "the cloud simulator" admin GET /admin
admin POST /admin/printers --data "{\"id\":$printer_id,\"name\":\"Bench\",\"connection_type\":\"tcp\",
  \"paper_width_mm\":80,\"host\":\"127.0.0.1\",\"port\":$printer_port}" >/dev/null
"$printer_bin" --listen "127.0.0.1:$printer_port" --out "$out/printer" >"$out/printer.log" 2>&1 &
printer_pid=$!
wait_for 30 "the virtual printer" grep -q '"listening"' "$out/printer.log"

start_service() {
  ProgramData="$out/programdata" "$service_bin" --pipe-name "$pipe" >>"$out/service.log" 2>&1 &
  service_pid=$!
}

start_service
wait_for 90 "the service" ctl snapshot
ctl pair "$(admin POST /admin/pairing-codes --data '{}' --field pairing_code)" >/dev/null || fail "pairing failed"

# ---- start-up
startup_ms=()
for _ in $(seq "$starts"); do
  stop "$service_pid" 40
  t0=$(now_ns)
  start_service
  until ctl snapshot >/dev/null 2>&1; do
    kill -0 "$service_pid" 2>/dev/null || fail "the service ended during start-up; see $out/service.log"
    sleep 0.005
  done
  startup_ms+=("$(( ($(now_ns) - t0) / 1000000 ))")
done
mapfile -t sorted_startup < <(printf '%s\n' "${startup_ms[@]}" | sort -n)
echo
echo "start-up until the control channel answers (${starts} starts, ms): ${startup_ms[*]}"
echo "  median $(( sorted_startup[starts / 2] )) ms, best ${sorted_startup[0]} ms"

# ---- idle memory
echo
echo "idling for ${idle}s (paired, one printer, heartbeats and probes running)"
sleep "$idle"
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$service_pid/status")
echo "idle service: VmHWM $((hwm / 1024)) MiB ($hwm kB), VmRSS $((rss / 1024)) MiB ($rss kB), $threads threads"

# ---- the road
road() {  # road CLAIM_LIMIT
  local limit="$1"
  admin PUT /admin/retry-policy --data "{\"lease_duration_seconds\":60,\"default_claim_limit\":$limit,
    \"max_claim_limit\":100}" >/dev/null
  # The engine reads the claim limit with its configuration; a restart reads it at once.
  stop "$service_pid" 40
  start_service
  wait_for 90 "the service" ctl snapshot
  # Only this round's jobs count: earlier ones are all printed already.
  local before
  before=$(admin GET /admin/stats --field printed)
  local pages_before
  pages_before=$(count_pages)
  local first
  first=$(admin POST "/admin/printers/$printer_id/jobs?count=$jobs" --data "@$here/samples/receipt-latin.json" \
    --field items.0.id)
  local deadline=$(( $(date +%s) + 60 + jobs ))
  while [ "$(admin GET /admin/stats --field printed)" -lt $((before + jobs)) ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the jobs did not all print in time: $(admin GET /admin/stats)"
    sleep 0.2
  done
  # "printed" means the bytes reached the printer; the virtual printer writes the PNG after
  # the connection ends, so the last pages may land a moment later.
  local pages
  for _ in $(seq 50); do
    pages=$(( $(count_pages) - pages_before ))
    [ "$pages" -lt "$jobs" ] || break
    sleep 0.2
  done
  local stats="/admin/stats?since_job=$first"
  admin GET "$stats" >"$out/stats-limit-$limit.json"
  printf 'claim limit %2d: %d jobs (%d pages) in %.2f s = %.1f jobs/s; latency ms p50 %.0f, p90 %.0f, p99 %.0f, max %.0f\n' \
    "$limit" "$(admin GET "$stats" --field printed)" "$pages" "$(admin GET "$stats" --field span_seconds)" \
    "$(admin GET "$stats" --field jobs_per_second)" "$(admin GET "$stats" --field latency_ms.p50)" \
    "$(admin GET "$stats" --field latency_ms.p90)" "$(admin GET "$stats" --field latency_ms.p99)" \
    "$(admin GET "$stats" --field latency_ms.max)"
}

# One receipt at a time on an idle road: what a single order waits, the claim tick included
# (up to 2 s of it is waiting for the next claim).
road_single() {  # road_single COUNT
  local count="$1" first="" id
  for _ in $(seq "$count"); do
    # A random pause of up to 2 s, so orders do not all arrive at the same point of the
    # engine's 2-second claim tick.
    local pause=$((RANDOM % 2000))
    sleep "$((pause / 1000)).$(printf '%03d' $((pause % 1000)))"
    id=$(admin POST "/admin/printers/$printer_id/jobs" --data "@$here/samples/receipt-latin.json" --field items.0.id)
    [ -n "$first" ] || first="$id"
    local deadline=$(( $(date +%s) + 60 ))
    until [ "$(admin GET "/admin/jobs/$id" --field job.status)" = printed ]; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "job $id did not print in time"
      sleep 0.05
    done
  done
  local stats="/admin/stats?since_job=$first"
  admin GET "$stats" >"$out/stats-single.json"
  printf 'one at a time: %d jobs; latency ms p50 %.0f, p90 %.0f, p99 %.0f, min %.0f, max %.0f\n' \
    "$(admin GET "$stats" --field printed)" "$(admin GET "$stats" --field latency_ms.p50)" \
    "$(admin GET "$stats" --field latency_ms.p90)" "$(admin GET "$stats" --field latency_ms.p99)" \
    "$(admin GET "$stats" --field latency_ms.min)" "$(admin GET "$stats" --field latency_ms.max)"
}

echo
echo "the road: $jobs receipts (samples/receipt-latin.json) queued at once"
road 5
road 40
echo
echo "the road: receipts queued one at a time, each after the last was printed"
road_single 20
echo
echo "service after the road: VmHWM $(( $(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status") / 1024 )) MiB"
