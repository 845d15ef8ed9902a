#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when they are missing. With --windows also the cross tools for the 32-bit
# and 64-bit Windows builds and Wine to run their tests (Wine's 32-bit side
# comes from the i386 architecture, added when it is not there yet), and then
# builds the libraries Debian packages for Linux only (libzip, libdeflate)
# from Debian's own sources for each cross target. --windows-libs [TRIPLE]
# does only that last step, for TRIPLE (default i686-w64-mingw32); it prints
# the folder the libraries are installed in.
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzip-dev libdeflate-dev libisal-dev
  libsqlite3-dev libgmime-3.0-dev libcli11-dev
  python3 zip unzip p7zip-full time
  mutt libpython3.11-testsuite swaks s-nail
  # Test messages of a Go MIME library (its source package's test data).
  golang-github-jhillyerd-enmime-dev
  pigz
  libxxhash-dev
  libmilter-dev postfix sasl2-bin libsasl2-modules clang libfuzzer-14-dev
  # Debian's package checker, for the Debian package's test.
  lintian
)
windows=0 libs_only=0
case "${1:-}" in
  --windows) windows=1 ;;
  --windows-libs) libs_only=1 ;;
esac

# ---- the cross target's libraries from Debian's sources ---------------------
# The source packages come through apt from bookworm's signed index (apt
# checks every file's hash against it), into a cache shared by every build
# folder and reused while the versions and the recipe below stay the same.
triple=i686-w64-mingw32
[ $libs_only = 1 ] && [ -n "${2:-}" ] && triple=$2
case "$triple" in
  i686-w64-mingw32 | x86_64-w64-mingw32) ;;
  *) echo "deps.sh: no Windows target $triple" >&2; exit 2 ;;
esac
libzip_version=1.7.3-1
libdeflate_version=1.14-1
# Bumped whenever the way they are built changes.
recipe=2
cache=${NELVIK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nelvik}
prefix=$cache/$triple
stamp="libzip $libzip_version, libdeflate $libdeflate_version, recipe $recipe"

windows_libs() {
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)  # CMake is handed the folder: no relative path
  prefix=$cache/$triple
  # Two builds at once (two worktrees, two build folders) wait for each other.
  exec 9>"$cache/.$triple.lock"
  flock 9
  if [ -f "$prefix/built.txt" ] && [ "$(cat "$prefix/built.txt")" = "$stamp" ] &&
    [ -f "$prefix/lib/libzip.a" ] && [ -f "$prefix/libdeflate/lib/libdeflate.a" ]; then
    echo "$prefix"
    return
  fi
  local start=$SECONDS
  local work=$cache/$triple.work
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/src" "$work/prefix"
  # Quiet unless a step fails, which shows the end of its output.
  log=$work/log
  step() {
    "$@" >>"$log" 2>&1 || {
      tail -n 40 "$log" >&2
      echo "deps.sh: building the $triple libraries failed (log: $log)" >&2
      exit 1
    }
  }
  cat >"$work/debian.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt=(apt-get -q -o "Dir::Etc::sourcelist=$work/debian.sources" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  step "${apt[@]}" update
  (cd "$work/src" && step "${apt[@]}" source --download-only \
    "libzip=$libzip_version" "libdeflate=$libdeflate_version")
  # Unpacked with Debian's patches applied (the files were checked by apt;
  # the maintainers' keys to check the .dsc signature again are not at hand).
  (cd "$work/src" &&
    step dpkg-source --no-check -x "libzip_$libzip_version.dsc" libzip &&
    step dpkg-source --no-check -x "libdeflate_$libdeflate_version.dsc" libdeflate)

  # libzip: static, zlib only (no bzip2, lzma, zstd or crypto library: the
  # traditional PKWARE encryption is its own), against libz-mingw-w64-dev.
  local jobs=${NELVIK_JOBS:-$(nproc)}
  local toolchain
  toolchain=$(cd "$(dirname "$0")/.." && pwd)/cmake/toolchain-$triple.cmake
  step cmake -S "$work/src/libzip" -B "$work/build-libzip" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/prefix" -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_USE_STATIC_LIBS=ON -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  step cmake --build "$work/build-libzip" -j"$jobs"
  step cmake --install "$work/build-libzip"

  # libdeflate: its own Makefile knows MinGW; only the static library, in a
  # folder of its own (the archiver uses it when its header is on the path).
  step make -C "$work/src/libdeflate" -j"$jobs" CC=$triple-gcc-posix AR=$triple-gcc-ar-posix \
    libdeflatestatic.lib
  install -D -m 644 "$work/src/libdeflate/libdeflate.h" "$work/prefix/libdeflate/include/libdeflate.h"
  install -D -m 644 "$work/src/libdeflate/libdeflatestatic.lib" "$work/prefix/libdeflate/lib/libdeflate.a"

  echo "$stamp" >"$work/prefix/built.txt"
  rm -rf "$prefix"
  mv "$work/prefix" "$prefix"
  rm -rf "$work"
  echo "libzip and libdeflate for $triple built in $((SECONDS - start)) s: $prefix" >&2
  echo "$prefix"
}

if [ $libs_only = 1 ]; then
  windows_libs
  exit
fi

if [ $windows = 1 ]; then
  # googletest: the sources the cross build compiles GoogleTest from;
  # dpkg-dev: dpkg-source, to unpack the libraries' source packages.
  packages+=(g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev libwine-dev googletest
    wine wine32:i386 wixl dpkg-dev debian-archive-keyring)
  # The 64-bit target: its compiler, and Wine's 64-bit side.
  packages+=(g++-mingw-w64-x86-64-posix wine64)
  # msiinfo, to read the packages' tables.
  packages+=(msitools)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ $windows = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  # Postfix is here for the milter's tests, which run instances of their own:
  # installed without a configuration, so that no system mail service is set
  # up or started.
  if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ $windows = 1 ]; then
  windows_libs >/dev/null
  triple=x86_64-w64-mingw32
  windows_libs >/dev/null
fi
