#!/usr/bin/env bash
# The Windows test run behind "scripts/test.sh windows": builds the Windows programs and the
# ordinary build, then under Wine runs the Windows unit tests and the Linux-built daemon and
# client suites against kobu-daemon.exe and kobu-client.exe. Non-zero on any failure.
# Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

scripts/build-windows.sh
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

# A prefix of our own, and one wineserver kept for the whole run: each program then starts
# in well under a second instead of seconds.
export WINEPREFIX="$root/build-windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "== new Wine prefix in $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
fi
wineserver -w  # a server left from the set-up would not take the persistent flag
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

# A loopback HTTPS server with a certificate for "localhost" from a test CA, and a second
# CA that did not sign it, for the transport's test over Schannel.
certs="$root/build-windows/test-certs"
rm -rf "$certs" && mkdir -p "$certs"
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kobu test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$certs/$1.key" -out "$certs/$1.pem" 2>/dev/null
}
make_ca ca
make_ca other-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\n' >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
  -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null
python3 tests/windows/https_server.py "$certs/server.pem" "$certs/server.key" "$certs/port" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s "$certs/port" ]] && break; sleep 0.1; done
export KOBU_TEST_HTTPS_URL="https://localhost:$(cat "$certs/port")"
export KOBU_TEST_HTTPS_CA="$certs/ca.pem"
export KOBU_TEST_HTTPS_OTHER_CA="$certs/other-ca.pem"

status=0
echo "== Windows unit tests under Wine"
ctest --preset windows "$@" || status=1

# Under Wine some checks of the Linux suites cannot hold; each is excluded here with its
# reason, and README ("Windows") lists them.
skipped=(
  # Reads the pids of the log from /proc and signals them; the log holds Windows ids.
  'ClientTool.ConcurrentStartsLeaveExactlyOneDaemon'
)
echo "== daemon and client suites against the Windows programs"
echo "   not run under Wine: ${skipped[*]}"
wine_path="$(command -v wine)"
export KOBU_TEST_DAEMON_COMMAND="$wine_path $root/build-windows/kobu-daemon.exe"
export KOBU_TEST_CLIENT_COMMAND="$wine_path $root/build-windows/kobu-client.exe"
exclude="$(IFS='|'; echo "${skipped[*]}")"
ctest --preset default -L 'daemon|process' -LE stress -E "$exclude" -j2 "$@" || status=1
exit $status
