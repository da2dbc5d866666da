#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite; non-zero on any failure.
#   scripts/test.sh            ordinary build (build/)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh tsan       ThreadSanitizer (build-tsan/)
#   scripts/test.sh windows    the Windows build (scripts/build-windows.sh) under Wine: its
#                              unit tests, then the daemon and client suites of the ordinary
#                              build driving kobu-daemon.exe and kobu-client.exe
# Extra arguments go to ctest (for example -L transport, or --repeat until-fail:5).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
if [[ "$preset" == windows ]]; then
  exec scripts/test-windows.sh "$@"
fi
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j"$(nproc)" "$@"
