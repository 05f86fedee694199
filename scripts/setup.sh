#!/usr/bin/env bash
# One-step setup for a fresh Debian 12 (amd64) machine, safe to run again.
#
#   1. apt: i386 architecture, wine32, the mingw-w64 i686 posix toolchain, cmake,
#      the autotools (Debian's flac patches touch its Makefile.am), Xvfb and
#      the native reference tools (vorbis-tools, opus-tools, flac, ffmpeg, and
#      opusfile's and libFLAC's -dev packages for the native references).
#   2. Debian's libogg, libvorbis, speexdsp, opus, opusfile and flac source
#      packages (with Debian's patches), cross-built as static libraries into
#      build/deps/prefix (speexdsp for its resampler: chained links at another
#      sample rate; opus and opusfile for Ogg Opus, flac's libFLAC for FLAC in
#      Ogg), each with its copyright and licence texts recorded for the notices.
#   3. Debian's googletest sources are used in place by the CMake build.
#
# Everything built lands under build/ (ignored by git). When all is already
# there, the script only checks and returns within seconds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${ROOT}/build/deps"
PREFIX="${DEPS}/prefix"

# Flags for the codec libraries. SSE2 is the baseline of every host machine;
# -ffast-math is a compile flag only (see cmake/CodecFlags.cmake for why it
# must never reach a link line). -fwrapv: crafted granule positions overflow
# signed 64-bit arithmetic inside libvorbisfile (found by fuzzing); wrapping
# keeps that defined, so the optimiser cannot turn it into anything worse.
DEPS_CFLAGS="${DEPS_CFLAGS:--O3 -ffast-math -fno-math-errno -fwrapv -msse2 -mfpmath=sse}"
# Paths under build/deps become relative in anything the compiler records
# (__FILE__, debug information), so the libraries are the same bytes in every
# checkout folder.
DEPS_PATH_FLAGS="-ffile-prefix-map=${DEPS}/="

# The Debian source packages cross-built into build/deps/prefix, in build
# order. Every one is linked statically into what ships, so its copyright and
# licence texts are recorded for THIRD-PARTY-NOTICES.txt (see
# record_notices): adding a library is one more name here (with its configure
# options in configure_options).
SOURCE_PACKAGES=(libogg libvorbis speexdsp opus opusfile flac)

APT_PACKAGES=(
  wine wine32 xvfb x11-apps imagemagick fonts-wine
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  cmake make pkg-config dpkg-dev patch gcc g++ libc6-dev x11-utils
  autoconf automake libtool
  vorbis-tools opus-tools flac ffmpeg python3 python3-numpy
  googletest libvorbis-dev libogg-dev libopusfile-dev libflac-dev
  clang libclang-rt-14-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local pkg missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    local arch_pkg="$pkg"
    [ "$pkg" = wine32 ] && arch_pkg="wine32:i386"
    if ! dpkg-query -W -f='${Status}' "$arch_pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  echo "${missing[@]:-}"
}

# deb-src entries derived from the apt sources already configured: every
# deb822 stanza of Types "deb" gets a "deb-src" twin in a file of our own.
ensure_source_entries() {
  local list=/etc/apt/sources.list.d/oggvorbis-flt-src.sources
  if apt-get source --print-uris libogg >/dev/null 2>&1; then
    return 0
  fi
  local tmp
  tmp="$(mktemp)"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$list" ] && continue
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/deb-src/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | \
      awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
             for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }' >>"$tmp" || true
  fi
  as_root install -m 0644 "$tmp" "$list"
  rm -f "$tmp"
  as_root apt-get update -qq
}

install_packages() {
  local missing
  missing="$(missing_packages)"
  if [ -z "$missing" ]; then
    return 0
  fi
  echo "setup: installing ${missing}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -qq
  mkdir -p "${ROOT}/build"
  # shellcheck disable=SC2086
  if ! DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
       $missing >"${ROOT}/build/apt-install.log" 2>&1; then
    tail -n 40 "${ROOT}/build/apt-install.log" >&2
    return 1
  fi
}

# Fetch one Debian source package into $DEPS/src/<name>-<version>.
fetch_source() {
  local name="$1"
  mkdir -p "${DEPS}/src"
  if ls -d "${DEPS}/src/${name}"-[0-9]*/ >/dev/null 2>&1; then
    return 0
  fi
  ensure_source_entries
  (cd "${DEPS}/src" && apt-get source -qq "$name" >/dev/null)
}

source_dir() {
  ls -d "${DEPS}/src/$1"-[0-9]*/ | head -n1
}

# Fixes of our own to the Debian sources, scripts/patches/<name>-*.patch (each
# says what it fixes), applied on top of Debian's patches.
own_patches() {
  ls "${ROOT}/scripts/patches/$1"-*.patch 2>/dev/null || true
}

# One hash of a library's own patches, names and contents in the order they
# apply: a patch added, removed or edited in place changes it.
own_patches_hash() {
  local patch
  for patch in $(own_patches "$1"); do
    printf '%s %s\n' "$(sha256sum <"$patch" | cut -d' ' -f1)" "$(basename "$patch")"
  done | sha256sum | cut -d' ' -f1
}

