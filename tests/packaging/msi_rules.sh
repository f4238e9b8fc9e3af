#!/usr/bin/env bash
# The installer check (packaging/windows/msi-tool check) on the release's package, and on
# copies of it broken one rule at a time with msibuild: each must fail with that rule named.
# Then the finishing step's failures: a program without a version resource, and a file that
# is not a Windows Installer database, each stop it with the tool's message.
#
# Usage: msi_rules.sh         (exit 77: skipped, with the reason)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tool="$here/packaging/windows/msi-tool"
for t in wixl msibuild msiinfo msiextract osslsigncode; do
  command -v "$t" >/dev/null || { echo "SKIP: $t is not installed (scripts/setup installs it)"; exit 77; }
done
/usr/bin/python3 -c 'import pefile' 2>/dev/null || { echo "SKIP: python3-pefile is not installed (scripts/setup installs it)"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

version="$(sed -n 's/^CALVERIN_VERSION:[A-Z]*=//p' "$here/build/windows/CMakeCache.txt" 2>/dev/null)"
version="${version:-$(sed -n 's/^set(CALVERIN_VERSION "\([^"]*\)".*/\1/p' "$here/CMakeLists.txt")}"
bash "$here/scripts/package-windows" --version "$version" --out "$work" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package-windows"; }
msi="$work/calverin-print-agent-windows-v$version.msi"
# The package build ran the check; its rules and the version resources it read are the figures.
sed -n '/^installer check of/,/^   \//p' "$work/package.log" | sed '$d'

q() { printf '%s' "$1" | sed "s/'/''/g"; }
failures=0
# RULE (a part of its line) | msibuild ARGUMENTS that break it (one -q query, or -s for the summary)
while IFS='|' read -r rule how; do
  [ -n "$rule" ] || continue
  broken="$work/broken.msi"
  cp "$msi" "$broken"
  case "$how" in
    -s*) eval "msibuild \"\$broken\" $how" >/dev/null 2>&1 ;;
    *) msibuild "$broken" -q "$how" >/dev/null 2>&1 ;;
  esac || { echo "FAIL: could not break the package for: $rule"; failures=$((failures + 1)); continue; }
  status=0
  "$tool" check "$broken" "$version" >"$work/check.out" 2>&1 || status=$?
  if [ "$status" = 1 ] && grep -q "^   FAIL .*$rule" "$work/check.out"; then
    printf '   refused: %s\n' "$(grep -m1 "^   FAIL .*$rule" "$work/check.out" | sed 's/^   FAIL //')"
  else
    echo "FAIL: breaking \"$rule\" gave status $status:"; cat "$work/check.out"
    failures=$((failures + 1))
  fi
done <<'EOF'
template is x64;1033|-s "Installation Database" "Calverin" "Intel;1033"
GUIDs are upper case|UPDATE `Property` SET `Value` = '{507fb299-3179-4f03-bd80-996fca5616c9}' WHERE `Property` = 'UpgradeCode'
GUIDs are upper case|UPDATE `Component` SET `ComponentId` = '{d6048cd7-f7c5-52cd-9a40-d2ecdf456441}' WHERE `Component` = 'Service'
shortcut is not advertised|UPDATE `Shortcut` SET `Target` = 'PrintAgent'
shortcut is not advertised|UPDATE `Shortcut` SET `Icon_` = ''
shortcut is not advertised|UPDATE `Registry` SET `Root` = 2 WHERE `Registry` = 'StartMenuKeyPath'
service is vital|UPDATE `ServiceInstall` SET `ErrorControl` = 1
cannot be made absent|UPDATE `Feature` SET `Attributes` = 0
failure actions|DROP TABLE `MsiServiceConfigFailureActions`
failure actions|UPDATE `MsiServiceConfigFailureActions` SET `Actions` = '1[~]0[~]0'
failure actions|UPDATE `MsiServiceConfigFailureActions` SET `ResetPeriod` = 0
failure actions|DELETE FROM `InstallExecuteSequence` WHERE `Action` = 'MsiConfigureServices'
failure actions|DROP TABLE `MsiServiceConfig`
event source registered|DELETE FROM `Registry` WHERE `Registry` = 'EventMessageFile'
event source registered|UPDATE `Registry` SET `Value` = '[#ServiceExe]' WHERE `Registry` = 'EventMessageFile'
every File row is versioned|UPDATE `File` SET `Version` = '' WHERE `File` = 'ControlExe'
every File row is versioned|INSERT INTO `MsiFileHash` (`File_`, `Options`, `HashPart1`, `HashPart2`, `HashPart3`, `HashPart4`) VALUES ('UpdaterExe', 0, 1, 2, 3, 4)
version resource|UPDATE `File` SET `Version` = '0.1.0.4' WHERE `File` = 'DesktopExe'
RemoveExistingProducts comes after InstallInitialize|UPDATE `InstallExecuteSequence` SET `Sequence` = 1450 WHERE `Action` = 'RemoveExistingProducts'
come as short|UPDATE `Directory` SET `DefaultDir` = 'Print Agent' WHERE `Directory` = 'INSTALLDIR'
come as short|UPDATE `File` SET `FileName` = 'calverin-print-agent.exe' WHERE `File` = 'DesktopExe'
EOF

echo "== the finishing step stops with the tool's message"
mkdir -p "$work/stage"
finish_fails() {  # MSI EXPECTED-MESSAGE-PART
  local status=0
  "$tool" finish "$1" "$work/stage" >"$work/finish.out" 2>&1 || status=$?
  if [ "$status" = 1 ] && grep -q "$2" "$work/finish.out"; then
    printf '   refused: %s\n' "$(tail -1 "$work/finish.out")"
  else
    echo "FAIL: finish gave status $status, not a message with \"$2\":"; cat "$work/finish.out"
    failures=$((failures + 1))
  fi
}
# Programs that carry no version resource: the File rows cannot be versioned.
for f in calverin-print-agent-service calverin-print-agent calverin-print-agent-updater calverin-print-agent-ctl; do
  echo "not a program" >"$work/stage/$f.exe"
done
cp "$msi" "$work/unversioned.msi"
finish_fails "$work/unversioned.msi" "is not a Windows program"
echo "not a database" >"$work/garbage.msi"
finish_fails "$work/garbage.msi" "msiinfo failed"

[ "$failures" = 0 ] || fail "$failures cases"
echo PASS
