#!/usr/bin/env bash
# Runs the daemon and the reference server side by side and prints every benchmark figure
# as a daemon/reference ratio measured in the same run. See bench/README.md.
#
#   bench/run.sh [--pin [CPU]] [--build DIR] [--seconds S] [--rounds R] [--clients "1 16 64"]
#                [--load-mode auto|threads|epoll] [--log] [--only LIST] [--keep] [--baseline DIR]
#
#   --pin [CPU]   run both servers, the load generator and the probes on one CPU (default 1)
#   --build DIR   build directory holding kobu-daemon and the kobu-bench-* tools
#                 (default: build-bench next to this folder)
#   --seconds S   measured seconds per load run (default 3; 300 ms warm-up before each)
#   --rounds R    rounds of daemon-then-reference (default 3); figures are medians
#   --clients L   client counts of the load runs (default "1 16 64")
#   --log         the daemon logs at level "error" to a temporary file instead of not at all
#   --only LIST   comma-separated subset of: load,burst,cookie,startup,rss,stop,idle,hostile (default all)
#   --keep        keep the raw result lines (their folder is printed)
#   --baseline DIR  another build's kobu-daemon (e.g. an older commit), measured beside
#                 this one in the start-up figures
#
# Everything runs on 127.0.0.1. Every run is bounded in time, and every process started
# here is stopped at the end, on error and on interruption too.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script=run.sh
source "$here/common.sh"
build="$here/../build-bench"
pin=""
cpu=1
seconds=3
rounds=3
client_counts="1 16 64"
load_mode="auto"
with_log=0
only="load,burst,cookie,startup,rss,stop,idle,hostile"
keep=0
baseline=""

while [[ $# -gt 0 ]]; do
    case "$1" in
        --pin)
            pin=1
            if [[ $# -gt 1 && "$2" =~ ^[0-9]+$ ]]; then cpu="$2"; shift; fi ;;
        --build) build="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        --rounds) rounds="$2"; shift ;;
        --clients) client_counts="$2"; shift ;;
        --load-mode) load_mode="$2"; shift ;;
        --log) with_log=1 ;;
        --only) only="$2"; shift ;;
        --keep) keep=1 ;;
        --baseline) baseline="$(cd "$2" && pwd)"; shift ;;
        -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

pin_prefix=()
[[ -n "$pin" ]] && pin_prefix=(taskset -c "$cpu")
build="$(cd "$build" && pwd)"
daemon="$build/kobu-daemon"
floor="$build/kobu-bench-floor"
load="$build/kobu-bench-load"
probe="$build/kobu-bench-probe"
idle="$build/kobu-bench-idle"
hostile="$build/kobu-bench-hostile"
hello="$build/kobu-bench-hello"
need_tools "$daemon" "$floor" "$load" "$probe" "$idle" "$hostile" "$hello"
start_work kobu-bench

on_cpu() { "${pin_prefix[@]}" "$@"; }

wants() { [[ ",$only," == *",$1,"* ]]; }

# start_server KIND PORT: starts the daemon or the reference server and waits for its
# first reply; sets server_pid to the server process and server_guard to its `timeout`.
start_server() {
    local kind="$1" port="$2" log_env
    if [[ "$kind" == daemon ]]; then
        log_env=(-u ZEF_KOB_DAEMON_LOG_FILE -u ZEF_KOB_DAEMON_LOG_LEVEL)
        [[ $with_log -eq 1 ]] && log_env=(ZEF_KOB_DAEMON_LOG_FILE="$work/daemon-$port.log" ZEF_KOB_DAEMON_LOG_LEVEL=error)
        start_guarded "${pin_prefix[@]}" env "${log_env[@]}" ZEF_KOB_DAEMON_PORT="$port" "$daemon" --server
    elif [[ "$kind" == plain ]]; then
        start_guarded "${pin_prefix[@]}" "$floor" --port "$port" --seconds "$server_limit" --no-json
    else
        start_guarded "${pin_prefix[@]}" "$floor" --port "$port" --seconds "$server_limit"
    fi
    if ! on_cpu "$probe" wait-ready --port "$port" --timeout-ms 10000; then
        echo "run.sh: the $kind server on port $port did not answer; the servers' errors:" >&2
        cat "$work/servers.err" >&2 || true
        exit 1
    fi
    server_pid=$child
    server_guard=$guard
}

