#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground.
# Arguments are passed to the daemon (for example --server); the log goes to the file
# named by ZEF_KOB_DAEMON_LOG_FILE, at the level of ZEF_KOB_DAEMON_LOG_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
# Only the daemon: the test suite is scripts/test.sh's.
cmake --build --preset default --target kobu-daemon
exec ./build/kobu-daemon "$@"
