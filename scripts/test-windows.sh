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
wineserver -p </dev/null >/dev/null 2>&1
# The first program on a new server starts Wine's own background programs, which inherit
# its standard streams: started here on /dev/null, they hold no test's output open.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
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
python3 scripts/https-service.py "$certs/server.pem" "$certs/server.key" "$certs/port" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s "$certs/port" ]] && break; sleep 0.1; done
export KOBU_TEST_HTTPS_URL="https://localhost:$(cat "$certs/port")"
export KOBU_TEST_HTTPS_CA="$certs/ca.pem"
export KOBU_TEST_HTTPS_OTHER_CA="$certs/other-ca.pem"

status=0
echo "== Windows unit tests under Wine"
echo "   not run under Wine (reasons in tests/windows/CMakeLists.txt):" \
  "$(sed -n '/^set(KOBU_WINDOWS_NOT_RUN/,/)/p' tests/windows/CMakeLists.txt | grep -Eo '^  [A-Za-z]+\.[A-Za-z0-9]+' | tr -d ' ' | tr '\n' ' ')"
ctest --preset windows "$@" || status=1

# Under Wine some checks of the Linux suites cannot hold; each is excluded here with its
# reason, and docs/windows.md lists them.
skipped=(
  # Unix signals do not reach a Windows program as console events, and Windows has no SIGHUP.
  'DaemonLog.HangupOpensTheFileAgainAtItsPathAtOnce'
  'DaemonLog.TerminateAndInterruptAreLoggedAndEndTheDaemon'
  'Stop.TerminateAndInterruptSignalsEndCleanlyUnderLoad'
  # Wine keeps a removed file's name while the daemon holds it open, and Windows files
  # have access lists, not modes.
  'DaemonLog.RemovedFileIsCreatedAgainForItsOwnerOnly'
  # A file name that is not UTF-8 cannot pass through the Windows environment.
  'DaemonLog.FileNameThatIsNotUtf8IsUsedAsItIs'
  # Under Wine every Unix user has the same SID and a Linux peer has no Windows owner.
  'PeerCheck\.'
  # They serve https://127.0.0.1, whose IP-address certificate curl's Schannel code does not
  # match, and turn the peer check on; the daemon's cloud road is shown below instead.
  'CloudServiceTest\.' 'CloudRequest[A-Za-z]+\.'
  # Wine maps the log file's owner-only access list to Unix mode 0750, not 0600.
  'DaemonLog.PassingTheSizeBoundRenamesTheFileToDotOne'
  # The reply's pid is the Windows process id, not the Linux one of the Wine process.
  'Status.ReportsWhatTheDaemonIsDoingInEachMode'
  # Windows has no service manager that hands over sockets; these drive the Linux programs.
  'Activation\.'
  # The stand-in daemon is a Linux shell script, which Windows would refuse to start; Wine
  # starts it, but the client never sees it end (it waits out the test's bound). PlatformWin32
  # shows the watched exit code with a Windows program.
  'ClientTool.StartReportsADaemonThatEndsAtOnce'
)
echo "== daemon and client suites against the Windows programs"
echo "   not run under Wine: ${skipped[*]}"
wine_path="$(command -v wine)"
export KOBU_TEST_DAEMON_COMMAND="$wine_path $root/build-windows/kobu-daemon.exe"
export KOBU_TEST_CLIENT_COMMAND="$wine_path $root/build-windows/kobu-client.exe"
# Wine names no Windows owner for a Linux program's socket, nor for an accepted socket, so
# these suites run with the peer check off; the check itself is shown below.
export ZEF_KOB_DAEMON_PEER_CHECK=off
exclude="$(IFS='|'; echo "${skipped[*]}")"
ctest --preset default -L daemon -E "$exclude" -j2 "$@" || status=1
# gtest_discover_tests keeps only the first of several labels, so the start-up suites,
# labelled "foundation process", are named here.
ctest --preset default -R '^(DaemonCommandLine|DaemonStartUp)\.' -E "$exclude" -j2 "$@" || status=1

# The Windows daemon itself: a cloud request through Schannel to the loopback HTTPS server,
# trusted with the test CA and refused with another one; a Windows client accepted with
# the daemon's peer check on (the client's own check stays off: Wine names no owner for a
# socket the daemon accepted).
echo "== the Windows daemon: cloud request over Schannel, peer check"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
token="$(printf '{"alg":"none"}' | b64url).$(printf '{"aud":"eu-1"}' | b64url).c2lnbmF0dXJl"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
run_daemon_case() {  # name, CA file, peer check setting, expected reply pattern
  local name="$1" ca="$2" check="$3" expected="$4" log="$certs/$1.log" reply port
  # A port of its own for each case: a daemon of an earlier case, or of the suites above,
  # may still hold the last one while Wine ends it.
  port="$(free_port)"
  env ZEF_KOB_DAEMON_PORT="$port" ZEF_KOB_DAEMON_LOG_FILE="$log" ZEF_KOB_DAEMON_LOG_LEVEL=debug \
    ZEF_KOB_DAEMON_CLOUD_URL="$KOBU_TEST_HTTPS_URL" ZEF_KOB_DAEMON_CLOUD_CA_FILE="$ca" \
    ZEF_KOB_BEARER_TOKEN="$token" ZEF_KOB_DAEMON_PEER_CHECK="$check" \
    wine build-windows/kobu-daemon.exe --server >/dev/null &
  local daemon=$!
  for _ in $(seq 200); do
    grep -q "is listening" "$log" 2>/dev/null && break
    kill -0 $daemon 2>/dev/null || break
    sleep 0.1
  done
  # Wine's connection table sometimes names no process for a socket a moment after it
  # connected; the daemon then refuses it as it must ("[KOBU2312] ... no owning process").
  # Only that refusal is tried again, up to three times, each one counted in the log.
  local attempt
  for attempt in 1 2 3; do
    reply="$(ZEF_KOB_DAEMON_PORT="$port" ZEF_KOB_DAEMON_PEER_CHECK=off \
      wine build-windows/kobu-client.exe --timeout 20000 \
      '{"action":"cloudRequest","path":"/v1/ping","cookie":"w"}' 2>&1)" || true
    (( $(grep -c 'KOBU2312.*no owning process' "$log" || true) >= attempt )) || break
    echo "   $name: Wine named no owner for the client's socket (attempt $attempt)"
  done
  # Stopped through its own port, so the next case never meets it; killed only if that fails.
  ZEF_KOB_DAEMON_PEER_CHECK=off wine build-windows/kobu-client.exe --port "$port" --stop --if-running \
    >/dev/null 2>&1 || kill $daemon 2>/dev/null || true
  wait $daemon 2>/dev/null || true
  if [[ "$reply" =~ $expected ]]; then
    echo "   $name: passed"
  else
    echo "   $name: FAILED, reply: $reply"; grep -v '"trace"' "$log" | tail -n 20; status=1
  fi
}
run_daemon_case schannel-test-ca "$KOBU_TEST_HTTPS_CA" on '^\{"status":"ok","cookie":"w","httpStatus":200,"contentType":"application/json","response":\{"status":"ok","route":"/v1/ping"\}\}$'
run_daemon_case schannel-other-ca "$KOBU_TEST_HTTPS_OTHER_CA" off '^\{"status":"error","cookie":"w","message":"\[KOBU3'
exit $status
