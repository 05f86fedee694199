#!/usr/bin/env bash
# Builds the release and writes build/dist/oggvorbis-flt-VERSION-win32.zip:
#
#   oggvorbis.flt, flthost.exe   stripped of symbols
#   README.txt                   for Windows users (docs/package-README.txt)
#   LICENSE, CHANGELOG.md, THIRD-PARTY-NOTICES.txt
#   SHA256SUMS                   of the files above
#
# The same binaries with their symbols and debug information go to
# build/dist/oggvorbis-flt-VERSION-win32-symbols/ for crash analysis (not in
# the zip). Two runs on one commit give the same bytes, in any folder and at
# any time: every time stamp is the commit's (SOURCE_DATE_EPOCH) or none, the
# zip's entries are sorted with fixed permissions, and no build path reaches a
# binary. Text files are written with CR LF line ends, for Windows editors.
#
#   bash scripts/package.sh      (OVF_PACKAGE_BUILD_DIR: the build folder,
#                                 default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVF_PACKAGE_BUILD_DIR:-${ROOT}/build/release}"
DIST="${ROOT}/build/dist"

# The commit's time stands for every time the tools would record.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null)" ||
    { echo "package: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

bash "${ROOT}/scripts/setup.sh"
# A build of its own, with debug information (-g leaves the code as it is;
# strip takes it out of the shipped files).
cmake -S "${ROOT}" -B "${BUILD}" \
  -DCMAKE_TOOLCHAIN_FILE="${ROOT}/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
  -DOVF_BUILD_BENCH=OFF >/dev/null
cmake --build "${BUILD}" -j "$(nproc)" --target oggvorbis flthost third_party_notices >/dev/null

VERSION="$(cat "${BUILD}/version.txt")"
NAME="oggvorbis-flt-${VERSION}-win32"
STAGE="${DIST}/${NAME}"
SYMBOLS="${DIST}/${NAME}-symbols"
rm -rf "$STAGE" "$SYMBOLS" "${DIST}/${NAME}.zip" "${DIST}/${NAME}.zip.sha256"
mkdir -p "$STAGE" "$SYMBOLS"

for binary in oggvorbis.flt flthost.exe; do
  cp "${BUILD}/bin/${binary}" "${SYMBOLS}/${binary}"
  # strip writes a PE time stamp of SOURCE_DATE_EPOCH; the linker wrote none.
  SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip --strip-all -o "${STAGE}/${binary}" "${BUILD}/bin/${binary}"
done

crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
sed "s/@VERSION@/${VERSION}/g" "${ROOT}/docs/package-README.txt" >"${STAGE}/README.txt.lf"
crlf "${STAGE}/README.txt.lf" "${STAGE}/README.txt"
rm "${STAGE}/README.txt.lf"
crlf "${ROOT}/LICENSE" "${STAGE}/LICENSE"
crlf "${ROOT}/CHANGELOG.md" "${STAGE}/CHANGELOG.md"
crlf "${BUILD}/THIRD-PARTY-NOTICES.txt" "${STAGE}/THIRD-PARTY-NOTICES.txt"
(cd "$STAGE" && LC_ALL=C ls | grep -v '^SHA256SUMS$' | xargs sha256sum >SHA256SUMS)

python3 - "$STAGE" "${DIST}/${NAME}.zip" <<'PY'
import os, sys, time, zipfile
stage, out = sys.argv[1], sys.argv[2]
# Zip times are local times of at least 1980; the commit's, read as UTC.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(out + ".tmp", "w") as archive:
    for name in sorted(os.listdir(stage)):
        info = zipfile.ZipInfo(name, date_time=stamp)
        info.create_system = 3  # Unix, so that the permissions below count
        info.external_attr = (0o100755 if name.endswith((".exe", ".flt")) else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name), "rb") as data:
            archive.writestr(info, data.read(), compresslevel=9)
os.replace(out + ".tmp", out)
PY
(cd "$DIST" && sha256sum "${NAME}.zip" >"${NAME}.zip.sha256")
echo "wrote ${DIST}/${NAME}.zip ($(stat -c %s "${DIST}/${NAME}.zip") bytes)"
cat "${DIST}/${NAME}.zip.sha256"
