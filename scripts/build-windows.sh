#!/usr/bin/env bash
# Cross-builds the Windows programs build-windows/kobu-daemon.exe and kobu-client.exe
# (MinGW-w64, statically linked) and the Windows unit tests, installing what is missing.
# cJSON, libcurl (Schannel) and GoogleTest are built for Windows once, from Debian's own
# sources, into build-windows/third-party/; remove that folder to build them again.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
third="$root/build-windows/third-party"
prefix="$third/prefix"
host=x86_64-w64-mingw32
jobs="$(nproc)"

as_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

install_packages() {
  scripts/install-deps.sh g++-mingw-w64-x86-64 wine cmake ninja-build make dpkg-dev libgtest-dev
}

# apt-get source needs a deb-src entry; this adds one beside the system's own entries,
# with their addresses, suites and key.
ensure_source_entries() {
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
    return
  fi
  local list=/etc/apt/sources.list.d/kobu-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      as_root tee /etc/apt/sources.list.d/kobu-deb-src.list >/dev/null
  fi
  as_root apt-get update -qq
}

# Unpacks Debian's source package $1 into $third/src and prints its folder.
fetch_source() {
  mkdir -p "$third/src"
  (cd "$third/src" && find . -maxdepth 1 -type d -name "$1-*" | grep -q . || apt-get source -qq "$1" >&2)
  find "$third/src" -maxdepth 1 -type d -name "$1-*" | head -n 1
}

build_cjson() {
  [ -f "$prefix/lib/libcjson.a" ] && return
  echo "== cJSON for Windows"
  local source
  source="$(fetch_source cjson)"
  mkdir -p "$prefix/lib" "$prefix/include/cjson" "$third/cjson"
  $host-gcc-posix -O2 -DCJSON_HIDE_SYMBOLS -c "$source/cJSON.c" -o "$third/cjson/cJSON.o"
  $host-ar rcs "$prefix/lib/libcjson.a" "$third/cjson/cJSON.o"
  cp "$source/cJSON.h" "$prefix/include/cjson/"
}

build_curl() {
  [ -f "$prefix/lib/libcurl.a" ] && return
  echo "== libcurl for Windows (Schannel)"
  local source
  source="$(fetch_source curl)"
  # Configured in a folder of its own so the unpacked source stays as Debian ships it.
  rm -rf "$third/curl-build" && mkdir -p "$third/curl-build"
  (
    cd "$third/curl-build"
    "$source/configure" --quiet --host=$host CC=$host-gcc-posix --prefix="$prefix" \
      --with-schannel --without-openssl --without-gnutls \
      --disable-shared --enable-static --disable-pthreads \
      --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
      --without-nghttp2 --without-librtmp --without-libssh2 \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-manual
    make -s -C lib -j"$jobs"
    make -s -C lib install
    make -s -C include install
    make -s install-pkgconfigDATA
  )
}

build_googletest() {
  [ -f "$prefix/lib/libgtest.a" ] && return
  echo "== GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$third/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$third/googletest-build" -j "$jobs"
  cmake --install "$third/googletest-build" >/dev/null
}

# Only DLLs that every Windows has may be imported.
check_imports() {
  local allowed='^(ADVAPI32|bcrypt|CRYPT32|IPHLPAPI|KERNEL32|msvcrt|WS2_32)\.dll$'
  local program
  for program in build-windows/kobu-daemon.exe build-windows/kobu-client.exe; do
    local imports
    imports="$($host-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | sort -u)"
    echo "$program imports: $(echo "$imports" | tr '\n' ' ')"
    if echo "$imports" | grep -Eiqv "$allowed"; then
      echo "$program imports a DLL that is not part of every Windows" >&2
      exit 1
    fi
  done
}

install_packages
if [ ! -f "$prefix/lib/libcurl.a" ] || [ ! -f "$prefix/lib/libcjson.a" ]; then
  ensure_source_entries
fi
build_cjson
build_curl
build_googletest
# The test list is read by running the test programs under Wine, in the prefix that
# scripts/test.sh windows uses too.
export WINEPREFIX="$root/build-windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake --preset windows >/dev/null
cmake --build --preset windows
check_imports
