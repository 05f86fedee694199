#!/usr/bin/env bash
# Compiler-flag experiments for the codec libraries: builds libogg and
# libvorbis once per candidate into build/bench-deps-<name>/prefix (never
# touching build/deps), builds the bare loops against each, and times them
# side by side with bench/flags.py. Not part of bench/run.sh: it rebuilds
# the libraries several times and takes a while.
#
#   bash bench/flags.sh [--rounds N] [CANDIDATE...]
#
# Candidates: base (the default in scripts/setup.sh), o2, lto, pgo, pgo-lto.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="${ROOT}/build/deps/src"
BASE_FLAGS="-O3 -ffast-math -fno-math-errno -msse2 -mfpmath=sse"
LTO_FLAGS="-flto=auto -ffat-lto-objects"
export OVF_WINEPREFIX="${OVF_WINEPREFIX:-${ROOT}/build/wineprefix-bench}"

rounds=5
candidates=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    *) candidates+=("$1"); shift ;;
  esac
done
[ ${#candidates[@]} -gt 0 ] || candidates=(base o2 lto pgo pgo-lto)

bash "${ROOT}/scripts/setup.sh"   # the patched sources in build/deps/src

cflags_of() {
  case "$1" in
    base|pgo) echo "$BASE_FLAGS" ;;
    o2) echo "-O2 -ffast-math -fno-math-errno -msse2 -mfpmath=sse" ;;
    lto|pgo-lto) echo "$BASE_FLAGS $LTO_FLAGS" ;;
    *) echo "unknown candidate $1" >&2; exit 2 ;;
  esac
}

uses_lto() { case "$1" in *lto) return 0 ;; *) return 1 ;; esac; }

# build_libs NAME PREFIX CFLAGS: libogg and libvorbis into PREFIX.
build_libs() {
  local name="$1" prefix="$2" cflags="$3" lib bld
  local tools=(CC=i686-w64-mingw32-gcc-posix)
  if uses_lto "$name"; then
    tools+=(AR=i686-w64-mingw32-gcc-ar-posix RANLIB=i686-w64-mingw32-gcc-ranlib-posix
            NM=i686-w64-mingw32-gcc-nm-posix)
  fi
  for lib in libogg libvorbis; do
    bld="$(dirname "$prefix")/build-${lib}"
    rm -rf "$bld"; mkdir -p "$bld"
    local extra=()
    [ "$lib" = libvorbis ] && extra=(--with-ogg="$prefix" --disable-docs --disable-examples --disable-oggtest)
    (cd "$bld" && env PKG_CONFIG_LIBDIR="${prefix}/lib/pkgconfig" "${tools[@]}" CFLAGS="$cflags" \
      "$(ls -d "${SRC}/${lib}"-[0-9]*/ | head -n1)/configure" -q --host=i686-w64-mingw32 \
        --prefix="$prefix" --disable-shared --enable-static "${extra[@]}" >/dev/null && \
      make -s -j"$(nproc)" >/dev/null 2>&1 && make -s install >/dev/null)
  done
}

# build_loops NAME PREFIX BUILD LINKFLAGS: the bare loops and the module.
build_loops() {
  local name="$1" prefix="$2" build="$3" linkflags="$4"
  cmake -S "$ROOT" -B "$build" -DCMAKE_TOOLCHAIN_FILE="${ROOT}/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DOVF_DEPS_PREFIX="$prefix" -DCMAKE_EXE_LINKER_FLAGS="$linkflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$linkflags" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target bare_encode bare_decode oggvorbis >/dev/null
}

# The training run of a profiled build: the bench's own inputs and settings.
train() {
  local build="$1" wav="${ROOT}/build/bench-flags-data/train-60s.wav"
  mkdir -p "$(dirname "$wav")"
  [ -f "$wav" ] || /usr/bin/python3 "${ROOT}/scripts/make_sample.py" "$wav" --seconds 60 --seed 7
  local out="${build}/train.ogg" mode
  for mode in "vbr 0.3" "abr 128" "cbr 192"; do
    # shellcheck disable=SC2086
    "${ROOT}/scripts/wine-run" "${build}/bin/bare_encode.exe" $mode "$wav" "$out" >/dev/null 2>&1
  done
  "${ROOT}/scripts/wine-run" "${build}/bin/bare_decode.exe" "$out" "${build}/train.wav" >/dev/null 2>&1
  rm -f "${build}/train.ogg" "${build}/train.wav"
}

built=()
for name in "${candidates[@]}"; do
  dir="${ROOT}/build/bench-deps-${name}"
  prefix="${dir}/prefix"
  build="${ROOT}/build/bench-flags-${name}"
  cflags="$(cflags_of "$name")"
  linkflags=""
  uses_lto "$name" && linkflags="-flto=auto"
  if [ "$(cat "${prefix}/.flags" 2>/dev/null)" != "$name: $cflags" ]; then
    echo "flags: building ${name} (${cflags})" >&2
    rm -rf "$dir" "$build"
    case "$name" in
      pgo*)
        profile="${dir}/profile"
        mkdir -p "$profile"
        build_libs "$name" "$prefix" "$cflags -fprofile-generate -fprofile-update=single -fprofile-dir=${profile}"
        build_loops "$name" "$prefix" "$build" "$linkflags -fprofile-generate"
        train "$build"
        ls "$profile" | grep -q . || { echo "flags: ${name}: the training run left no profile" >&2; exit 1; }
        rm -rf "$build"
        build_libs "$name" "$prefix" "$cflags -fprofile-use -fprofile-correction -Wno-missing-profile -fprofile-dir=${profile}"
        ;;
      *) build_libs "$name" "$prefix" "$cflags" ;;
    esac
    echo "$name: $cflags" >"${prefix}/.flags"
  fi
  build_loops "$name" "$prefix" "$build" "$linkflags"
  built+=("${name}=${build}")
done

exec /usr/bin/python3 "${ROOT}/bench/flags.py" --rounds "$rounds" "${built[@]}"
