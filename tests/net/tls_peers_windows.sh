#!/usr/bin/env bash
# Runs the Windows network test's Schannel cases against TLS peers on loopback outside Wine:
# a CA the client is told about and a stranger CA (made with the openssl tool), and three
# HTTPS peers (Python's http.server and ssl) with certificates from the first: one for
# 127.0.0.1 and localhost, one for another name only, and one for 127.0.0.1 whose signature
# has a short integer.
# Usage: tls_peers_windows.sh WINE_RUNNER TEST_PROGRAM.exe
set -euo pipefail
runner="$1"; exe="$2"
for tool in openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: the TLS peers cannot run"; exit 77; }
done

dir="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

# Wine's certificate chain engine refuses an ECDSA signature whose r or s is shorter than 32
# bytes (about one signature in a hundred; Windows accepts them): the certificates are signed
# again until theirs are full length, or, for the peer that shows the limitation, short.
signed_as() {  # full|short certificate.pem command...
  python3 - "$@" <<'PY'
import base64, subprocess, sys

def element(der, at):  # (tag, start of content, end) of the DER element at `at`
    tag, size, at = der[at], der[at + 1], at + 2
    if size & 0x80:
        count = size & 0x7F
        size, at = int.from_bytes(der[at:at + count], "big"), at + count
    return tag, at, at + size

def shortest_integer(pem):
    der = base64.b64decode("".join(l for l in pem.splitlines() if l and not l.startswith("-----")))
    _, at, _ = element(der, 0)  # Certificate
    for _ in range(2):  # tbsCertificate, signatureAlgorithm
        at = element(der, at)[2]
    _, start, _ = element(der, at)  # signatureValue, a BIT STRING: one byte of unused bits
    _, at, end = element(der, start + 1)  # ECDSA-Sig-Value
    sizes = []
    while at < end:
        _, content, at = element(der, at)
        sizes.append(len(der[content:at].lstrip(b"\0")))
    return min(sizes)

want, cert, command = sys.argv[1], sys.argv[2], sys.argv[3:]
for _ in range(5000):
    subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
    n = shortest_integer(open(cert).read())
    if (n >= 32) == (want == "full"):
        sys.exit(0)
sys.exit(f"no {want}-length signature for {cert}")
PY
}
ca() {  # name
  signed_as full "$1.pem" openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Calverin test $1" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$1-key.pem" -out "$1.pem"
}
leaf() {  # name ca subjectAltName [full|short]
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$1-key.pem" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:false\n' "$3" > "$1.ext"
  signed_as "${4:-full}" "$1.pem" openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" \
    -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem"
}
serve() {  # name: starts a peer and prints its port
  # A small HTTPS server that answers every GET with a short body of known length.
  python3 - "$1.pem" "$1-key.pem" >"$1.log" 2>&1 <<'PY' &
import http.server, ssl, sys

class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ACCEPT 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
PY
  pids+=($!)
  for _ in $(seq 300); do
    port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1.log")"
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "the TLS peer $1 did not start:" >&2; cat "$1.log" >&2; exit 1
}

ca trusted
ca stranger
leaf server trusted "IP:127.0.0.1,DNS:localhost"
leaf othername trusted "DNS:printer.invalid"
leaf shortsig trusted "IP:127.0.0.1,DNS:localhost" short
server_port="$(serve server)"
other_port="$(serve othername)"
short_port="$(serve shortsig)"

# Wine sees the host's root directory as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export CALVERIN_TLS_PEER_PORT="$server_port" CALVERIN_TLS_PEER_OTHER_NAME_PORT="$other_port"
export CALVERIN_TLS_PEER_SHORT_SIGNATURE_PORT="$short_port"
CALVERIN_TLS_PEER_CA="$(winpath "$dir/trusted.pem")"
CALVERIN_TLS_PEER_STRANGER_CA="$(winpath "$dir/stranger.pem")"
export CALVERIN_TLS_PEER_CA CALVERIN_TLS_PEER_STRANGER_CA
"$runner" "$exe" --gtest_filter='SchannelTrust.*'
