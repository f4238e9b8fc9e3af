#!/usr/bin/env bash
# The Windows Installer package under Wine, in a private prefix: scripts/package-windows
# builds and signs the release and the next one; then
#   - msiexec /i puts the signed programs in place, registers the service CalverinPrintAgent
#     (sc query knows it), the Start-menu shortcut, the log-on start and the event source;
#   - a start of the installed service that fails at a stage writes its event, whose text as
#     Event Viewer shows it (the registered message file's message) is the failure summary;
#   - the next version's package upgrades it: its files replace the older ones and one product
#     stays registered, also after a rebuild of the same version is installed over it;
#   - msiexec /x removes all of it but the data in ProgramData.
# It prints the package sizes and the time of each msiexec run.
#
# Usage: msi_wine.sh SYSTEM_VIEW.exe    (exit 77: skipped, with the reason)
set -euo pipefail
view="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tests/packaging/wine_packages.sh"

# --- the packages ---------------------------------------------------------------------------
echo "== packages $release and $next"
package "$release" "$work/old"; old_msi="$package_path"
package "$next" "$work/new"; new_msi="$package_path"
# The same version packaged again: a new product code, the same files.
package "$next" "$work/again"; again_msi="$package_path"
printf '   %s: %s bytes\n' "$(basename "$old_msi")" "$(stat -c %s "$old_msi")" "$(basename "$new_msi")" "$(stat -c %s "$new_msi")"
test_cert="$here/build/test-signing/test-code-signing.crt"
for msi in "$old_msi" "$new_msi"; do
  osslsigncode verify -in "$msi" -CAfile "$test_cert" >/dev/null 2>&1 ||
    fail "$(basename "$msi") is not signed by the build's test certificate"
done

# --- Wine ---------------------------------------------------------------------------------
boot_prefix
# Windows resolves the all-users Start menu to ProgramData; Wine 8 gives its ProgramMenuFolder
# the installing user's Roaming folder even for a per-machine package. The shortcut is looked
# for where msiexec put the menu, and the difference is said.
shortcut=""
find_shortcut() {
  local menu
  menu="$(log_says '^Property\(S\): ProgramMenuFolder = ' | head -1 | sed 's/.* = //; s/\\$//')"
  [ -n "$menu" ] || return 0
  menu="$drive_c/${menu#C:\\}"
  shortcut="${menu//\\//}/Calverin Print Agent.lnk"
  case "$shortcut" in
    "$drive_c/ProgramData/"*) ;;
    *) echo "   note: Wine's all-users Start menu is the installing user's (${shortcut#"$drive_c"/})" ;;
  esac
}
programs=(calverin-print-agent-service calverin-print-agent calverin-print-agent-updater calverin-print-agent-ctl)

msiexec() {  # ACTION MSI -> sets $took (seconds) and $rc; the log stays in $work/msiexec.log
  local start=$EPOCHREALTIME
  rc=0
  "$wine" msiexec "$1" "$(winpath "$2")" /qn /norestart /l*v "$(winpath "$work/msiexec.log")" >/dev/null 2>&1 || rc=$?
  took="$(awk "BEGIN {print $EPOCHREALTIME - $start}")"
  printf '   msiexec %s %s: exit %s, %.1f s\n' "$1" "$(basename "$2")" "$rc" "$took"
}
log_says() { tr -d '\r' <"$work/msiexec.log" | grep -E "$1" | head -5 || true; }
reg_query() { "$wine" reg.exe query "$@" 2>/dev/null | tr -d '\r'; }
products() {  # the registered products named Calverin Print Agent, one "version" line each
  reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY/ {name=""; ver=""} /DisplayName/ && /Calverin Print Agent/ {name=1} /DisplayVersion/ {ver=$NF} name && ver {print ver; name=""}'
}

# The data the service keeps is the operator's: it must outlive the product.
data_dir="$drive_c/ProgramData/Calverin/PrintAgent"
mkdir -p "$data_dir/journal"
echo "kept" >"$data_dir/credentials.bin"

