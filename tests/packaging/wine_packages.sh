# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the caller sets `here` and uses what it sets
# Sourced by the Windows Installer tests under Wine (msi_wine.sh, updater_wine.sh): the checks
# that skip, a scratch directory with a private Wine prefix that goes at exit, and the release's
# and the next version's packages made by scripts/package-windows.
#
# Before sourcing: `here` (the clone) and, optionally, `dll_overrides` (added to Wine's).
# After: wine, wineserver, work, fail, winpath, release, next, package, boot_prefix, sc_query,
# service_running, installed_version; at_exit adds a command to the clean-up.
wine=/usr/lib/wine/wine64; wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "SKIP: Wine is not installed ($wine)"; exit 77; }
for tool in wixl osslsigncode; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

# The packages are built from the tree as it is; setting the machine up is not the test's job.
export CALVERIN_SKIP_SETUP=1
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml=${dll_overrides:+;$dll_overrides}" WINEDEBUG=-all
exit_commands=()
at_exit() { exit_commands+=("$1"); }
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  local command
  for command in "${exit_commands[@]}"; do eval "$command" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The release is the Windows build's version; the next one counts its last number up.
release="$(sed -n 's/^CALVERIN_VERSION:[A-Z]*=//p' "$here/build/windows/CMakeCache.txt" 2>/dev/null || true)"
release="${release:-$(sed -n 's/^set(CALVERIN_VERSION "\([^"]*\)".*/\1/p' "$here/CMakeLists.txt")}"
next="${release%.*}.$(( ${release##*.} + 1 ))"

# package VERSION DIR: the signed package of that version in DIR; its path in $package_path.
package() {
  bash "$here/scripts/package-windows" --version "$1" --out "$2" >>"$work/package.log" 2>&1 ||
    { cat "$work/package.log"; fail "scripts/package-windows --version $1"; }
  package_path="$2/calverin-print-agent-windows-v$1.msi"
}

# A fresh prefix; drive_c and install_dir say where things land in it.
boot_prefix() {
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  drive_c="$WINEPREFIX/drive_c"
  install_dir="$drive_c/Program Files/Calverin/Print Agent"
}

# The installed service as the Service Control Manager and its own --version see it.
sc_query() { "$wine" sc.exe query CalverinPrintAgent 2>/dev/null | tr -d '\r'; }
service_running() { sc_query | grep -Eq 'STATE *: *4 *RUNNING'; }
installed_version() { "$wine" "$install_dir/calverin-print-agent-service.exe" --version 2>/dev/null | tr -d '\r'; }
