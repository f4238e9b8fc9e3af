#!/usr/bin/env bash
# Idle cost of the desktop program: CPU time and memory of calverin-print-agent over 60
# seconds of polling a paired, idle service with one printer online (Release build, under
# Xvfb with a window manager and a tray host, against the local cloud simulator).
#
#   bash bench/gui_idle.sh [SECONDS]
#
# Prints the share of one core the program used over the window (from /proc/PID/stat),
# its resident and proportional memory at the end (VmRSS, Pss) and its peak (VmHWM).
# Runs as root (the service keeps its machine key in /etc/calverin); data under out/bench-gui.
# It shares the Release build of scripts/screenshots (build/screenshots, aimed at the same
# simulator address), so the two do not run at the same time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

# The simulator's fixed port and the machine key in /etc/calverin are made this run's own in
# private network and mount namespaces.
if [ -z "${CALVERIN_BENCH_ISOLATED:-}" ]; then
  mkdir -p /etc/calverin
  exec env CALVERIN_BENCH_ISOLATED=1 unshare --net --mount --propagation private bash "$0" "$@"
fi
ip link set lo up
mount -t tmpfs -o mode=0700 tmpfs /etc/calverin

window="${1:-60}"
sim_port=18643
pipe='\\.\pipe\CalverinPrintAgentIdleBench'
out="$here/out/bench-gui"
build="$here/build/screenshots"
ca="$here/out/screenshots/sim/ca.pem"

rm -rf "$out"
mkdir -p "$(dirname "$ca")" "$out/programdata" "$out/printer" "$out/home/config" "$out/home/run"
chmod 700 "$out/home/run"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCALVERIN_API_BASE_URL="https://127.0.0.1:$sim_port/v2" -DCALVERIN_EXTRA_CA_FILE="$ca" >"$out/cmake.log" 2>&1
cmake --build "$build" -j "${CALVERIN_BUILD_JOBS:-$(nproc)}" --target calverin_service calverin_gui calverin-print-agent-ctl \
  calverin-escpos-printer calverin-cloud-sim >"$out/build.log"

pids=()
trap 'for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
until_ok() {  # until_ok SECONDS COMMAND...
  local seconds="$1"
  shift
  for _ in $(seq $((seconds * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "gui_idle: $* did not succeed within ${seconds}s" >&2
  exit 1
}

exec 3>"$out/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
until_ok 30 test -s "$out/display"
DISPLAY=":$(cat "$out/display")"
export DISPLAY HOME="$out/home" XDG_CONFIG_HOME="$out/home/config"
export XDG_RUNTIME_DIR="$out/home/run" NO_AT_BRIDGE=1
openbox >"$out/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 28 >"$out/trayer.log" 2>&1 &
pids+=($!)

sim="$build/tools/cloud-sim/calverin-cloud-sim"
admin() { "$sim" admin --url "https://127.0.0.1:$sim_port" --ca "$ca" "$@"; }
ctl() { "$build/apps/ctl/calverin-print-agent-ctl" --pipe "$pipe" "$@"; }
"$sim" --listen "127.0.0.1:$sim_port" --ca-out "$ca" >"$out/sim.log" 2>&1 &
pids+=($!)
until_ok 30 admin GET /admin
"$build/tools/escpos-printer/calverin-escpos-printer" --listen 127.0.0.1:0 --out "$out/printer" >"$out/printer.log" 2>&1 &
pids+=($!)
until_ok 30 grep -q '"listening"' "$out/printer.log"
port="$(sed -n 's/.*"listening".*address=[^ ]*:\([0-9]*\).*/\1/p' "$out/printer.log" | head -n 1)"
admin POST /admin/printers --data "{\"id\":1,\"name\":\"Front counter\",\"connection_type\":\"tcp\",\"paper_width_mm\":80,\"host\":\"127.0.0.1\",\"port\":$port}" >/dev/null
ProgramData="$out/programdata" "$build/apps/service/calverin-print-agent-service" --pipe-name "$pipe" >"$out/service.log" 2>&1 &
pids+=($!)
until_ok 90 ctl snapshot
ctl pair "$(admin POST /admin/pairing-codes --data '{}' --field pairing_code)" >/dev/null

"$build/apps/gui/calverin-print-agent" --pipe-name "$pipe" >"$out/gui.log" 2>&1 &
gui=$!
pids+=("$gui")
sleep 5  # start-up and the first answers

ticks() { awk '{print $14 + $15}' "/proc/$gui/stat"; }
hz="$(getconf CLK_TCK)"
before="$(ticks)"
start="$(date +%s.%N)"
sleep "$window"
after="$(ticks)"
end="$(date +%s.%N)"
kib() { awk -v key="$1:" '$1 == key {print $2}' "$2"; }
rss="$(kib VmRSS "/proc/$gui/status")"
hwm="$(kib VmHWM "/proc/$gui/status")"
pss="$(kib Pss "/proc/$gui/smaps_rollup")"
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" -v rss="$rss" -v hwm="$hwm" -v pss="$pss" 'BEGIN {
  secs = e - s
  printf "calverin-print-agent idle over %.0f s of polling: CPU %.3f %% of one core (%d ticks of 1/%d s)\n", secs, 100 * t / hz / secs, t, hz
  printf "memory: VmRSS %.1f MiB, Pss %.1f MiB, peak VmHWM %.1f MiB\n", rss / 1024, pss / 1024, hwm / 1024
}'
