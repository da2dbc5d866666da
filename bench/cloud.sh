#!/usr/bin/env bash
# Cloud requests through the daemon against the same requests sent straight to the same
# loopback HTTPS service with libcurl. See bench/README.md ("Cloud requests").
#
#   bench/cloud.sh [--build DIR] [--seconds S] [--rounds R] [--concurrency "1 16 64"]
#                  [--sizes "100 262144"] [--per-connection K] [--service-cpu N] [--cpu N]
#                  [--no-pin] [--nice N] [--keep]
#
#   --build DIR          where kobu-daemon, kobu-bench-cloud and kobu-bench-probe are (default build-bench)
#   --seconds S          measured seconds per run (default 3, after 500 ms of warm-up)
#   --rounds R           rounds of direct-then-daemon (default 3); figures are medians
#   --concurrency L      requests in flight (default "1 16 64")
#   --sizes L            request body sizes in bytes (default "100 262144")
#   --per-connection K   requests in flight on each connection to the daemon (default 16)
#   --service-cpu N      the CPU the HTTPS service runs on (default 0)
#   --cpu N              the CPU the daemon and both clients run on (default 1)
#   --no-pin             no taskset at all
#   --nice N             run the service, the daemon and both clients at this nice level (default 0);
#                        on a machine busy with other work a negative level keeps the run queue
#                        from deciding the figures (root only)
#   --keep               keep the work folder (configuration, certificates, raw lines)
#
# Needs nginx-light (scripts/install-bench-deps.sh) and the openssl command. Everything
# talks to 127.0.0.1; every process started here is stopped when the script ends, fails
# or is interrupted, and each server also ends by itself after 900 s.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script=cloud.sh
source "$here/common.sh"
build="$here/../build-bench"
seconds=3
rounds=3
concurrency="1 16 64"
sizes="100 262144"
per_connection=16
service_cpu=0
cpu=1
pin=1
nice_level=0
keep=0

while [[ $# -gt 0 ]]; do
    case "$1" in
        --build) build="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        --rounds) rounds="$2"; shift ;;
        --concurrency) concurrency="$2"; shift ;;
        --sizes) sizes="$2"; shift ;;
        --per-connection) per_connection="$2"; shift ;;
        --service-cpu) service_cpu="$2"; shift ;;
        --cpu) cpu="$2"; shift ;;
        --no-pin) pin=0 ;;
        --nice) nice_level="$2"; shift ;;
        --keep) keep=1 ;;
        -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "cloud.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

build="$(cd "$build" && pwd)"
daemon="$build/kobu-daemon"
cloud="$build/kobu-bench-cloud"
probe="$build/kobu-bench-probe"
need_tools "$daemon" "$cloud" "$probe"
nginx="$(command -v nginx || true)"
[[ -z "$nginx" && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
if [[ -z "$nginx" ]] || ! command -v openssl >/dev/null; then
    echo "cloud.sh: needs nginx and openssl: run scripts/install-bench-deps.sh" >&2
    exit 2
fi
# The echo module reads a request's whole body before the answer goes out. `return`
# alone answers without reading it, and an HTTP/2 upload then stops at the 64 KiB the
# service lets in before it reads.
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
[[ -f "$echo_module" ]] || { echo "cloud.sh: $echo_module is missing: run scripts/install-bench-deps.sh" >&2; exit 2; }

service_pin=(nice -n "$nice_level")
rest_pin=(nice -n "$nice_level")
if [[ $pin -eq 1 ]]; then
    service_pin+=(taskset -c "$service_cpu")
    rest_pin+=(taskset -c "$cpu")
fi

start_work kobu-cloud-bench

on_cpu() { "${rest_pin[@]}" "$@"; }

# ---- a test certificate authority and the service's certificate, made for this run -----
make_certificates() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kobu bench test CA" \
        -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$work/service.key" -out "$work/service.csr" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
        "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$work/service.ext"
    openssl x509 -req -days 2 -in "$work/service.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
        -extfile "$work/service.ext" -out "$work/service.pem" 2>/dev/null
}

# write_service_config PORT: one process, in the foreground, everything under $work.
# /v1/bench answers {"ok":true} after reading the whole body, without logging;
# /v1/check does the same and logs how many bytes it read, so the script can see that.
write_service_config() {
    local port="$1"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
load_module $echo_module;
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    log_format read '\$request_method \$uri \$status \$request_length \$server_protocol';
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    # One connection carries every request of a run: no request count or idle time ends it.
    keepalive_requests 100000000;
    keepalive_timeout 900s;
    # Bodies stay in memory.
    client_max_body_size 16m;
    client_body_buffer_size 16m;
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_certificate $work/service.pem;
        ssl_certificate_key $work/service.key;
        default_type application/json;
        location = /v1/bench {
            echo_read_request_body;
            echo -n '{"ok":true}';
        }
        location = /v1/check {
            access_log $work/nginx/check.log read;
            echo_read_request_body;
            echo -n '{"ok":true}';
        }
    }
}
EOF
}