# measure NAME TIMEOUT ARGS...: one run of the load generator; the result line goes to raw.
measure() {
    local name="$1" limit="$2"
    shift 2
    local line
    if ! line="$(on_cpu timeout -k 5 "$limit" "$load" "$@")"; then
        echo "run.sh: $name failed: kobu-bench-load $*" >&2
        echo "$line" >&2
        exit 1
    fi
    echo "$name $line" >>"$raw"
    echo "$line"
}

echo "kobu benchmark  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  $(nproc) CPUs  load average $(cut -d' ' -f1-3 /proc/loadavg)  pin=$([[ -n "$pin" ]] && echo "cpu $cpu" || echo no)  log=$([[ $with_log -eq 1 ]] && echo error || echo off)"
echo "daemon: $daemon"
echo

dport=""
fport=""
start_pair() {
    dport="$("$probe" free-port)"
    start_server daemon "$dport"
    dpid=$server_pid
    dguard=$server_guard
    fport="$("$probe" free-port)"
    start_server floor "$fport"
    fpid=$server_pid
    fguard=$server_guard
    pport="$("$probe" free-port)"
    start_server plain "$pport"
    pguard=$server_guard
}
stop_pair() {
    stop_guarded "$dguard"
    stop_guarded "$fguard"
    stop_guarded "$pguard"
}

# One value a round of each result field kept from the runs against the servers:
# figures[KEY,FIELD,KIND], KIND being daemon, floor (the JSON floor) or plain (the floor
# without JSON).
declare -A figures

# measure_pair ROUND KEY TIMEOUT FIELDS ARGS...: one run of the load generator against the
# daemon, then the same against each reference; prints the result lines and keeps each
# of FIELDS in figures.
measure_pair() {
    local round="$1" key="$2" limit="$3" fields="$4" kind port line name
    shift 4
    for kind in daemon floor plain; do
        port=$dport; [[ $kind == floor ]] && port=$fport; [[ $kind == plain ]] && port=$pport
        line="$(measure "$key-$kind" "$limit" --port "$port" "$@")"
        for name in $fields; do
            figures[$key,$name,$kind]+="$(field "$line" "$name") "
        done
        printf '  round %d  %-6s %s\n' "$round" "$kind" "$line"
    done
}

# figure KEY FIELD KIND: the median of the rounds' values.
figure() { median ${figures[$1,$2,$3]}; }

# compare KEY FIELD: sets d, f and p to the daemon's, the JSON floor's and the no-JSON
# floor's figure, r to d/f and rp to d/p.
compare() {
    d=$(figure "$1" "$2" daemon)
    f=$(figure "$1" "$2" floor)
    p=$(figure "$1" "$2" plain)
    r=$(ratio "$d" "$f")
    rp=$(ratio "$d" "$p")
}

# ---- closed-loop load: throughput and p99 at each client count -----------------------
if wants load; then
    start_pair
    for n in $client_counts; do
        for ((r = 1; r <= rounds; r++)); do
            measure_pair "$r" "load-$n" $((seconds + 30)) "rps p99_us p50_us" \
                --clients "$n" --seconds "$seconds" --mode "$load_mode"
        done
    done
    stop_pair
    echo
    echo "Closed loop, ${seconds} s per run, median of $rounds rounds (daemon, JSON floor, no-JSON floor in turn)"
    printf '%-8s %12s %12s %12s %7s %-17s %8s %10s %10s %7s %-12s %9s %9s\n' clients daemon_rps floor_rps plain_rps \
        ratio target /plain d_p99_us f_p99_us ratio target d_p50_us f_p50_us
    for n in $client_counts; do
        d_rps=$(figure "load-$n" rps daemon); f_rps=$(figure "load-$n" rps floor); p_rps=$(figure "load-$n" rps plain)
        d_p99=$(figure "load-$n" p99_us daemon); f_p99=$(figure "load-$n" p99_us floor)
        d_p50=$(figure "load-$n" p50_us daemon); f_p50=$(figure "load-$n" p50_us floor)
        r_rps=$(ratio "$d_rps" "$f_rps"); r_plain=$(ratio "$d_rps" "$p_rps"); r_p99=$(ratio "$d_p99" "$f_p99")
        if [[ $n -eq 1 ]]; then
            limit=0.75; note=">=0.75"; [[ -z "$pin" ]] && note=">=0.75(pinned)"
        else
            limit=0.9; note=">=0.9"
        fi
        t_rps="$(verdict "$r_rps" '>=' "$limit")"
        [[ $n -eq 1 && -z "$pin" ]] && t_rps="(see --pin)"
        [[ $n -ne 1 && $n -ne 16 && $n -ne 64 ]] && t_rps="-"
        printf '%-8s %12.0f %12.0f %12.0f %7s %-17s %8s %10.1f %10.1f %7s %-12s %9.1f %9.1f\n' "$n" "$d_rps" "$f_rps" \
            "$p_rps" "$r_rps" "$note $t_rps" "$r_plain" "$d_p99" "$f_p99" "$r_p99" "<=2 $(verdict "$r_p99" '<=' 2)" \
            "$d_p50" "$f_p50"
    done
    echo