echo "== install $release"
msiexec /i "$old_msi"
[ "$rc" = 0 ] || { log_says 'Error|error|failed|Return value [^1]'; fail "msiexec /i $(basename "$old_msi") exited with $rc"; }
install_took="$took"
for p in "${programs[@]}"; do
  [ -f "$install_dir/$p.exe" ] || fail "$p.exe is not installed in $install_dir"
  osslsigncode verify -in "$install_dir/$p.exe" -CAfile "$test_cert" >/dev/null 2>&1 ||
    fail "the installed $p.exe is not the signed program"
done
[ "$(installed_version)" = "$release" ] || fail "the installed service says $(installed_version), not $release"
sc_query | grep -q 'SERVICE_NAME: CalverinPrintAgent' || fail "sc query does not know the service: $(sc_query)"
# StartServices waits for the service: a finished installation has it running.
service_running || fail "the installed service is not running: $(sc_query)"
find_shortcut
{ [ -n "$shortcut" ] && [ -f "$shortcut" ]; } || fail "no Start-menu shortcut at ${shortcut:-(the log names no ProgramMenuFolder)}"
# Not advertised: the link leads to the program itself (an advertised one to the feature),
# with the product's icon.
strings -a -el "$shortcut" | grep -qx 'calverin-print-agent.exe' || fail "the shortcut does not lead to the program"
strings -a -el "$shortcut" | grep -q 'CalverinPrintAgent.ico$' || fail "the shortcut has no icon"
reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' /v CalverinPrintAgent |
  grep -q 'calverin-print-agent.exe' || fail "no log-on start of the desktop program"
[ "$(products)" = "$release" ] || fail "registered products after install: $(products | tr '\n' ' ')"
events='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CalverinPrintAgent'
reg_query "$events" /v EventMessageFile |
  grep -Eq 'REG_EXPAND_SZ +C:\\Program Files\\Calverin\\Print Agent\\calverin-print-agent-service\.exe$' ||
  fail "the event source's message file is not the service program: $(reg_query "$events")"
reg_query "$events" /v TypesSupported | grep -Eq 'REG_DWORD +0x7$' || fail "TypesSupported: $(reg_query "$events")"
echo "   files, service, shortcut, log-on start and event source in place"

echo "== a start that fails at a stage, and its event as Event Viewer shows it"
# Wine keeps no event log: ReportEventW writes each error event to the "eventlog" debug channel
# on the error output that the session's services inherit. A console that waits on a pipe we
# hold open starts the next session (the installation's has ended with its last process) and
# keeps it, with the channel on and its error output in a log, while the service fails.
"$wineserver" -w
session_log="$work/session.log"
mkfifo "$work/keep"
WINEDEBUG=-all,err+eventlog "$wine" cmd.exe <"$work/keep" >"$work/keeper.out" 2>>"$session_log" &
exec 9>"$work/keep"
at_exit 'exec 9>&-'
# Until the console is up, any other Wine program (the sc.exe below) could start the session
# itself, and the services would write to that program's error output instead: its banner
# says it started first.
for _ in $(seq 120); do [ -s "$work/keeper.out" ] && break; sleep 0.5; done
[ -s "$work/keeper.out" ] || fail "the console that keeps the session did not start"
field() { sc_query | sed -n "s/^ *$1 *: *//p" | head -1 | awk '{print $1}'; }
wait_state() {  # STATE: within a minute
  local _
  for _ in $(seq 120); do [ "$(sc_query | sed -n 's/^ *STATE *: *[0-9]* *//p')" = "$1" ] && return 0; sleep 0.5; done
  fail "the service did not reach $1: $(sc_query)"
}
wait_state RUNNING
"$wine" sc.exe stop CalverinPrintAgent >/dev/null 2>&1 || true
wait_state STOPPED
# A file where the service's data directory must be (wherever its ProgramData is: Wine gives
# services C:\users\Public); the directories and what they hold are put back afterwards.
blocked=()
for d in "$drive_c/users/Public/Calverin" "$drive_c/ProgramData/Calverin"; do
  [ -e "$d" ] && mv "$d" "$d.aside"
  echo "not a directory" >"$d"
  blocked+=("$d")
