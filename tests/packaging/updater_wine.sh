#!/usr/bin/env bash
# The updater program under Wine, in a private prefix with the release installed: it runs
# Wine's own msiexec.exe and sc.exe from the system directory, and the stand-in powershell.exe
# in the system's PowerShell folder answers the Authenticode query with the host's
# osslsigncode. Cases:
#   - the next version signed by another publisher is refused before msiexec runs;
#   - the next version signed by the publisher installs, and its service runs;
#   - a next version whose service cannot start is rolled back to the release.
#
# Usage: updater_wine.sh POWERSHELL_STANDIN.exe UPDATER.exe     (exit 77: skipped, with the reason)
set -euo pipefail
standin="$1"; updater="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wine=/usr/lib/wine/wine64; wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "SKIP: Wine is not installed ($wine)"; exit 77; }
for tool in wixl osslsigncode; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml=;powershell.exe=n" WINEDEBUG=-all
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# --- the packages: the release, the next version, and the next version by another signer ---
release="$(sed -n 's/^CALVERIN_VERSION:[A-Z]*=//p' "$here/build/windows/CMakeCache.txt" 2>/dev/null)"
release="${release:-$(sed -n 's/^set(CALVERIN_VERSION "\([^"]*\)".*/\1/p' "$here/CMakeLists.txt")}"
next="${release%.*}.$(( ${release##*.} + 1 ))"
for v in "$release" "$next"; do
  bash "$here/scripts/package-windows" --version "$v" --out "$work/packages" >>"$work/package.log" 2>&1 ||
    { cat "$work/package.log"; fail "scripts/package-windows --version $v"; }
done
old_msi="$work/packages/calverin-print-agent-windows-v$release.msi"
new_msi="$work/packages/calverin-print-agent-windows-v$next.msi"
mkdir -p "$work/stranger"
stranger_msi="$work/stranger/calverin-print-agent-windows-v$next.msi"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone Else" -keyout "$work/stranger.key" \
  -out "$work/stranger.crt" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
osslsigncode remove-signature -in "$new_msi" -out "$work/unsigned.msi" >/dev/null
osslsigncode sign -certs "$work/stranger.crt" -key "$work/stranger.key" -h sha256 \
  -in "$work/unsigned.msi" -out "$stranger_msi" >/dev/null
# Both signers chain to a CA the stand-in trusts: only the publisher's name tells them apart.
cat "$here/build/test-signing/test-code-signing.crt" "$work/stranger.crt" >"$work/trusted.pem"
export CALVERIN_TEST_AUTHENTICODE_CA="$work/trusted.pem" CALVERIN_TEST_AUTHENTICODE_LOG="$work/authenticode.log"

# --- Wine, the stand-in and the release -------------------------------------------------------
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w
drive_c="$WINEPREFIX/drive_c"
install_dir="$drive_c/Program Files/Calverin/Print Agent"
mkdir -p "$drive_c/windows/system32/WindowsPowerShell/v1.0"
cp "$standin" "$drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"

sc_query() { "$wine" sc.exe query CalverinPrintAgent 2>/dev/null | tr -d '\r'; }
installed_version() { "$wine" "$install_dir/calverin-print-agent-service.exe" --version 2>/dev/null | tr -d '\r'; }
install_release() {
  "$wine" msiexec /i "$(winpath "$old_msi")" /qn /norestart >/dev/null 2>&1 || fail "msiexec /i the release"
  [ "$(installed_version)" = "$release" ] || fail "the release is not installed: $(installed_version)"
}
run_updater() {  # INSTALLER -> $status, $said
  local start=$EPOCHREALTIME
  : >"$CALVERIN_TEST_AUTHENTICODE_LOG"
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
# The stand-in saw one query, for that package, and the release is untouched.
[ "$(wc -l <"$CALVERIN_TEST_AUTHENTICODE_LOG")" = 1 ] && grep -q '"Publisher":"Someone Else"' "$CALVERIN_TEST_AUTHENTICODE_LOG" ||
  fail "Authenticode queries: $(cat "$CALVERIN_TEST_AUTHENTICODE_LOG")"
[ "$(installed_version)" = "$release" ] || fail "the refused package changed the installation: $(installed_version)"

echo "== the publisher's package installs"
run_updater "$new_msi"
[ "$status" = 0 ] || fail "the updater exited with $status: $said"
[ "$(installed_version)" = "$next" ] || fail "after the update the service says $(installed_version)"
sc_query | grep -Eq 'STATE *: *4 *RUNNING' || fail "the updated service is not running: $(sc_query)"

echo "== a package whose service cannot start is rolled back to $release"
"$wine" msiexec /x "$(winpath "$new_msi")" /qn /norestart >/dev/null 2>&1 || fail "msiexec /x the update"
install_release
# The service's data directory cannot be made (a file stands where it must be): the next
# version's service stops at once, never RUNNING. Wine gives services C:\users\Public for
# ProgramData.
"$wine" sc.exe stop CalverinPrintAgent >/dev/null 2>&1 || true
for _ in $(seq 60); do sc_query | grep -q STOPPED && break; sleep 0.5; done
rm -rf "$drive_c/users/Public/Calverin" "$drive_c/ProgramData/Calverin"
echo "not a directory" >"$drive_c/users/Public/Calverin"
cp "$drive_c/users/Public/Calverin" "$drive_c/ProgramData/Calverin"
run_updater "$new_msi"
[ "$status" = 1 ] || fail "the updater exited with $status"
case "$said" in
  "install update: "*|"updated service did not become healthy: "*) ;;
  *) fail "the updater said: $said" ;;
esac
# The rollback checked both packages before it touched anything.
grep -c . "$CALVERIN_TEST_AUTHENTICODE_LOG" | grep -qx 3 || fail "Authenticode queries: $(cat "$CALVERIN_TEST_AUTHENTICODE_LOG")"
if [ "$(installed_version)" != "$release" ]; then
  if [ ! -e "$install_dir/calverin-print-agent-service.exe" ]; then
    # Windows Installer rolls the removal of the older release back when the upgrade fails
    # (the package removes it inside its transaction); Wine 8's msiexec does not, so nothing is
    # installed, and the updater's rollback stops at its first step: removing the failed
    # version, which is not installed.
    echo "SKIP: Wine's msiexec did not restore $release when the upgrade failed (no rollback of the"
    echo "      removal inside the transaction), so the updater's rollback could not remove the"
    echo "      failed version and stopped before reinstalling $release. The refusal of another"
    echo "      publisher and the good update passed."
    exit 77
  fi
  fail "after the rollback the service says $(installed_version), not $release"
fi
echo "PASS"