echo "kobu cloud benchmark  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  $(nproc) CPUs  load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $pin -eq 1 ]]; then
    echo "service on CPU $service_cpu; daemon and clients on CPU $cpu"
else
    echo "no pinning"
fi
echo "nice level $nice_level; daemon: $daemon"
echo

make_certificates
service_port="$("$probe" free-port)"
write_service_config "$service_port"
start_guarded "${service_pin[@]}" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf"
service_pid=$child
base_url="https://127.0.0.1:$service_port"

# The service is up, speaks HTTP/2, and reads every byte of the largest body.
largest=$(printf '%s\n' $sizes | sort -n | tail -n 1)
for size in $sizes; do
    if ! line="$(on_cpu "$cloud" check --url "$base_url/v1/check" --ca "$work/ca.pem" --body-size "$size" --timeout-ms 10000)"; then
        echo "cloud.sh: the service did not answer a $size-byte POST; its errors:" >&2
        cat "$work/nginx/error.log" "$work/servers.err" >&2 || true
        exit 1
    fi
    echo "service $line"
done
read_bytes="$(awk -v s="$largest" '$4 >= s && $3 == 200 && $5 == "HTTP/2.0" {n++} END{print n+0}' "$work/nginx/check.log")"
if [[ "$read_bytes" -lt 1 ]]; then
    echo "cloud.sh: the service's log does not show the whole $largest-byte body read over HTTP/2:" >&2
    cat "$work/nginx/check.log" >&2
    exit 1
fi
echo "service log: $(tail -n 1 "$work/nginx/check.log")  (method, path, status, bytes read, protocol)"

token="kobu-bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
daemon_port="$("$probe" free-port)"
start_guarded "${rest_pin[@]}" env -u ZEF_KOB_DAEMON_LOG_FILE -u ZEF_KOB_DAEMON_LOG_LEVEL \
    -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy \
    ZEF_KOB_DAEMON_PORT="$daemon_port" ZEF_KOB_DAEMON_CLOUD_URL="$base_url" \
    ZEF_KOB_DAEMON_CLOUD_CA_FILE="$work/ca.pem" ZEF_KOB_BEARER_TOKEN="$token" "$daemon" --server
daemon_pid=$child
if ! on_cpu "$probe" wait-ready --port "$daemon_port" --timeout-ms 10000; then
    echo "cloud.sh: the daemon on port $daemon_port did not answer" >&2
    exit 1
fi
echo

# run_once KIND CONCURRENCY SIZE: one measured run; its line goes to raw and stdout.
run_once() {
    local kind="$1" c="$2" size="$3" line
    local common=(--concurrency "$c" --body-size "$size" --seconds "$seconds" --service-pid "$service_pid")
    if [[ $kind == direct ]]; then
        line="$(on_cpu timeout -k 5 $((seconds + 60)) env -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy \
            "$cloud" direct --url "$base_url/v1/bench" --ca "$work/ca.pem" --token "$token" "${common[@]}")" || {
            echo "cloud.sh: the direct run failed: $line" >&2; exit 1; }
    else
        line="$(on_cpu timeout -k 5 $((seconds + 60)) "$cloud" daemon --port "$daemon_port" --daemon-pid "$daemon_pid" \
            --per-connection "$per_connection" --service-port "$service_port" "${common[@]}")" || {
            echo "cloud.sh: the run through the daemon failed: $line" >&2; exit 1; }
    fi
    echo "$line" >>"$raw"
    echo "$line"
}

