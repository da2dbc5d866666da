#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite; non-zero on any failure.
#   scripts/test.sh            ordinary build (build/)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh tsan       ThreadSanitizer (build-tsan/)
#   scripts/test.sh windows    the Windows build (scripts/build-windows.sh) under Wine: its
#                              unit tests, then the daemon and client suites of the ordinary
#                              build driving kobu-daemon.exe and kobu-client.exe
#   scripts/test.sh --loaded [preset] ...
#                              the same, with four busy loops (two per core on a two-core
#                              machine) running beside the suite until it ends: the tests
#                              must not depend on having the processor to themselves
# Extra arguments go to ctest (for example -L transport, or --repeat until-fail:5).
set -euo pipefail
cd "$(dirname "$0")/.."
loaded=0
if [[ "${1:-}" == --loaded ]]; then
  loaded=1
  shift
fi
preset="${1:-default}"
shift || true
if [[ "$preset" == windows ]]; then
  exec scripts/test-windows.sh "$@"
fi
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if (( loaded )); then
  busy=()
  trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
  for _ in $(seq $((2 * $(nproc)))); do
    (while :; do :; done) &
    busy+=("$!")
  done
  echo "running beside ${#busy[@]} busy loops"
fi
ctest --preset "$preset" -j"$(nproc)" "$@"
