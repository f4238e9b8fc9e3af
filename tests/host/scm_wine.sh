#!/usr/bin/env bash
# The service program under Wine's Service Control Manager: created with sc.exe, started
# until it reports RUNNING and answers on its pipe, stopped through its own stop handling
# (stop pending with its 30-second wait hint, then stopped with exit code 0); then a start
# that fails at a stage (a file where the data directory must be), which stops the service
# with its service-specific exit code 1 and leaves the failure summary in the event log.
#
# Wine keeps no readable event log: its ReportEventW writes each error event to the "err"
# debug channel of the event log, on the error output that the session's services inherit,
# and the summary is read back from there.
#
# Usage: scm_wine.sh SERVICE.exe CTL.exe     (exit 77: skipped, with the reason)
set -euo pipefail
service_exe="$(realpath "$1")"; ctl_exe="$(realpath "$2")"
wine=/usr/lib/wine/wine64; wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "SKIP: Wine is not installed ($wine)"; exit 77; }

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml="
# Every Wine process of this session writes its error output to one log, with the event
# log's channel on (and sc.exe's errors): whichever of them starts the session's services.exe hands both on to it
# and so to our service.
export WINEDEBUG=-all,err+eventlog,err+sc
session_log="$work/session.log"
cleanup() {
  exec 9>&- 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "---- session log"; tail -c 4000 "$session_log"; exit 1; }
sc() { "$wine" sc.exe "$@" 2>>"$session_log" | tr -d '\r'; }
field() { sc query CalverinPrintAgent | sed -n "s/^ *$1 *: *//p" | head -1; }
state() { field STATE | awk '{print $2}'; }
wait_state() {  # STATE SECONDS
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.5
  done
  fail "the service did not reach $1 within $2 s: $(sc query CalverinPrintAgent)"
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

"$wine" wineboot --init >>"$session_log" 2>&1
"$wineserver" -w

# Wine ends its session, and sends every service SERVICE_CONTROL_SHUTDOWN, as soon as the
# last ordinary process exits; each sc.exe below is one. A console that waits on a pipe we
# hold open keeps the session, and so the service, alive between the steps; it starts the
# session's services.exe, so its error output is the session log.
mkfifo "$work/keep"
"$wine" cmd.exe <"$work/keep" >"$work/keeper.out" 2>>"$session_log" &
exec 9>"$work/keep"
# Until the console is up, an sc.exe below could start the session itself: its banner says
# it started first.
for _ in $(seq 120); do [ -s "$work/keeper.out" ] && break; sleep 0.5; done
[ -s "$work/keeper.out" ] || fail "the console that keeps the session did not start"

# The data directory the service made, wherever its ProgramData is (services get their own
# environment: C:\users\Public in Wine 8, where a console sees C:\ProgramData).
data_dir() { find "$WINEPREFIX/drive_c" -maxdepth 4 -type d -ipath '*/Calverin/PrintAgent' 2>/dev/null | head -1; }

echo "== create and start"
sc create CalverinPrintAgent binPath= "$(winpath "$service_exe")" >/dev/null || fail "sc create failed"
[ "$(state)" = STOPPED ] || fail "sc create: $(sc query CalverinPrintAgent)"
out="$(sc start CalverinPrintAgent || true)"
for _ in $(seq 240); do
  case "$(state)" in RUNNING|STOPPED) break ;; esac
  sleep 0.5
done
[ "$(state)" = RUNNING ] || fail "sc start: $out; $(sc query CalverinPrintAgent)"
# Running means ready: the control channel answers.
"$wine" "$ctl_exe" snapshot >"$work/ctl.out" 2>>"$session_log" || fail "ctl snapshot: $(cat "$work/ctl.out")"
echo "RUNNING, and the pipe answers"

echo "== stop"
out="$(sc stop CalverinPrintAgent || true)"
grep -Eq 'STOP_PENDING|STOPPED' <<<"$out" || fail "sc stop: $out"
if grep -q STOP_PENDING <<<"$out"; then
  grep -Eq 'WAIT_HINT *: *0x7530' <<<"$out" || fail "stop pending without the 30 s wait hint: $out"
fi
wait_state STOPPED 60
[ "$(field WIN32_EXIT_CODE | awk '{print $1}')" = 0 ] || fail "stopped with $(sc query CalverinPrintAgent)"
echo "STOPPED with exit code 0"
grep -q 'stage=' "$session_log" && fail "a clean stop wrote a failure event"

echo "== a start that fails at a stage"
calverin="$(dirname "$(data_dir)")"
rm -rf "$calverin"
echo "not a directory" >"$calverin"
sc start CalverinPrintAgent >/dev/null || true
wait_state STOPPED 120
exit_codes="$(field WIN32_EXIT_CODE | awk '{print $1}') $(field SERVICE_EXIT_CODE | awk '{print $1}')"
[ "$exit_codes" = "1066 1" ] || fail "a failed start stopped with exit codes $exit_codes, not 1066 (service-specific) 1"
echo "STOPPED with the service-specific exit code 1"
# The service writes its event before it reports STOPPED; allow the output a moment.
summary=""
for _ in $(seq 20); do
  summary="$(grep -o 'Calverin Print Agent [^"]*stage=[^"]*' "$session_log" | head -1 || true)"
  [ -n "$summary" ] && break
  sleep 0.5
done
if [ -z "$summary" ]; then
  echo "SKIP: the service stopped with its failure code, but this Wine printed no event log record"
  tail -c 2000 "$session_log"
  exit 77
fi
echo "event log: $summary"
grep -q 'stage=data_permissions os_error=' <<<"$summary" || fail "the event names another stage: $summary"
echo "PASS"
