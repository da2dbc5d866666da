#!/usr/bin/env bash
# Installs what is missing, builds both programs, and runs the daemon in the foreground.
# Arguments are passed to the daemon (for example --server). The log goes to the file
# named by ZEF_KOB_DAEMON_LOG_FILE, else to $XDG_STATE_HOME/kobu/daemon.log (or
# ~/.local/state/kobu/daemon.log), at the level of ZEF_KOB_DAEMON_LOG_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
# The programs only: the test suite is scripts/test.sh's.
cmake --build --preset default --target kobu-daemon kobu-client -j"$(nproc)"

if [[ -z "${ZEF_KOB_DAEMON_LOG_FILE:-}" ]]; then
  state="${XDG_STATE_HOME:-$HOME/.local/state}/kobu"
  mkdir -p -m 700 "$state"
  export ZEF_KOB_DAEMON_LOG_FILE="$state/daemon.log"
fi

client_args=()
for argument in "$@"; do
  [[ "$argument" == --user-mode ]] && client_args+=(--user-mode)
  break  # the daemon looks at its first argument only
done

./build/kobu-daemon "$@" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
# The daemon says where it listens in its status; ask until it answers or has ended.
port=""
for _ in $(seq 100); do
  if status="$(./build/kobu-client "${client_args[@]}" --status 2>/dev/null)"; then
    port="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$status")"
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if [[ -n "$port" ]]; then
  pid="$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$status")"
  if [[ "$pid" == "$daemon" ]]; then
    echo "kobu-daemon on 127.0.0.1:$port, log $ZEF_KOB_DAEMON_LOG_FILE"
  else
    echo "another kobu-daemon (pid $pid) already listens on 127.0.0.1:$port; this one ends"
  fi
fi
set +e
wait "$daemon"
code=$?
# A signal ends the wait before the daemon's clean end: wait for that too.
while kill -0 "$daemon" 2>/dev/null; do
  wait "$daemon"
  code=$?
done
exit "$code"
