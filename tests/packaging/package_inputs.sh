#!/usr/bin/env bash
# scripts/package-windows refuses bad signing inputs with a clear message, and leaves no
# package behind: a table of cases, each run into an empty output folder.
#
# Usage: package_inputs.sh        (exit 77: skipped, with the reason)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
for tool in wixl osslsigncode openssl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
# Setting the machine up is not the test's job.
export CALVERIN_SKIP_SETUP=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

certificate() {  # NAME CN DAYS [EXTRA openssl req ARGS]
  local name="$1" cn="$2" days="$3"; shift 3
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=$cn" -keyout "$name.key" -out "$name.crt" \
    -addext "extendedKeyUsage=codeSigning" "$@" 2>/dev/null
}
certificate good Calverin 30
certificate other Calverin 30
certificate stranger "Someone Else" 30
# Expired: a self-signed certificate of 2020, made with a throw-away CA database.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Calverin" -keyout old.key -out old.csr 2>/dev/null
touch index.txt && echo 01 >serial
printf '[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' >ca.cnf
openssl ca -batch -config ca.cnf -selfsign -keyfile old.key -in old.csr \
  -startdate 20200101000000Z -enddate 20200102000000Z -out expired.crt >/dev/null 2>&1
echo "not a certificate" >garbage.crt
touch unreadable.crt && chmod 000 unreadable.crt

failures=0
# ARGS | MESSAGE (the whole line on the error output)
while IFS='|' read -r args message; do
  [ -n "$args" ] || continue
  out="$work/out-$RANDOM"
  status=0
  # shellcheck disable=SC2086
  bash "$here/scripts/package-windows" $args --out "$out" >"$work/stdout" 2>"$work/stderr" || status=$?
  got="$(tail -1 "$work/stderr")"
  if [ "$status" != 1 ] || [ "$got" != "package-windows: $message" ]; then
    echo "FAIL: $args: exit $status, said: $got"; echo "      wanted: package-windows: $message"; failures=$((failures + 1))
  elif [ -n "$(find "$out" -name '*.msi' 2>/dev/null)" ]; then
    echo "FAIL: $args: a package was left in $out"; failures=$((failures + 1))
  else
    echo "ok: $args"
  fi
done <<'CASES'
--cert missing.crt --key good.key|signing certificate missing.crt is missing or unreadable
--cert good.crt --key missing.key|signing key missing.key is missing or unreadable
--cert good.crt|--cert needs --key (the certificate's private key)
--key good.key|--key needs --cert (the code-signing certificate)
--cert garbage.crt --key good.key|signing certificate garbage.crt is not an X.509 certificate (PEM or DER)
--cert good.crt --key other.key|signing key other.key does not belong to the certificate good.crt
--cert expired.crt --key old.key|signing certificate expired.crt has expired
--cert good.crt --key good.key --key-pass-file missing.txt|key passphrase file missing.txt is missing or unreadable
--version 0.1.0|version 0.1.0 is not four dot-separated numbers (0.1.0.5)
--version 0.256.0.1|version 0.256.0.1 is beyond what Windows Installer can hold (255.255.65534.65535)
--cert stranger.crt --key stranger.key|the certificate's subject CN is "Someone Else", but the updater expects the publisher "Calverin" (CALVERIN_INSTALLER_PUBLISHER)
CASES
# Root reads a file whatever its mode: the unreadable case only means something for others.
if [ "$(id -u)" != 0 ]; then
  bash "$here/scripts/package-windows" --cert unreadable.crt --key good.key --out "$work/u" 2>"$work/stderr" && failures=$((failures + 1))
  grep -qx 'package-windows: signing certificate unreadable.crt is missing or unreadable' "$work/stderr" || failures=$((failures + 1))
fi

# The publisher's own certificate, its key under a passphrase, checked against its own chain:
# the package is signed by it.
echo "secret words" >pass.txt
openssl pkey -in good.key -aes256 -passout file:pass.txt -out good-encrypted.key
if bash "$here/scripts/package-windows" --cert good.crt --key good-encrypted.key --key-pass-file pass.txt \
     --ca good.crt --out "$work/own" >"$work/stdout" 2>"$work/stderr"; then
  msi="$(find "$work/own" -name 'calverin-print-agent-windows-v*.msi')"
  if osslsigncode verify -CAfile good.crt -in "$msi" >/dev/null 2>&1 &&
     ! osslsigncode verify -CAfile other.crt -in "$msi" >/dev/null 2>&1; then
    echo "ok: signed with the publisher's own certificate and encrypted key"
  else
    echo "FAIL: $msi is not signed by good.crt"; failures=$((failures + 1))
  fi
else
  echo "FAIL: packaging with the publisher's certificate: $(tail -3 "$work/stderr")"; failures=$((failures + 1))
fi
[ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo PASS
