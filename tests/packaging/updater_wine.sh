#!/usr/bin/env bash
# The update road under Wine, in a private prefix with the release installed and the test
# signing root trusted. The updater runs Wine's own msiexec.exe and sc.exe from the system
# directory and checks each package's signature in its own process. Cases:
#   - the next version signed by another publisher is refused before msiexec runs;
#   - the next version, signed by the publisher and named by a manifest signed with
#     calverin-update-sign, is served by the cloud simulator's update host; the desktop
#     program's update steps (update_fetch) check it, download it and the release's package
#     for rollback, and start the installed updater, which installs it: its service runs;
#   - a next version whose service cannot start (its service is installed with an option the
#     program refuses; the package re-signed by the publisher) is rolled back to the release.
#
# Usage: updater_wine.sh SYSTEM_VIEW.exe UPDATER.exe UPDATE_FETCH.exe
#        (exit 77: skipped, with the reason). The simulator and the signing tool come from the
#        Linux debug build (CALVERIN_LINUX_BUILD_DIR moves it).
set -euo pipefail
view="$1"; updater="$2"; fetch="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tests/packaging/wine_packages.sh"
linux_build="${CALVERIN_LINUX_BUILD_DIR:-$here/build/debug}"
sim="$linux_build/tools/cloud-sim/calverin-cloud-sim"
sign_tool="$linux_build/tools/update-sign/calverin-update-sign"
for tool in "$sim" "$sign_tool"; do
  [ -x "$tool" ] || { echo "SKIP: $tool is not built: build the Linux debug preset first"; exit 77; }
done

