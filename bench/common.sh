# Sourced by bench/run.sh and bench/cloud.sh: the work folder of a run, the servers it
# starts and their clean-up, and the arithmetic on result lines. The sourcing script sets
# `script` (its name, for messages) before it calls anything here, and `keep=1` to keep
# the work folder when it ends.

# A server outlives the script by at most this long, even if the script itself is killed.
server_limit=900

# need_tools TOOL...: ends the script with a hint unless every TOOL is an executable file.
need_tools() {
    local tool
    for tool in "$@"; do
        [[ -x "$tool" ]] || { echo "$script: $tool is missing; build the benchmark tools first (see bench/README.md)" >&2; exit 2; }
    done
}

# start_work PREFIX: makes the work folder $work, with an empty $raw for the result lines.
# Every process in `started` is stopped when the script ends, fails or is interrupted; the
# folder then goes, unless keep=1.
start_work() {
    work="$(mktemp -d "/tmp/$1.XXXXXX")"
    raw="$work/results.txt"
    : >"$raw"
    started=()
    trap stop_everything EXIT
    trap 'exit 130' INT TERM
}

stop_everything() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    started=()
    if [[ ${keep:-0} -eq 1 ]]; then
        echo "work folder kept: $work (result lines in $raw)"
    else
        rm -rf "$work"
    fi
}

# start_guarded COMMAND...: runs COMMAND under `timeout`, so that it ends by itself should
# the script be killed before its clean-up; its output is dropped and its errors go to
# $work/servers.err. Sets guard to the `timeout` process and child to COMMAND's own.
start_guarded() {
    timeout -k 5 "$server_limit" "$@" >/dev/null 2>>"$work/servers.err" &
    guard=$!
    started+=("$guard")
    child=""
    local tries
    for ((tries = 0; tries < 100 && ${#child} == 0; tries++)); do
        child="$(pgrep -P "$guard" | head -n 1 || true)"
        [[ -z "$child" ]] && sleep 0.05
    done
    [[ -n "$child" ]] || { echo "$script: lost the process of $*" >&2; exit 1; }
}

# stop_guarded GUARD: stops a process started by start_guarded and waits for its end.
stop_guarded() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    forget "$1"
}

# forget PID: takes an ended process out of `started`, so that the clean-up never
# signals a process id the system may have given to another process since.
forget() {
    local pid kept=()
    for pid in "${started[@]}"; do
        [[ "$pid" == "$1" ]] || kept+=("$pid")
    done
    started=("${kept[@]}")
}

# field LINE KEY: the value of KEY=value in a result line.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"; }

# median VALUE...: the middle value, or the mean of the two middle ones.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# verdict VALUE OP LIMIT: "met" or "NOT met".
verdict() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN{ ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "NOT met" }'; }