declare -A rps cpu client service threads
for size in $sizes; do
    for c in $concurrency; do
        for ((r = 1; r <= rounds; r++)); do
            for kind in direct daemon; do
                line="$(run_once "$kind" "$c" "$size")"
                rps[$kind,$c,$size]+="$(field "$line" rps) "
                cpu[$kind,$c,$size]+="$(field "$line" cpu_ms_per_1000) "
                service[$kind,$c,$size]+="$(field "$line" service_cpu_share) "
                client[$kind,$c,$size]+="$(field "$line" client_cpu_ms_per_1000) "
                threads[$kind,$c,$size]+="$(field "$line" thread_us_per_request) "
                printf '  round %d  %-6s %s\n' "$r" "$kind" "$line"
            done
        done
    done
done

echo
echo "Median of $rounds rounds (direct, daemon alternately), ${seconds} s each. CPU ms per 1000 requests:"
echo "d_cpu = the direct libcurl client's process, k_cpu = the daemon's process (k_cli: the client that"
echo "talks to the daemon, not counted in k_cpu). svc = the share of its CPU the service used."
printf '%-7s %4s %10s %10s %6s %-22s %9s %9s %6s %-14s %8s %5s %5s\n' body C direct/s daemon/s ratio "target (aim)" \
    d_cpu k_cpu ratio target k_cli d_svc k_svc
for size in $sizes; do
    if [[ $size -le 1024 ]]; then
        rps_limit=0.75; rps_aim=0.9; cpu_limit=1.3
    else
        rps_limit=0.6; rps_aim=0.8; cpu_limit=2
    fi
    for c in $concurrency; do
        d_rps=$(median ${rps[direct,$c,$size]}); k_rps=$(median ${rps[daemon,$c,$size]})
        d_cpu=$(median ${cpu[direct,$c,$size]}); k_cpu=$(median ${cpu[daemon,$c,$size]})
        r_rps=$(ratio "$k_rps" "$d_rps"); r_cpu=$(ratio "$k_cpu" "$d_cpu")
        printf '%-7s %4s %10.0f %10.0f %6s %-22s %9.1f %9.1f %6s %-14s %8.1f %5s %5s\n' "$size" "$c" "$d_rps" "$k_rps" \
            "$r_rps" ">=$rps_limit $(verdict "$r_rps" '>=' "$rps_limit") ($(verdict "$r_rps" '>=' "$rps_aim"))" \
            "$d_cpu" "$k_cpu" "$r_cpu" "<=$cpu_limit $(verdict "$r_cpu" '<=' "$cpu_limit")" \
            "$(median ${client[daemon,$c,$size]})" "$(median ${service[direct,$c,$size]})" \
            "$(median ${service[daemon,$c,$size]})"
    done
done
echo
echo "The daemon's CPU per request by thread (microseconds, median of the rounds; threads in the order they started):"
for size in $sizes; do
    for c in $concurrency; do
        printf '  body %-7s C %-3s ' "$size" "$c"
        # Each round's field is tid:us,tid:us,...; the medians are taken position by position.
        for ((i = 1; i <= $(tr ',' '\n' <<<"${threads[daemon,$c,$size]%% *}" | wc -l); i++)); do
            values=()
            for entry in ${threads[daemon,$c,$size]}; do
                values+=("$(cut -d, -f"$i" <<<"$entry" | cut -d: -f2)")
            done
            printf ' t%d=%s' "$i" "$(median "${values[@]}")"
        done
        echo
    done
done
echo
echo "done $(date -u '+%H:%M:%S UTC')  load average $(cut -d' ' -f1-3 /proc/loadavg)"
