#!/usr/bin/env bash
# Is it Wine or 32-bit code? Builds libogg, libvorbis and the two bare loops
# as native 32-bit Linux programs with the same compiler flags as the
# Windows build (gcc -m32, Debian's gcc-multilib), then times them against
# the Windows bare loops under Wine and native oggenc/oggdec, side by side.
#
#   bash bench/native32.sh [--rounds N]     (--build-only: just build)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export OVF_BUILD_DIR="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
export OVF_WINEPREFIX="${OVF_WINEPREFIX:-${ROOT}/build/wineprefix}"
DIR="${ROOT}/build/bench-native32"
PREFIX="${DIR}/prefix"
SRC="${ROOT}/build/deps/src"
CFLAGS_WANTED="$(sed -n 's/^DEPS_CFLAGS="\${DEPS_CFLAGS:-\(.*\)}"$/\1/p' "${ROOT}/scripts/setup.sh")"
[ -n "$CFLAGS_WANTED" ] || { echo "native32: cannot read DEPS_CFLAGS from scripts/setup.sh" >&2; exit 1; }
if ! echo 'int main(void){return 0;}' | gcc -m32 -x c - -o /dev/null 2>/dev/null; then
  echo "native32: needs gcc -m32 (apt-get install gcc-multilib g++-multilib)" >&2
  exit 1
fi

if [ "$(cat "${PREFIX}/.flags" 2>/dev/null)" != "$CFLAGS_WANTED" ]; then
  rm -rf "$DIR"
  for lib in libogg libvorbis; do
    bld="${DIR}/build-${lib}"
    mkdir -p "$bld"
    extra=()
    [ "$lib" = libvorbis ] && extra=(--with-ogg="$PREFIX" --disable-docs --disable-examples --disable-oggtest)
    (cd "$bld" && PKG_CONFIG_LIBDIR="${PREFIX}/lib/pkgconfig" CC="gcc -m32" CFLAGS="$CFLAGS_WANTED" \
      "$(ls -d "${SRC}/${lib}"-[0-9]*/ | head -n1)/configure" -q --host=i686-linux-gnu \
        --prefix="$PREFIX" --disable-shared --enable-static "${extra[@]}" >/dev/null && \
      make -s -j"$(nproc)" >/dev/null 2>&1 && make -s install >/dev/null)
  done
  echo "$CFLAGS_WANTED" >"${PREFIX}/.flags"
fi
for loop in bare_encode bare_decode; do
  g++ -m32 -O2 -msse2 -mfpmath=sse -I"${PREFIX}/include" -o "${DIR}/${loop}" \
    "${ROOT}/bench/${loop}.cpp" "${ROOT}/bench/bench_wav.cpp" "${ROOT}/bench/peak_memory_posix.cpp" \
    "${PREFIX}/lib/libvorbisenc.a" "${PREFIX}/lib/libvorbisfile.a" "${PREFIX}/lib/libvorbis.a" \
    "${PREFIX}/lib/libogg.a" -lm
done
[ "${1:-}" = --build-only ] && exit 0
exec /usr/bin/python3 "${ROOT}/bench/native32.py" "$DIR" "$@"