fi

# ---- pipelined frames in one write ----------------------------------------------------
if wants burst; then
    start_pair
    for ((r = 1; r <= rounds; r++)); do
        for frames in 100000 1000000; do
            measure_pair "$r" "burst-$frames" 300 ns_per_frame --burst "$frames" --reply-timeout-ms 30000
        done
    done
    d_mem="$("$probe" rss --pid "$dpid")"
    f_mem="$("$probe" rss --pid "$fpid")"
    stop_pair
    echo
    echo "Pipelined frames in one write: cost per frame (ns), median of $rounds rounds"
    printf '%-10s %12s %12s %12s %7s %-16s %s\n' frames daemon floor plain ratio target /plain
    for frames in 100000 1000000; do
        compare "burst-$frames" ns_per_frame
        target="-"
        [[ $frames -eq 1000000 ]] && target="<=1.15 $(verdict "$r" '<=' 1.15)"
        printf '%-10s %12.1f %12.1f %12.1f %7s %-16s %s\n' "$frames" "$d" "$f" "$p" "$r" "$target" "$rp"
    done
    d_lin=$(ratio "$(figure burst-1000000 ns_per_frame daemon)" "$(figure burst-100000 ns_per_frame daemon)")
    f_lin=$(ratio "$(figure burst-1000000 ns_per_frame floor)" "$(figure burst-100000 ns_per_frame floor)")
    echo "linearity (cost per frame at 1 000 000 / at 100 000): daemon $d_lin, floor $f_lin; target <=1.25: $(verdict "$d_lin" '<=' 1.25)"
    echo "memory after the bursts: daemon $d_mem; floor $f_mem"
    echo
fi

# ---- large cookies ----------------------------------------------------------------------
if wants cookie; then
    start_pair
    for ((r = 1; r <= rounds; r++)); do
        for size in 1048576 8388608; do
            measure_pair "$r" "cookie-$size" 120 p50_us --count 3 --cookie-size "$size"
        done
    done
    stop_pair
    echo
    echo "One large cookie round trip (ms): median of $rounds rounds of the median of 3 round trips"
    printf '%-10s %12s %12s %7s %s\n' cookie daemon floor ratio target
    for size in 1048576 8388608; do
        compare "cookie-$size" p50_us
        target="-"
        [[ $size -eq 8388608 ]] && target="<=2 $(verdict "$r" '<=' 2)"
        printf '%-10s %12.2f %12.2f %7s %s\n' "$((size / 1048576)) MiB" "$(awk -v v="$d" 'BEGIN{print v/1000}')" \
            "$(awk -v v="$f" 'BEGIN{print v/1000}')" "$r" "$target"
    done
    echo
fi