sim_pid=""
stop_sim() { [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null; }
at_exit stop_sim

# --- the packages: the release, the next version, the next version by another signer, and
# --- a next version whose service cannot start ------------------------------------------------
package "$release" "$work/packages"; old_msi="$package_path"
package "$next" "$work/packages"; new_msi="$package_path"
test_cert="$here/build/test-signing/test-code-signing.crt" test_key="$here/build/test-signing/test-code-signing.key"
mkdir -p "$work/stranger" "$work/broken"
stranger_msi="$work/stranger/calverin-print-agent-windows-v$next.msi"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone Else" -keyout "$work/stranger.key" \
  -out "$work/stranger.crt" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
osslsigncode remove-signature -in "$new_msi" -out "$work/unsigned.msi" >/dev/null
osslsigncode sign -certs "$work/stranger.crt" -key "$work/stranger.key" -h sha256 \
  -in "$work/unsigned.msi" -out "$stranger_msi" >/dev/null
broken_msi="$work/broken/calverin-print-agent-windows-v$next.msi"
cp "$work/unsigned.msi" "$work/broken-unsigned.msi"
msibuild "$work/broken-unsigned.msi" -q "UPDATE \`ServiceInstall\` SET \`Arguments\` = '--no-such-option'"
osslsigncode sign -certs "$test_cert" -key "$test_key" -h sha256 -in "$work/broken-unsigned.msi" -out "$broken_msi" >/dev/null

# --- Wine, the trusted roots and the release --------------------------------------------------
boot_prefix
# Both signers are trusted: only the publisher's name tells them apart.
for cert in "$test_cert" "$work/stranger.crt"; do
  "$wine" "$view" trust-root "$(winpath "$cert")" >/dev/null || fail "could not trust $cert"
done

# Set-up installs and removals wait their turn: an installation the updater started may still
# be finishing (its files and service come before the end of its transaction), and Windows
# Installer refuses another one until then.
msiexec_settled() {  # ACTION MSI
  local _
  for _ in $(seq 60); do
    "$wine" msiexec "$1" "$(winpath "$2")" /qn /norestart >/dev/null 2>&1 && return 0
    sleep 1
  done
  fail "msiexec $1 $(basename "$2")"
}
install_release() {
  msiexec_settled /i "$old_msi"
  [ "$(installed_version)" = "$release" ] || fail "the release is not installed: $(installed_version)"
}
# Whether an updater of this prefix still runs (the desktop program starts it and does not wait).
updater_running() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | grep -q 'calverin-print-agent-updater.exe' || continue
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
run_updater() {  # INSTALLER -> $status, $said
  local start=$EPOCHREALTIME
  status=0
  "$wine" "$updater" --installer "$(winpath "$1")" --rollback "$(winpath "$old_msi")" \
    >"$work/updater.out" 2>"$work/updater.err" || status=$?
  said="$(tr -d '\r' <"$work/updater.err" | { grep -v '^[0-9a-f]*:\(err\|fixme\|warn\)' || true; } | tail -1)"
  printf '   updater: exit %s in %.1f s%s\n' "$status" "$(awk "BEGIN {print $EPOCHREALTIME - $start}")" "${said:+: $said}"
}
install_release

echo "== another publisher's package is refused before msiexec runs"
run_updater "$stranger_msi"
[ "$status" = 1 ] || fail "the updater exited with $status"
[ "$said" = "installer publisher does not match Calverin" ] || fail "the updater said: $said"
[ "$(installed_version)" = "$release" ] || fail "the refused package changed the installation: $(installed_version)"
echo "== an unsigned package is refused"
run_updater "$work/unsigned.msi"
{ [ "$status" = 1 ] && [ "$said" = "installer Authenticode signature is not valid" ]; } || fail "the updater exited with $status: $said"
[ "$(installed_version)" = "$release" ] || fail "the refused package changed the installation: $(installed_version)"

echo "== the update road: signed manifest, update host, the desktop's downloads, the updater"
ports="$(python3 -c 'import socket
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' | tr '\n' ' ')"
read -r cloud_port update_port <<<"$ports"
origin="https://127.0.0.1:$update_port"
"$sign_tool" keygen --secret-key "$work/update.key" >"$work/update.pub"
for v in "$release" "$next"; do  # the release's package stays at its address; the manifest names the next
  "$sign_tool" manifest --secret-key "$work/update.key" --installer "$work/packages/calverin-print-agent-windows-v$v.msi" \
    --version "$v" --origin "$origin" --notes "Test release." --root "$work/site" >/dev/null
done
"$sim" --listen "127.0.0.1:$cloud_port" --ca-out "$work/ca.pem" --update-listen "127.0.0.1:$update_port" \
  --update-root "$work/site" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ca.pem" ] && "$sim" admin --url "https://127.0.0.1:$cloud_port" --ca "$work/ca.pem" \
    GET /admin/update-host >/dev/null 2>&1 && break
  sleep 0.2
done
# The service's latest log lines, for a failure message.
service_log() { find "$drive_c" -ipath '*/Calverin/PrintAgent/logs/*.log' -type f -print0 2>/dev/null |
  xargs -0r ls -t | head -1 | xargs -r tail -n 5; }
rm -rf "$work/downloads"; mkdir -p "$work/downloads"
start=$EPOCHREALTIME
"$wine" "$fetch" --origin "$origin" --ca "$(winpath "$work/ca.pem")" --key "$(cat "$work/update.pub")" \
  --current "$release" --dir "$(winpath "$work/downloads")" \
  --updater 'C:\Program Files\Calverin\Print Agent\calverin-print-agent-updater.exe' >"$work/fetch.out" 2>&1 ||
  { tr -d '\r' <"$work/fetch.out"; fail "the desktop's update steps failed"; }
for v in "$release" "$next"; do
  cmp -s "$work/downloads/calverin-print-agent-windows-v$v.msi" "$work/packages/calverin-print-agent-windows-v$v.msi" ||
    fail "the download of $v is missing or differs: $(ls "$work/downloads")"
done
# The updater runs on its own (the desktop program does not wait for it) until the update is
# installed and its service runs, or until it has rolled back. The installed updater is itself
# one of the files the package replaces, so Windows Installer finishes with 3010 (the rest at
# the next restart).
for _ in $(seq 20); do updater_running && break; sleep 0.5; done
for _ in $(seq 480); do updater_running || break; sleep 0.5; done
! updater_running || fail "the updater is still running after 4 minutes"
[ "$(installed_version)" = "$next" ] ||
  fail "the updater did not install $next: the service says $(installed_version); the desktop's steps said:
$(tr -d '\r' <"$work/fetch.out"); the service's log: $(service_log)"
service_running || fail "the updated service is not running: $(sc_query)"
printf '   checked, downloaded both packages, updated to %s in %.1f s\n' "$next" "$(awk "BEGIN {print $EPOCHREALTIME - $start}")"

echo "== a package whose service cannot start is rolled back to $release"
msiexec_settled /x "$new_msi"
install_release
run_updater "$broken_msi"
[ "$status" = 1 ] || fail "the updater exited with $status"
case "$said" in
  "install update: "*|"updated service did not become healthy: "*) ;;
  *) fail "the updater said: $said" ;;
esac
# Wine's msiexec does not roll the failed upgrade's removal of the release back, as Windows
# Installer does; the updater's rollback then finds the failed version not installed and
# installs the release again all the same.
[ "$(installed_version)" = "$release" ] || fail "after the rollback the service says $(installed_version), not $release"
for _ in $(seq 60); do service_running && break; sleep 0.5; done
service_running || fail "the restored service is not running: $(sc_query)"
echo "PASS"
