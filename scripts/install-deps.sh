#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with, where missing.
#   scripts/install-deps.sh              the project's own list
#   scripts/install-deps.sh PACKAGE...   those packages instead (the Windows build's)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcjson-dev libcurl4-openssl-dev
  libgtest-dev libcpp-httplib-dev libssl-dev openssl
  clang libclang-rt-14-dev
  # The Debian package (scripts/package.sh deb): dependencies from the programs' shared
  # libraries (dpkg-shlibdeps, which needs file), lintian, and the manual pages' checks.
  dpkg-dev file lintian groff-base man-db
  # systemd-socket-activate, for the tests of the start by the service manager.
  systemd
  # The Node.js client: its build (TypeScript from npm, pinned by its lock file) and tests.
  nodejs
)
# Debian's npm, only where no npm runs: a nodejs from elsewhere (NodeSource) carries its own,
# and Debian's npm would not install beside it.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
if (($#)); then
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
