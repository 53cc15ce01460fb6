# Shared by the scripts: fixed build folders and the compiler cache.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE="${TIDEWARDEN_CACHE:-/var/cache/tidewarden}"
export CCACHE_DIR="${CCACHE_DIR:-$CACHE/ccache}"
export CCACHE_BASEDIR="$ROOT"
# Builds with debug information would otherwise hash the build folder's absolute path, so a clone
# in another folder (as CI makes one for every run) found nothing of an earlier run in the cache.
# The price: a cached object's debug information may name the folder it was first built in.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
JOBS="${JOBS:-$(nproc)}"

# configure DIR [cmake args...]: configures a build folder under build/ once (again when the
# arguments change).
configure() {
  local dir="$ROOT/build/$1"; shift
  local args="$*"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.tw-args" 2>/dev/null)" != "$args" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DTIDEWARDEN_JUCE_DIR="$CACHE/juce-8.0.6" "$@" >/dev/null
    printf '%s' "$args" > "$dir/.tw-args"
  fi
}

# build DIR [targets...]
build() {
  local dir="$ROOT/build/$1"; shift
  cmake --build "$dir" -j "$JOBS" ${1:+--target "$@"}
}

# The main build. The Debian package is made from its objects (scripts/package strips them when it
# stages the files), so the plug-in and the program are compiled once; that is why Mbed TLS is
# linked statically here too.
main_configure() {
  configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWARDEN_STATIC_MBEDTLS=ON -DTIDEWARDEN_WERROR=ON
}

main_build() {
  main_configure
  build release
}

# The libFuzzer build (clang, AddressSanitizer + UBSan): only the fuzz targets, whose list is
# generated with the build files.
fuzz_build() {
  CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTIDEWARDEN_PLUGIN=OFF -DTIDEWARDEN_TESTS=OFF -DTIDEWARDEN_BENCH=OFF \
    -DTIDEWARDEN_FUZZ=ON -DTIDEWARDEN_SANITIZE=address,undefined
  local fuzzers
  mapfile -t fuzzers < <(grep -v '^$' "$ROOT/build/fuzz/fuzzers.txt")
  build fuzz "${fuzzers[@]}"
}
