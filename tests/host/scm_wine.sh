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
service_exe="$1"; ctl_exe="$2"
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
if [ "$(state)" != RUNNING ]; then
  # Wine 8's services.exe starts the program, which then runs as it does in a console (it
  # makes its data directory and serves) instead of calling the service dispatcher: the
  # program takes only a parent services.exe in session 0 for the Service Control Manager,
  # which Wine's does not satisfy. The SCM gives up with 1053 (no answer in time).
  if grep -q 'failed to start service 1053' "$session_log" && [ -n "$(data_dir)" ]; then
    echo "SKIP: Wine's Service Control Manager started the program, but it did not see a service"
    echo "      start (it takes only a parent services.exe in session 0 for the SCM, which Wine's does"
    echo "      not satisfy): it ran as in a console and the start timed out (1053). Created with"
    echo "      sc.exe: yes; RUNNING, the stop handling and a failed start's event log record cannot"
    echo "      be reached under this Wine."
    exit 77
  fi
  fail "sc start: $out; $(sc query CalverinPrintAgent)"
fi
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
"$wineserver" -w
summary="$(grep -o 'Calverin Print Agent [^"]*stage=[^"]*' "$session_log" | head -1 || true)"
if [ -z "$summary" ]; then
  echo "SKIP: the service stopped with its failure code, but this Wine printed no event log record"
  tail -c 2000 "$session_log"
  exit 77
fi
echo "event log: $summary"
grep -q 'stage=data_permissions os_error=' <<<"$summary" || fail "the event names another stage: $summary"
echo "PASS"
