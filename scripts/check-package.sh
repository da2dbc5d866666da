#!/usr/bin/env bash
# Installs the Debian package from scripts/package.sh deb into this machine with dpkg -i,
# uses it (kobu-client --start with a cookie, --stop; the manual page), removes it with
# dpkg -r and checks that none of its files is left. The machine must not have the
# package installed before; it is as it was afterwards. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
version="$(sed -n 's/^project(kobu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="build-package/packages/kobu-daemon_${version}_amd64.deb"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

if dpkg-query -W -f='${db:Status-Status}' kobu-daemon 2>/dev/null | grep -qv '^not-installed$'; then
  echo "check-package: kobu-daemon is already installed here; this check would not leave it as it was" >&2
  exit 1
fi
[[ -f "$deb" ]] || { echo "check-package: $deb is missing; run scripts/package.sh deb" >&2; exit 1; }

work="$(mktemp -d)"
installed=0
cleanup() {
  if ((installed)); then $sudo dpkg -r kobu-daemon >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What of the package's paths the machine already has (/usr, /usr/bin, ...) stays.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
while read -r path; do
  if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi
done <"$work/paths" >"$work/existing-before"

echo "== dpkg -i $deb"
# Some container images leave manual pages and documents out; this package keeps its own.
$sudo dpkg -i --path-include='/usr/share/man/man1/kobu-*' --path-include='/usr/share/doc/kobu-daemon/*' "$deb"
installed=1
dpkg -L kobu-daemon >"$work/listed"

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

echo "== dpkg -r kobu-daemon"
$sudo dpkg -r kobu-daemon
installed=0
status="$(dpkg-query -W -f='${db:Status-Status}' kobu-daemon 2>/dev/null || echo not-installed)"
[[ "$status" == not-installed ]] || { echo "check-package: dpkg still knows kobu-daemon: $status" >&2; exit 1; }
left=0
while read -r path; do
  if [[ -e "$path" || -L "$path" ]] && ! grep -qxF "$path" "$work/existing-before"; then
    echo "check-package: left after dpkg -r: $path" >&2
    left=1
  fi
done <"$work/listed"
((left == 0)) || exit 1
echo "   nothing of the package is left ($(wc -l <"$work/listed") paths listed by dpkg -L)"
