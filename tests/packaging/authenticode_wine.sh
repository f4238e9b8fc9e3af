#!/usr/bin/env bash
# The updater's own Authenticode check (WinVerifyTrust and the signer read from the signature,
# through system_view) on real packages under Wine, with the test signing root trusted in a
# private prefix:
#   - the release's package: valid, signed by the publisher;
#   - the same package signed by another (trusted) company: valid, signed by that company;
#   - the package without its signature: unsigned;
#   - a signed program changed after signing: not valid.
# Windows also refuses a signed package changed after signing and a signer whose root is not
# trusted; Wine 8's wintrust accepts both. Each is run, and when Wine accepts it the test ends
# with SKIP and the proof, after every other check has passed.
#
# Usage: authenticode_wine.sh SYSTEM_VIEW.exe     (exit 77: skipped, with the reason)
set -euo pipefail
view="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tests/packaging/wine_packages.sh"
command -v msibuild >/dev/null || { echo "SKIP: msibuild is not installed (scripts/setup installs it)"; exit 77; }

package "$release" "$work/packages"; signed="$package_path"
test_cert="$here/build/test-signing/test-code-signing.crt"
resign() {  # IN OUT CN: the package signed by a throw-away certificate of that name
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$3" -keyout "$work/$3.key" -out "$work/$3.crt" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  osslsigncode remove-signature -in "$1" -out "$work/resign.tmp" >/dev/null
  osslsigncode sign -certs "$work/$3.crt" -key "$work/$3.key" -h sha256 -in "$work/resign.tmp" -out "$2" >/dev/null
  rm -f "$work/resign.tmp"
}
mkdir -p "$work/cases"
osslsigncode remove-signature -in "$signed" -out "$work/cases/unsigned.msi" >/dev/null
resign "$signed" "$work/cases/other-company.msi" "Someone Else"
resign "$signed" "$work/cases/untrusted-root.msi" "Calverin"
# A table changed after signing: the signature no longer matches the package's contents.
cp "$signed" "$work/cases/changed.msi"
msibuild "$work/cases/changed.msi" -q "UPDATE \`Property\` SET \`Value\` = '0' WHERE \`Property\` = 'ARPNOMODIFY'"
verdict="$(osslsigncode verify -CAfile "$test_cert" -in "$work/cases/changed.msi" 2>&1 || true)"
grep -q MISMATCH <<<"$verdict" || fail "changing the package did not break its signature"
# A signed program with one byte changed.
msiextract -C "$work/files" "$signed" >/dev/null
cp "$(find "$work/files" -name calverin-print-agent-ctl.exe)" "$work/cases/changed-program.exe"
printf '\x00' | dd of="$work/cases/changed-program.exe" bs=1 seek=1024 conv=notrunc 2>/dev/null
cp "$signed" "$work/cases/release.msi"

boot_prefix
"$wine" "$view" trust-root "$(winpath "$test_cert")" >/dev/null || fail "could not trust the test signing root"
"$wine" "$view" trust-root "$(winpath "$work/Someone Else.crt")" >/dev/null || fail "could not trust the other company's root"

says() {  # FILE -> the check's line for it
  "$wine" "$view" signature "$(winpath "$work/cases/$1")" 2>&1 | tr -d '\r'
}
expect() {  # FILE OUTCOME SIGNER
  local line
  line="$(says "$1")"
  printf '   %s\n' "$line"
  case "$line" in
    "$1: $2 signer=$3"|"$1: $2 signer=$3 reason="*) ;;
    *) fail "expected $1: $2 signer=$3" ;;
  esac
}
echo "== what Wine's wintrust judges as Windows does"
expect release.msi valid Calverin
expect other-company.msi valid "Someone Else"
expect unsigned.msi unsigned ""
expect changed-program.exe "not valid" Calverin

echo "== what Windows refuses"
limits=()
for case in changed.msi untrusted-root.msi; do
  line="$(says "$case")"
  printf '   %s\n' "$line"
  case "$line" in
    "$case: not valid signer=Calverin reason="*) ;;
    "$case: valid signer=Calverin")
      if [ "$case" = changed.msi ]; then
        proof="$(WINEDEBUG=fixme+wintrust "$wine" "$view" signature "$(winpath "$work/cases/$case")" 2>&1 |
          tr -d '\r' | grep -m1 'Cannot verify hash' || true)"
        limits+=("a signed package changed after signing is accepted: Wine's wintrust does not check an MSI's hash${proof:+ ($proof)}")
      else
        limits+=("a self-signed signer that is not among the trusted roots is accepted: Wine's chain check does not require a trusted root")
      fi ;;
    *) fail "unexpected answer for $case" ;;
  esac
done
if [ "${#limits[@]}" -gt 0 ]; then
  echo "SKIP: every other check passed; what Wine 8 cannot judge (Windows refuses both):"
  for l in "${limits[@]}"; do echo "      - $l"; done
  exit 77
fi
echo PASS
