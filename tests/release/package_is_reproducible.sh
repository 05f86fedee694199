#!/usr/bin/env bash
# The release package is the same bytes whoever builds the commit, wherever
# and whenever: two clean clones of HEAD in folders of different names and
# depths each run scripts/package.sh from scratch (the codec libraries too),
# side by side, the second a little later, in another time zone and with
# another umask. Their zips and symbol files must be identical; the zip must
# hold exactly the release files; its binaries must pass the shipped-file
# checks of module_binary_test; and when the checkout has no uncommitted
# changes, they must be this build's binaries, stripped: what ships is what
# the tests ran.
#
# Only the Debian source packages already fetched into this checkout's
# build/deps/src are reused (unpacked afresh with dpkg-source, no network);
# everything is compiled again in each clone.
set -euo pipefail
SOURCE="${OVF_SOURCE_DIR:?}"
BUILD="${OVF_BUILD_DIR:?}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

COMMIT="$(git -C "$SOURCE" rev-parse HEAD)"
FIRST="${WORK}/a/oggvorbis-flt"
SECOND="${WORK}/a-longer-folder-name/two/levels"

clone() {
  local dir="$1" dsc
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-hardlinks "$SOURCE" "$dir"
  git -C "$dir" checkout -q --detach "$COMMIT"
  mkdir -p "${dir}/build/deps/src"
  find "${SOURCE}/build/deps/src" -maxdepth 1 -type f -exec cp {} "${dir}/build/deps/src/" \;
  for dsc in "${dir}"/build/deps/src/*.dsc; do
    (cd "${dir}/build/deps/src" && dpkg-source -q -x "$(basename "$dsc")" >/dev/null 2>&1)
  done
}

clone "$FIRST"
clone "$SECOND"

SECONDS=0
(cd "$FIRST" && bash scripts/package.sh >"${WORK}/first.log" 2>&1) &
first_pid=$!
sleep 3
(umask 077; cd "$SECOND" && TZ=Pacific/Kiritimati bash scripts/package.sh >"${WORK}/second.log" 2>&1) &
second_pid=$!
status=0
wait "$first_pid" || { echo "package.sh failed in the first clone:"; tail -n 30 "${WORK}/first.log"; status=1; }
wait "$second_pid" || { echo "package.sh failed in the second clone:"; tail -n 30 "${WORK}/second.log"; status=1; }
[ "$status" -eq 0 ] || exit 1
echo "two packages built in ${SECONDS} s"

version="$(cat "${FIRST}/build/release/version.txt")"
name="oggvorbis-flt-${version}-win32"
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

for file in "${name}.zip" "${name}-symbols/oggvorbis.flt" "${name}-symbols/flthost.exe"; do
  if ! cmp -s "${FIRST}/build/dist/${file}" "${SECOND}/build/dist/${file}"; then
    fail "${file} differs between the two builds"
  fi
done
sha256sum "${FIRST}/build/dist/${name}.zip" "${SECOND}/build/dist/${name}.zip" | sed "s|${WORK}/||"
echo "zip: $(stat -c %s "${FIRST}/build/dist/${name}.zip") bytes"

unpacked="${WORK}/unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && python3 -m zipfile -e "${FIRST}/build/dist/${name}.zip" .)
listed="$(cd "$unpacked" && LC_ALL=C ls | tr '\n' ' ')"
wanted="CHANGELOG.md LICENSE README.txt SHA256SUMS THIRD-PARTY-NOTICES.txt flthost.exe oggvorbis.flt "
[ "$listed" = "$wanted" ] || fail "the zip holds: ${listed}; wanted: ${wanted}"
(cd "$unpacked" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
for text in CHANGELOG.md LICENSE README.txt THIRD-PARTY-NOTICES.txt; do
  grep -q $'[^\r]$' "${unpacked}/${text}" && fail "${text} has a line without CR LF"
done
grep -q "^libogg " "${unpacked}/THIRD-PARTY-NOTICES.txt" || fail "no libogg in the notices"
grep -q "^libvorbis " "${unpacked}/THIRD-PARTY-NOTICES.txt" || fail "no libvorbis in the notices"
if grep -q -a -e "${WORK}" -e "${SOURCE}" "${unpacked}"/* "${FIRST}/build/dist/${name}-symbols"/*; then
  fail "a build path is in the package or the symbol files"
fi

shipped_dir="$(WINEPREFIX="${OVF_WINEPREFIX:-${SOURCE}/build/wineprefix}" winepath -w "$unpacked" 2>/dev/null)"
if ! OVF_SHIPPED_DIR="$shipped_dir" "${SOURCE}/scripts/wine-run" "${BUILD}/bin/module_binary_test.exe" \
     --gtest_filter='ShippedFiles.*' </dev/null >"${WORK}/shipped.log" 2>&1; then
  fail "the package's binaries fail the shipped-file checks:"
  cat "${WORK}/shipped.log"
fi

if [ -z "$(git -C "$SOURCE" status --porcelain --untracked-files=no)" ]; then
  for binary in oggvorbis.flt flthost.exe; do
    SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip --strip-all -o "${WORK}/tested-${binary}" "${BUILD}/bin/${binary}"
    cmp -s "${WORK}/tested-${binary}" "${unpacked}/${binary}" ||
      fail "the shipped ${binary} is not the tested build's, stripped"
  done
else
  echo "uncommitted changes: the shipped binaries are not compared with this build's"
fi

[ "$failures" -eq 0 ] || exit 1
echo "identical packages of ${COMMIT}"
