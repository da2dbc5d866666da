#!/usr/bin/env bash
# Builds the installable packages.
#   scripts/package.sh deb       build-package/packages/: kobu-daemon_<version>_amd64.deb,
#                                libkobu-client-dev_<version>_amd64.deb and
#                                python3-kobu-client_<version>_all.deb (CPack, a release build
#                                for /usr), checked with lintian
#   scripts/package.sh windows   build-windows/packages/kobu-daemon_<version>_windows-x86_64.zip
#                                from the programs of scripts/build-windows.sh, which must have
#                                run: both .exe, README.md, the pages of docs/ and LICENSE.txt
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
version="$(sed -n 's/^project(kobu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

package_deb() {
  scripts/install-deps.sh
  export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
  cmake --preset package >/dev/null
  cmake --build --preset package
  rm -rf build-package/packages
  (cd build-package && cpack -G DEB)
  local deb
  for deb in build-package/packages/*.deb; do
    echo "== $deb"
    dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Recommends\):/  \1:/p'
    dpkg-deb --contents "$deb"
  done
  echo "== lintian"
  # An error or a warning fails the build.
  lintian --fail-on error,warning --tag-display-limit 0 --display-info build-package/packages/*.deb
}

# The licence of the programs and of what is linked into them: cJSON and libcurl, built from
# Debian's sources by scripts/build-windows.sh, and the MinGW-w64 thread library.
windows_licence() {
  local sources="$build/third-party/src" file
  cat LICENSE
  for file in "$sources"/cjson-*/LICENSE "$sources"/curl-*/COPYING /usr/share/doc/mingw-w64-x86-64-dev/copyright; do
    if [[ ! -f "$file" ]]; then
      echo "scripts/package.sh: missing licence file $file (run scripts/build-windows.sh)" >&2
      return 1
    fi
  done
  printf '\n\n==== cJSON (statically linked) ====\n\n'
  cat "$sources"/cjson-*/LICENSE
  printf '\n\n==== libcurl (statically linked) ====\n\n'
  cat "$sources"/curl-*/COPYING
  printf '\n\n==== MinGW-w64 runtime and thread library (statically linked) ====\n\n'
  cat /usr/share/doc/mingw-w64-x86-64-dev/copyright
}

package_windows() {
  build="${KOBU_WINDOWS_BUILD_DIR:-$root/build-windows}"
  local program
  for program in kobu-daemon.exe kobu-client.exe; do
    if [[ ! -f "$build/$program" ]]; then
      echo "scripts/package.sh: $build/$program is missing; build it with scripts/build-windows.sh" >&2
      exit 1
    fi
  done
  local name="kobu-daemon_${version}_windows-x86_64"
  local stage="$build/packages/$name"
  rm -rf "$build/packages" && mkdir -p "$stage"
  cp "$build/kobu-daemon.exe" "$build/kobu-client.exe" "$stage/"
  # Text files with Windows line ends, so that Notepad shows them as written.
  sed 's/$/\r/' README.md >"$stage/README.md"
  # The pages the README links to, where its links expect them.
  mkdir -p "$stage/docs"
  for page in docs/*.md; do
    sed 's/$/\r/' "$page" >"$stage/$page"
  done
  windows_licence | sed 's/$/\r/' >"$stage/LICENSE.txt"
  (cd "$build/packages" && cmake -E tar cf "$name.zip" --format=zip "$name")
  rm -rf "$stage"
  echo "== $build/packages/$name.zip"
  (cd "$build/packages" && cmake -E tar tvf "$name.zip")
}

case "${1:-}" in
  deb) package_deb ;;
  windows) package_windows ;;
  *) echo "usage: scripts/package.sh deb|windows" >&2; exit 1 ;;
esac
