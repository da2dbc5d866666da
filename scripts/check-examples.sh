#!/usr/bin/env bash
# Builds and runs the examples as a tool author would, against an installed tree:
#   scripts/check-examples.sh [BUILD_DIR]     cmake --install BUILD_DIR (default build/) into a
#                                             temporary prefix, then use that
#   scripts/check-examples.sh --prefix DIR    use what is installed under DIR (e.g. /usr after
#                                             the Debian packages)
# examples/cpp is configured with find_package(kobu) from the prefix; examples/python/tool.py
# runs with PYTHONPATH at the installed module; examples/node runs in a scratch project that
# installed the tarball `npm pack` made of clients/node (skipped without node and npm). Each
# example starts its daemon on demand, on a free port of its own found through the
# environment, from the prefix's bin/ on PATH; the daemon is stopped afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
work="$(mktemp -d)"
prefix=""
port=""
cleanup() {
  if [[ -n "$port" && -n "$prefix" && -x "$prefix/bin/kobu-client" ]]; then
    "$prefix/bin/kobu-client" --port "$port" --stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ "${1:-}" == "--prefix" ]]; then
  prefix="$2"
else
  build="${1:-build}"
  prefix="$work/prefix"
  echo "== cmake --install $build --prefix $prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi
python_dir="$(find "$prefix/lib" -maxdepth 3 -type d -name dist-packages -path '*python3*' 2>/dev/null | head -n1)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
export PATH="$prefix/bin:$PATH"
export ZEF_KOB_DAEMON_LOG_FILE="$work/daemon.log" ZEF_KOB_DAEMON_LOG_LEVEL=info

echo "== examples/cpp: configure and build against $prefix"
cmake -S examples/cpp -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cpp" >/dev/null
port="$(free_port)"
echo "== examples/cpp: run (daemon started on demand on 127.0.0.1:$port)"
ZEF_KOB_DAEMON_PORT="$port" "$work/cpp/tool"
kobu-client --port "$port" --stop

if [[ ! -f examples/python/tool.py ]]; then
  echo "== examples/python: skipped, examples/python/tool.py does not exist in this tree"
  exit 0
fi
if [[ -z "$python_dir" || ! -f "$python_dir/kobu_client/__init__.py" ]]; then
  echo "check-examples: the Python module kobu_client is not installed under $prefix" >&2
  exit 1
fi
port="$(free_port)"
echo "== examples/python: run with PYTHONPATH=$python_dir (daemon on 127.0.0.1:$port)"
# No byte code is written beside an installed module that a package will remove.
(cd "$work" && ZEF_KOB_DAEMON_PORT="$port" PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 python3 "$root/examples/python/tool.py")
kobu-client --port "$port" --stop

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "== examples/node: skipped, node and npm are not installed (scripts/install-deps.sh adds them)"
  echo "== examples: C++ and Python ran"
  exit 0
fi
echo "== examples/node: npm pack clients/node, install the tarball into a scratch project"
(cd clients/node && { test -d node_modules || npm ci --no-audit --no-fund >/dev/null; } && npm pack --loglevel=warn --pack-destination "$work" >/dev/null)
tarball="$(ls "$work"/kobu-client-*.tgz)"
mkdir "$work/node-tool"
cp examples/node/package.json examples/node/tool.mjs "$work/node-tool/"
(cd "$work/node-tool" && npm install --no-audit --no-fund --no-save "$tarball" >/dev/null)
port="$(free_port)"
echo "== examples/node: run (daemon on 127.0.0.1:$port)"
(cd "$work/node-tool" && ZEF_KOB_DAEMON_PORT="$port" node tool.mjs)
kobu-client --port "$port" --stop
echo "== examples: all three ran"