# A fresh tree of the Debian sources (Debian's patches applied, none of
# ours) in place of the one there, from the source package already fetched.
unpack_fresh_source() {
  local name="$1" dsc
  dsc="$(ls "${DEPS}/src/${name}"_*.dsc 2>/dev/null | head -n1 || true)"
  rm -rf "$(source_dir "$name")"
  if [ -n "$dsc" ]; then
    (cd "${DEPS}/src" && dpkg-source -q -x "$(basename "$dsc")" >/dev/null 2>&1)
  else
    fetch_source "$name"
  fi
}

# The tree carries its patches' hash in .own-patches. Patches applied under
# another hash (or a patching cut short) cannot be taken back reliably, so
# any other tree is unpacked afresh and patched from the start.
apply_own_patches() {
  local name="$1" src patch wanted
  wanted="$(own_patches_hash "$name")"
  src="$(source_dir "$name")"
  if [ -f "${src}/.own-patches" ] && [ "$(cat "${src}/.own-patches")" = "$wanted" ]; then
    return 0
  fi
  unpack_fresh_source "$name"
  src="$(source_dir "$name")"
  for patch in $(own_patches "$name"); do
    patch -d "$src" -p1 -s -N <"$patch"
  done
  echo "$wanted" >"${src}/.own-patches"
}

build_autotools() {
  local name="$1"; shift
  local stamp="${PREFIX}/.built-${name}"
  # Other flags or other patches of our own rebuild the library.
  local wanted="${DEPS_CFLAGS} ${DEPS_PATH_FLAGS} patches $(own_patches_hash "$name")"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    return 0
  fi
  local src
  src="$(source_dir "$name")"
  local bld="${DEPS}/build-${name}"
  rm -rf "$bld"
  mkdir -p "$bld"
  echo "setup: cross-building ${name} (${wanted})"
  (cd "$bld" && \
    PKG_CONFIG_LIBDIR="${PREFIX}/lib/pkgconfig" \
    CC=i686-w64-mingw32-gcc-posix \
    CFLAGS="${DEPS_CFLAGS} ${DEPS_PATH_FLAGS}" \
    "${src}/configure" -q --host=i686-w64-mingw32 --prefix="${PREFIX}" \
      --disable-shared --enable-static "$@" >/dev/null && \
    make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null)
  echo "$wanted" >"$stamp"
}

# configure options of one source package beyond the common ones.
configure_options() {
  case "$1" in
    libvorbis) echo "--with-ogg=${PREFIX} --disable-docs --disable-examples --disable-oggtest" ;;
    # Floating point with the SSE inner loops (SSE2 is the baseline anyway);
    # only its resampler is linked into the module.
    speexdsp) echo "--enable-sse --disable-examples" ;;
    # The decoder is what the module uses; libopus picks its SSE paths at run
    # time (the reader's float guard gives it the module's own state). Its
    # float approximations are how it builds with -ffast-math (it refuses
    # otherwise: NaN input could crash the exact functions so compiled). No
    # stack protector and no fortified calls (it adds them unless told they
    # are set): both would need libssp.
    opus) echo "--enable-float-approx --disable-stack-protector CPPFLAGS=-D_FORTIFY_SOURCE=0 --disable-doc --disable-extra-programs" ;;
    # Files only: no http, so no OpenSSL and no sockets in the module.
    opusfile) echo "--disable-http --disable-examples --disable-doc" ;;
    # libFLAC with Ogg, in C only; no programs, examples or documents. No
    # stack protector or fortified calls: both would need mingw's libssp.
    flac) echo "--with-ogg=${PREFIX} --disable-cpplibs --disable-programs --disable-examples --disable-doxygen-docs --disable-oggtest --disable-stack-smash-protection --disable-fortify-source --disable-version-from-git" ;;
    *) echo "" ;;
  esac
}

# What the third-party notices need from one built source package, in
# build/deps/prefix/share/notices/<name>/: the Debian version, the archives it
# built (to tell its code in a link map), debian/copyright and the upstream
# licence file, all taken from the unpacked sources that were built.
record_notices() {
  local name="$1" src out dsc
  src="$(source_dir "$name")"
  out="${PREFIX}/share/notices/${name}"
  mkdir -p "$out"
  dsc="$(ls "${DEPS}/src/${name}"_*.dsc | head -n1)"
  sed -n 's/^Version: *//p' "$dsc" | head -n1 >"${out}/version"
  find "${DEPS}/build-${name}" -path '*/.libs/*.a' -printf '%f\n' | LC_ALL=C sort >"${out}/archives"
  cp "${src}/debian/copyright" "${out}/copyright"
  if [ -f "${src}/COPYING" ]; then
    cp "${src}/COPYING" "${out}/COPYING"
  fi
}

main() {
  # Builds running side by side share build/deps: one sets up at a time.
  mkdir -p "${ROOT}/build"
  exec 9>"${ROOT}/build/.setup.lock"
  flock 9
  install_packages
  local name
  for name in "${SOURCE_PACKAGES[@]}"; do
    fetch_source "$name"
    apply_own_patches "$name"
    # shellcheck disable=SC2046
    build_autotools "$name" $(configure_options "$name")
    record_notices "$name"
  done
}

main "$@"
