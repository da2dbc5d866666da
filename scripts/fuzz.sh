#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz", build-fuzz/) and runs each in turn for a
# bounded time under AddressSanitizer + UndefinedBehaviorSanitizer; non-zero when any
# harness stops on a fault.
#   scripts/fuzz.sh                 every harness, 60 seconds each
#   scripts/fuzz.sh 20              every harness, 20 seconds each
#   scripts/fuzz.sh 600 fuzz_log_line fuzz_json_fields
#
# Each harness fuzzes a working copy of its corpus in build-fuzz/fuzz-work/<harness>/corpus,
# which keeps what earlier runs found; the committed corpus under fuzz/corpus is only read.
# Remove build-fuzz/fuzz-work to start from the committed corpus alone. An input that
# stops a harness is saved in build-fuzz/fuzz-work/<harness>/artifacts/; replay it with
#   build-fuzz/fuzz/<harness> <file>
# Only one harness runs at a time, as one process: the machines are shared.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -lt 1 ]]; then
  echo "usage: $0 [seconds per harness] [harness...]" >&2
  exit 2
fi
harnesses=("$@")
if [[ ${#harnesses[@]} -eq 0 ]]; then
  harnesses=(fuzz_frame_cutter fuzz_message_handler fuzz_log_line fuzz_login_file fuzz_audience_claim fuzz_json_fields fuzz_body_span fuzz_envelope)
fi

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Longer inputs let the cutter see several full socket reads (1400 bytes each) in one go.
max_len_for() {
  case "$1" in
    fuzz_frame_cutter) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

work="$root/build-fuzz/fuzz-work"
summary=()
failed=0
for harness in "${harnesses[@]}"; do
  binary="$root/build-fuzz/fuzz/$harness"
  if [[ ! -x "$binary" ]]; then
    echo "no such harness: $harness" >&2
    exit 2
  fi
  dir="$work/$harness"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/fuzz/corpus/$harness/"* "$dir/corpus/"
  options=(
    -max_total_time="$seconds"
    -timeout=25
    -max_len="$(max_len_for "$harness")"
    -print_final_stats=1
    -jobs=1
    -workers=1
    -artifact_prefix="$dir/artifacts/"
  )
  if [[ -f "$root/fuzz/dictionaries/$harness.dict" ]]; then
    options+=(-dict="$root/fuzz/dictionaries/$harness.dict")
  fi

  echo "== $harness: $seconds s"
  log="$dir/last-run.log"
  status=0
  # With -jobs the run's own output goes to fuzz-0.log in the working directory; libFuzzer
  # copies it to its standard error when the job ends.
  (cd "$dir" && rm -f fuzz-0.log && "$binary" "${options[@]}" "$dir/corpus") >"$log" 2>&1 || status=$?
  executions="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-0.log" | tail -1 | grep -o '[0-9]*$' || true)"
  rate="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/fuzz-0.log" | tail -1 | grep -o '[0-9]*$' || true)"
  if [[ $status -ne 0 ]]; then
    failed=1
    echo "-- $harness stopped on a fault (exit $status); its output:"
    tail -n 60 "$dir/fuzz-0.log"
    summary+=("$(printf '%-22s FAULT  executions %-12s see %s' "$harness" "${executions:-?}" "$dir/artifacts/")")
  else
    summary+=("$(printf '%-22s ok     executions %-12s (%s/s), corpus %s files' "$harness" "${executions:-?}" \
      "${rate:-?}" "$(find "$dir/corpus" -type f | wc -l)")")
  fi
done

echo "== summary ($seconds s per harness)"
printf '%s\n' "${summary[@]}"
exit $failed
