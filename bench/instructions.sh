#!/usr/bin/env bash
# Instructions the daemon executes per message, counted by valgrind, for this build and
# optionally another beside it. A count of instructions does not depend on what else the
# machine runs, so it compares two builds on a busy machine, where times cannot.
#
#   bench/instructions.sh [--build DIR] [--baseline DIR] [--frames "N1 N2"] [--cookie-size B]
#
#   --build DIR        where kobu-daemon and the kobu-bench-* tools are (default build-bench)
#   --baseline DIR     another build's kobu-daemon, counted the same way beside this one
#   --frames "N1 N2"   the two burst sizes (default "20000 120000")
#   --cookie-size B    pad each cookie to B bytes (default: short cookies)
#
# For each build and each N: a fresh `kobu-daemon --server` under valgrind (cachegrind,
# no cache simulation) gets N pipelined checkCookie frames in one write, every reply is
# checked, the daemon is stopped with SIGTERM and its instructions (all threads) are
# taken. (count at N2 - count at N1) / (N2 - N1) is the cost of one message with the
# start and the end taken out. Needs valgrind.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script=instructions.sh
source "$here/common.sh"
build="$here/../build-bench"
baseline=""
frames="20000 120000"
cookie_size=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build) build="$2"; shift ;;
        --baseline) baseline="$2"; shift ;;
        --frames) frames="$2"; shift ;;
        --cookie-size) cookie_size="$2"; shift ;;
        *) echo "usage: bench/instructions.sh [--build DIR] [--baseline DIR] [--frames \"N1 N2\"] [--cookie-size B]" >&2; exit 2 ;;
    esac
    shift
done
command -v valgrind >/dev/null || { echo "$script: valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
build="$(cd "$build" && pwd)"
load="$build/kobu-bench-load"
probe="$build/kobu-bench-probe"
need_tools "$build/kobu-daemon" "$load" "$probe"
[[ -n "$baseline" ]] && need_tools "$baseline/kobu-daemon"
read -r small large <<<"$frames"
start_work kobu-instructions

# count DAEMON N: instructions of a daemon that answered N pipelined frames.
count() {
    local daemon="$1" n="$2" port log
    port="$("$probe" free-port)"
    log="$work/valgrind-$port.log"
    start_guarded env -u ZEF_KOB_DAEMON_LOG_FILE -u ZEF_KOB_DAEMON_LOG_LEVEL ZEF_KOB_DAEMON_PORT="$port" \
        valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null --log-file="$log" "$daemon" --server
    "$probe" wait-ready --port "$port" --timeout-ms 60000 >/dev/null || { echo "$script: the daemon under valgrind did not answer:" >&2; cat "$work/servers.err" "$log" >&2; exit 1; }
    local args=(--port "$port" --burst "$n" --reply-timeout-ms 600000)
    [[ -n "$cookie_size" ]] && args+=(--cookie-size "$cookie_size")
    "$load" "${args[@]}" >>"$raw"
    stop_guarded "$guard"
    sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$log" | tr -d ,
}

# per_message DAEMON: instructions per message, and the two counts.
per_message() {
    local a b
    a=$(count "$1" "$small")
    b=$(count "$1" "$large")
    awk -v a="$a" -v b="$b" -v s="$small" -v l="$large" 'BEGIN{printf "%.0f (%d at %d frames, %d at %d)", (b - a) / (l - s), a, s, b, l}'
}

echo "kobu instructions per message  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  pipelined checkCookie frames${cookie_size:+, cookies of $cookie_size bytes}"
now="$(per_message "$build/kobu-daemon")"
echo "daemon   $build/kobu-daemon: $now"
if [[ -n "$baseline" ]]; then
    before="$(per_message "$baseline/kobu-daemon")"
    echo "baseline $baseline/kobu-daemon: $before"
    echo "ratio (daemon / baseline, per message): $(ratio "${now%% *}" "${before%% *}")"
fi
