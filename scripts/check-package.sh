#!/usr/bin/env bash
# Installs the Debian packages from scripts/package.sh deb (kobu-daemon, libkobu-client-dev,
# python3-kobu-client) into this machine with dpkg -i, uses them (kobu-client --start with a
# cookie, --stop; the manual pages; both examples built and run against the installed
# client libraries), removes them with dpkg -r and checks that none of their files is
# left. The machine must not have the packages installed before; it is as it was
# afterwards. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
version="$(sed -n 's/^project(kobu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

packages=(kobu-daemon libkobu-client-dev)
debs=("build-package/packages/kobu-daemon_${version}_amd64.deb"
      "build-package/packages/libkobu-client-dev_${version}_amd64.deb")
python_deb="build-package/packages/python3-kobu-client_${version}_all.deb"
if [[ -f "$python_deb" ]]; then
  packages+=(python3-kobu-client)
  debs+=("$python_deb")
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "check-package: $package is already installed here; this check would not leave it as it was" >&2
    exit 1
  fi
done
for deb in "${debs[@]}"; do
  [[ -f "$deb" ]] || { echo "check-package: $deb is missing; run scripts/package.sh deb" >&2; exit 1; }
done

work="$(mktemp -d)"
installed=0
cleanup() {
  if ((installed)); then $sudo dpkg -r "${packages[@]}" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What of the packages' paths the machine already has (/usr, /usr/bin, ...) stays.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$'
done | sort -u >"$work/paths"
while read -r path; do
  if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi
done <"$work/paths" >"$work/existing-before"

echo "== dpkg -i ${debs[*]}"
# Some container images leave manual pages and documents out; these packages keep their own.
$sudo dpkg -i --path-include='/usr/share/man/man1/kobu-*' --path-include='/usr/share/doc/kobu-daemon/*' \
  --path-include='/usr/share/doc/libkobu-client-dev/*' --path-include='/usr/share/doc/python3-kobu-client/*' \
  "${debs[@]}"
installed=1
for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u >"$work/listed"

echo "== /usr/bin/kobu-client --start, then --stop"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export ZEF_KOB_DAEMON_LOG_FILE="$work/daemon.log" ZEF_KOB_DAEMON_LOG_LEVEL=info
reply="$(/usr/bin/kobu-client --port "$port" --start '{"action":"checkCookie","cookie":"package"}')"
echo "   reply: $reply"
[[ "$reply" == '{"status":"ok","cookie":"package"}' ]] || { echo "check-package: unexpected reply" >&2; exit 1; }
grep -q '"message":"KOBU Daemon: Version  '"$version"' "' "$work/daemon.log" ||
  { echo "check-package: the started daemon is not version $version" >&2; exit 1; }
/usr/bin/kobu-client --port "$port" --stop
echo "   stopped"

echo "== man -w kobu-client kobu-daemon"
man -w kobu-client kobu-daemon
warnings="$(MANWIDTH=80 man --warnings -l "$(man -w kobu-client)" "$(man -w kobu-daemon)" 2>&1 >/dev/null)"
[[ -z "$warnings" ]] || { echo "check-package: the manual pages render with warnings: $warnings" >&2; exit 1; }

echo "== the examples against the installed client libraries"
scripts/check-examples.sh --prefix /usr

echo "== dpkg -r ${packages[*]}"
$sudo dpkg -r "${packages[@]}"
installed=0
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)"
  [[ "$status" == not-installed ]] || { echo "check-package: dpkg still knows $package: $status" >&2; exit 1; }
done
left=0
while read -r path; do
  if [[ -e "$path" || -L "$path" ]] && ! grep -qxF "$path" "$work/existing-before"; then
    echo "check-package: left after dpkg -r: $path" >&2
    left=1
  fi
done <"$work/listed"
((left == 0)) || exit 1
echo "   nothing of the package is left ($(wc -l <"$work/listed") paths listed by dpkg -L)"
