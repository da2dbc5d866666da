#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground.
# Arguments are passed to the daemon (for example --server); the log goes to the file
# named by ZEF_KOB_DAEMON_LOG_FILE, at the level of ZEF_KOB_DAEMON_LOG_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec ./build/kobu-daemon "$@"