# ---- start-up: from starting the process to its first reply ---------------------------
# startup_median DAEMON FIRST [ENV...]: median ms from fork to the first correct reply.
startup_median() {
    local program="$1" first="$2" port line
    shift 2
    port="$("$probe" free-port)"
    # The environment is set here rather than through env(1), whose own start would be
    # counted as the daemon's.
    line="$(unset ZEF_KOB_DAEMON_LOG_FILE ZEF_KOB_DAEMON_LOG_LEVEL
            [[ $# -gt 0 ]] && export "$@"
            export ZEF_KOB_DAEMON_PORT="$port"
            on_cpu timeout -k 5 120 "$probe" startup --port "$port" --runs 9 --first "$first" -- \
                "$program" --server | tail -n 1)"
    echo "startup $program $first $line" >>"$raw"
    field "$line" startup_median_ms
}

if wants startup; then
    # Daemon and reference alternately, so that neither pays alone for a cold cache or a
    # burst of other work; the figure is the median of the rounds' medians.
    d_all=(); f_all=()
    for _ in $(seq "$rounds"); do
        d_all+=("$(startup_median "$daemon" cookie)")
        port="$("$probe" free-port)"
        f_line="$(on_cpu timeout -k 5 120 "$probe" startup --port "$port" --runs 9 -- \
            "$floor" --port "$port" --seconds 60 | tail -n 1)"
        echo "startup floor $f_line" >>"$raw"
        f_all+=("$(field "$f_line" startup_median_ms)")
    done
    d=$(median "${d_all[@]}")
    f=$(median "${f_all[@]}")
    echo "Start-up to first reply, median of $rounds rounds of 9 starts: daemon $d ms (rounds: ${d_all[*]}); reference $f ms (rounds: ${f_all[*]}); ratio $(ratio "$d" "$f")"

    v_line="$(on_cpu "$probe" cpu --runs 21 -- "$daemon" --version)"
    h_line="$(on_cpu "$probe" cpu --runs 21 -- "$hello")"
    echo "version daemon $v_line" >>"$raw"
    echo "version hello $h_line" >>"$raw"
    v=$(field "$v_line" cpu_median_ms); h=$(field "$h_line" cpu_median_ms)
    echo "--version, CPU of the whole process, median of 21: daemon $v ms; a bare C++ program $h ms; ratio $(ratio "$v" "$h")"

    # The first cloudRequest after a start, against a small local HTTPS service.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
    start_guarded python3 "$here/../scripts/https-service.py" "$work/cert.pem" "$work/key.pem" "$work/service-port"
    for _ in $(seq 200); do
        [[ -s "$work/service-port" ]] && break
        sleep 0.05
    done
    [[ -s "$work/service-port" ]] || { echo "run.sh: the HTTPS service did not start:" >&2; cat "$work/servers.err" >&2; exit 1; }
    cloud_env=(ZEF_KOB_DAEMON_CLOUD_URL="https://127.0.0.1:$(<"$work/service-port")" ZEF_KOB_DAEMON_CLOUD_CA_FILE="$work/cert.pem"
               ZEF_KOB_BEARER_TOKEN=bench-token)
    c=$(startup_median "$daemon" cloud "${cloud_env[@]}")
    line="Start-up to the reply of a first cloudRequest, median of 9 starts: daemon $c ms"
    if [[ -n "$baseline" ]]; then
        bc_=$(startup_median "$baseline/kobu-daemon" cloud "${cloud_env[@]}")
        bk=$(startup_median "$baseline/kobu-daemon" cookie)
        dk=$(startup_median "$daemon" cookie)
        bv=$(field "$(on_cpu "$probe" cpu --runs 21 -- "$baseline/kobu-daemon" --version)" cpu_median_ms)
        line="$line; baseline $bc_ ms; ratio $(ratio "$c" "$bc_")"
        echo "Baseline ($baseline): first checkCookie $bk ms against $dk ms now; --version CPU $bv ms against $v ms now"
    fi
    echo "$line"
    echo
fi

# ---- memory: idle and with 1000 idle connections ---------------------------------------
if wants rss; then
    start_pair
    sleep 0.5
    d_idle="$("$probe" rss --pid "$dpid")"
    f_idle="$("$probe" rss --pid "$fpid")"
    d_private="$(awk '/^Private_(Clean|Dirty):/{s+=$2} /^Pss:/{p=$2} END{printf "pss_kib=%d private_kib=%d", p, s}' "/proc/$dpid/smaps_rollup")"
    d_hold="$(on_cpu timeout -k 5 120 "$probe" hold --port "$dport" --pid "$dpid" --connections 1000 --settle-ms 500)"
    f_hold="$(on_cpu timeout -k 5 120 "$probe" hold --port "$fport" --pid "$fpid" --connections 1000 --settle-ms 500)"
    stop_pair
    echo "rss daemon idle $d_idle $d_private" >>"$raw"
    echo "rss daemon hold $d_hold" >>"$raw"
    echo "rss floor idle $f_idle" >>"$raw"
    echo "rss floor hold $f_hold" >>"$raw"
    d_kib=$(field "$d_idle" rss_kib)
    echo "Memory (VmRSS, KiB), fresh servers"
    echo "  daemon idle:                      $d_kib KiB ($(awk -v k="$d_kib" 'BEGIN{printf "%.2f", k/1024}') MiB; $d_private); target <=6 MiB: $(verdict "$d_kib" '<=' 6144)"
    echo "  daemon with 1000 idle connections: $(field "$d_hold" rss_kib) KiB"
    echo "  reference idle / 1000 connections: $(field "$f_idle" rss_kib) / $(field "$f_hold" rss_kib) KiB"
    echo
fi

# ---- SIGTERM to exit: 20 daemons idle, 20 under load --------------------------------
if wants stop; then
    line="$(on_cpu timeout -k 5 600 "$idle" stop --daemons 20 --rest-ms 300 --clients 8 -- "$daemon" --server | grep '^stop_' | tr '\n' ' ')"
    echo "stop $line" >>"$raw"
    i_max=$(sed -n 's/.*stop_idle [^ ]* median_ms=[^ ]* max_ms=\([^ ]*\).*/\1/p' <<<"$line")
    l_max=$(sed -n 's/.*stop_loaded [^ ]* median_ms=[^ ]* max_ms=\([^ ]*\).*/\1/p' <<<"$line")
    echo "SIGTERM to exit, 20 daemons each, idle 0.3 s / under load of 8 clients for 0.3 s"
    echo "  $line"
    echo "  slowest idle $i_max ms, slowest loaded $l_max ms; target <=100 ms for every one: $(verdict "$(awk -v a="$i_max" -v b="$l_max" 'BEGIN{print (a > b) ? a : b}')" '<=' 100)"
    echo
fi

# ---- idle connections: 8 clients with and without 10 000 idle connections open ----------
if wants idle; then
    line="$(on_cpu timeout -k 5 900 "$idle" connections --idle 10000 --clients 8 --seconds "$seconds" --rounds "$rounds" -- \
        "$daemon" --server | tail -n 1)"
    echo "idle $line" >>"$raw"
    r=$(field "$line" ratio)
    cpu=$(field "$line" idle_cpu_ms_per_s)
    echo "8 clients' round trips with 10 000 idle connections open against none, median of $rounds rounds"
    echo "  $line"
    echo "  ratio $r; target >=0.8: $(verdict "$r" '>=' 0.8); idle daemon with 10 000 connections: $cpu ms CPU per s (target ~0)"
    echo
fi

# ---- bystanders beside a hostile client -------------------------------------------------
if wants hostile; then
    declare -A by_p99 by_p50 by_max by_errors
    cases="none pipeliner slow-reader megabyte-writers unfinished-frames trickle"
    for ((r = 1; r <= rounds; r++)); do
        for name in $cases; do
            # A fresh daemon for each case: what one hostile client leaves behind is not
            # the next one's to pay for.
            port="$("$probe" free-port)"
            start_server daemon "$port"
            guard=$server_guard
            on_cpu timeout -k 5 $((seconds + 60)) "$hostile" --port "$port" --case "$name" --seconds $((seconds + 1)) >/dev/null &
            hostile_pid=$!
            started+=("$hostile_pid")
            sleep 0.5  # the hostile client gets going before the bystanders come
            line="$(on_cpu timeout -k 5 $((seconds + 60)) "$load" --port "$port" --clients 8 --seconds "$seconds" \
                --warmup-ms 0 --mode threads)" || true
            wait "$hostile_pid" 2>/dev/null || true
            forget "$hostile_pid"
            stop_guarded "$guard"
            echo "hostile-$name $line" >>"$raw"
            by_p99[$name]+="$(field "$line" p99_us) "
            by_p50[$name]+="$(field "$line" p50_us) "
            by_max[$name]+="$(field "$line" max_us) "
            by_errors[$name]+="$(field "$line" errors) "
            printf '  round %d  %-18s %s\n' "$r" "$name" "$line"
        done
    done
    echo
    echo "Eight bystanders in a closed loop beside one hostile client, ${seconds} s per case, median of $rounds rounds"
    printf '%-18s %10s %10s %12s %12s %s\n' case p50_us p99_us max_us p99/none errors
    none_p99=$(median ${by_p99[none]})
    for name in $cases; do
        p99=$(median ${by_p99[$name]})
        printf '%-18s %10.1f %10.1f %12.1f %12s %s\n' "$name" "$(median ${by_p50[$name]})" "$p99" \
            "$(median ${by_max[$name]})" "$(ratio "$p99" "$none_p99")" "${by_errors[$name]}"
    done
    echo
fi

echo "done $(date -u '+%H:%M:%S UTC')"
