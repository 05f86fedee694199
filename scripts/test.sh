#!/usr/bin/env bash
# Set up, build, and run every test (under Wine, with a virtual display for
# the dialog tests). The output of ctest is the verdict.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
# CI's builds (the module, flthost, the tests, and the native test project
# that ctest builds) fail on any warning in our own code.
export OVF_WARNINGS_AS_ERRORS="${OVF_WARNINGS_AS_ERRORS:-ON}"
bash "${ROOT}/scripts/build.sh"

XVFB_PID=""
DESKTOP_KEEPER_PID=""
cleanup() {
  [ -n "$DESKTOP_KEEPER_PID" ] && kill "$DESKTOP_KEEPER_PID" 2>/dev/null || true
  WINEPREFIX="${OVF_WINEPREFIX:-${ROOT}/build/wineprefix}" wineserver -k >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT

# A private virtual display, whatever the caller has.
source "${ROOT}/scripts/virtual-display.sh"
start_virtual_display 1024x768x24

# Keep one wineserver alive for the whole run: every test is a Wine process.
# Its output goes nowhere: a pipe it inherited would stay open.
WINEPREFIX="${OVF_WINEPREFIX:-${ROOT}/build/wineprefix}" wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
# Start Wine's background services now, detached from any pipe: a service
# that inherits the pipe of a test's output keeps that pipe open for good.
"${ROOT}/scripts/wine-run" "${BUILD}/bin/flthost.exe" --help </dev/null >/dev/null 2>&1
# Wine's desktop, up before the first dialog and for the whole run.
source "${ROOT}/scripts/wine-desktop.sh"
start_wine_desktop "${BUILD}"
# Every case runs once. A Wine process now and then dies at start-up or exit
# under heavy parallel load (seen as a SIGSEGV after a case had printed its
# pass): only a failed case that shows that signature (scripts/wine_deaths.py)
# runs once more, and one that passes then is named, so a flaky case is seen.
# Every other failure stands: the native, sanitizer and fuzz runs, the script
# tests and any case that failed inside its own body.
status=0
ctest --test-dir "${BUILD}" -j "$(nproc)" --output-on-failure "$@" || status=$?
[ "$status" -eq 0 ] && exit 0
TEMPORARY="${BUILD}/Testing/Temporary"
[ -f "${TEMPORARY}/LastTestsFailed.log" ] || exit "$status"
failed_count="$(grep -c . "${TEMPORARY}/LastTestsFailed.log" || true)"
mapfile -t deaths < <(/usr/bin/python3 "${ROOT}/scripts/wine_deaths.py" "${TEMPORARY}")
[ ${#deaths[@]} -gt 0 ] || exit "$status"
cp "${TEMPORARY}/LastTest.log" "${TEMPORARY}/FirstTry.log"
still_failing=$((failed_count - ${#deaths[@]}))
for death in "${deaths[@]}"; do
  number="${death%% *}"
  name="${death#* }"
  echo "test.sh: ${name} died outside its case under Wine (output in ${TEMPORARY}/FirstTry.log): its second try"
  if ctest --test-dir "${BUILD}" -I "${number},${number}" --output-on-failure; then
    echo "flaky: ${name} passed on its second try"
  else
    echo "test.sh: ${name} failed its second try too"
    still_failing=$((still_failing + 1))
  fi
done
[ "$still_failing" -eq 0 ] || { echo "test.sh: ${still_failing} case(s) failed" >&2; exit 1; }