done
"$wine" sc.exe start CalverinPrintAgent >/dev/null 2>&1 || true
wait_state STOPPED
[ "$(field WIN32_EXIT_CODE) $(field SERVICE_EXIT_CODE)" = "1066 1" ] ||
  fail "the failed start stopped with $(sc_query)"
summary=""
for _ in $(seq 20); do
  # The channel prints the text as a C string: backslashes doubled.
  summary="$(grep -ao 'Calverin Print Agent [^"]*stage=[^"]*' "$session_log" | head -1 | sed 's/\\\\/\\/g' || true)"
  [ -n "$summary" ] && break
  sleep 0.5
done
[ -n "$summary" ] || fail "no event was written for the failed start: $(tail -c 2000 "$session_log")"
shown="$("$wine" "$view" event-text CalverinPrintAgent 1 "$summary" | tr -d '\r')"
printf '   Event Viewer (Error, source CalverinPrintAgent, event ID 1): %s\n' "$shown"
[ "$shown" = "$summary" ] || fail "Event Viewer would show another text than the summary \"$summary\""
for d in "${blocked[@]}"; do
  rm -f "$d"
  [ ! -e "$d.aside" ] || mv "$d.aside" "$d"
done
"$wine" sc.exe start CalverinPrintAgent >/dev/null 2>&1 || true
wait_state RUNNING
exec 9>&-
"$wineserver" -w

echo "== upgrade to $next"
msiexec /i "$new_msi"
[ "$rc" = 0 ] || { log_says 'Error|error|failed|Return value [^1]'; fail "msiexec /i $(basename "$new_msi") exited with $rc"; }
upgrade_took="$took"
[ "$(installed_version)" = "$next" ] || fail "after the upgrade the service says $(installed_version), not $next"
[ "$(products)" = "$next" ] || fail "registered products after the upgrade: $(products | tr '\n' ' ')"
service_running || fail "the upgraded service is not running: $(sc_query)"

echo "== the same version again: the same package, then a rebuild of it"
msiexec /i "$new_msi"
[ "$rc" = 0 ] || { log_says 'Error|error|failed|Return value [^1]'; fail "installing the installed package again exited with $rc"; }
msiexec /i "$again_msi"
[ "$rc" = 0 ] || { log_says 'Error|error|failed|Return value [^1]'; fail "installing a rebuild of $next exited with $rc"; }
[ "$(products)" = "$next" ] || fail "registered products after the same version again: $(products | tr '\n' ' ')"
[ "$(installed_version)" = "$next" ] || fail "after the same version again the service says $(installed_version)"

echo "== uninstall"
msiexec /x "$again_msi"
[ "$rc" = 0 ] || { log_says 'Error|error|failed|Return value [^1]'; fail "msiexec /x exited with $rc"; }
uninstall_took="$took"
# msiexec waits for the service to report STOPPED, but its process may still be ending when
# the files are removed. Windows then deletes the program at the next restart; Wine 8 keeps it.
in_use_left=0
if [ "$(find "$drive_c/Program Files/Calverin" -type f 2>/dev/null)" = "$install_dir/calverin-print-agent-service.exe" ]; then
  in_use_left=1
  echo "   note: Wine left the service's program behind (still running when its file was removed)"
else
  [ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir" | head)"
fi
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left behind"
reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' /v CalverinPrintAgent | grep -q calverin &&
  fail "the log-on start is left behind"
[ -z "$(products)" ] || fail "still registered: $(products | tr '\n' ' ')"
if sc_query | grep -q 'SERVICE_NAME: CalverinPrintAgent'; then fail "the service is still registered: $(sc_query)"; fi
[ "$(cat "$data_dir/credentials.bin" 2>/dev/null)" = kept ] || fail "the uninstall removed the data in ProgramData"

printf '   install %.1f s, upgrade %.1f s, uninstall %.1f s under Wine\n' "$install_took" "$upgrade_took" "$uninstall_took"
if [ "$in_use_left" = 1 ]; then
  echo "SKIP: everything else passed, but the removal left calverin-print-agent-service.exe behind: the"
  echo "      service's process can still be ending after it reported STOPPED when msiexec removes"
  echo "      the files, and Wine's msiexec does not schedule a file in use for removal at the next"
  echo "      restart as Windows Installer does."
  exit 77
fi
echo PASS
