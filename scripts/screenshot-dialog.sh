#!/usr/bin/env bash
# Takes a picture of the settings dialog as flthost shows it, under a private
# virtual display, and writes it to docs/settings-dialog.png (or $1).
#
#   scripts/screenshot-dialog.sh [OUT.png] [WORD]
#
# Build first (scripts/build.sh). Uses OVF_BUILD_DIR and OVF_WINEPREFIX like
# the other scripts.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
OUT="${1:-${ROOT}/docs/settings-dialog.png}"
WORD="${2:-0}"
CAPTION="Vorbis encoder settings [Velmob5.7]"
export WINEPREFIX="${OVF_WINEPREFIX:-${ROOT}/build/wineprefix}"

[ -x "${BUILD}/bin/flthost.exe" ] || { echo "build first: ${BUILD}/bin/flthost.exe is missing" >&2; exit 1; }
"${ROOT}/scripts/wine-run" --init

XVFB_PID=""
HOST_PID=""
DESKTOP_KEEPER_PID=""
WORK="$(mktemp -d)"
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  [ -n "$DESKTOP_KEEPER_PID" ] && kill "$DESKTOP_KEEPER_PID" 2>/dev/null || true
  # Let Wine end before its display goes away.
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source "${ROOT}/scripts/virtual-display.sh"
start_virtual_display 800x600x24
source "${ROOT}/scripts/wine-desktop.sh"
start_wine_desktop "${BUILD}"

# The caption's close box is drawn with Wine's Marlett; without it the box
# shows a letter. A new font is seen from the second Wine process on.
fonts="${WINEPREFIX}/drive_c/windows/Fonts"
if [ ! -e "${fonts}/marlett.ttf" ] && [ -e /usr/share/wine/fonts/marlett.ttf ]; then
  ln -sf /usr/share/wine/fonts/marlett.ttf "${fonts}/"
  "${ROOT}/scripts/wine-run" "${BUILD}/bin/flthost.exe" --help </dev/null >/dev/null 2>&1 || true
fi
"${ROOT}/scripts/wine-run" "${BUILD}/bin/flthost.exe" settings "$WORD" </dev/null >"${WORK}/host.log" 2>&1 &
HOST_PID=$!

geometry=""
for _ in $(seq 200); do
  if xwininfo -name "$CAPTION" >"${WORK}/window.txt" 2>/dev/null; then
    geometry="found"
    break
  fi
  sleep 0.1
done
[ -n "$geometry" ] || { echo "the dialog did not appear" >&2; cat "${WORK}/host.log" >&2; exit 1; }
sleep 1 # let it paint

value() { sed -n "s/^ *$1: *//p" "${WORK}/window.txt"; }
x="$(value 'Absolute upper-left X')"
y="$(value 'Absolute upper-left Y')"
w="$(value 'Width')"
h="$(value 'Height')"
mkdir -p "$(dirname "$OUT")"
xwd -root -silent | /usr/bin/convert xwd:- -crop "${w}x${h}+${x}+${y}" +repage -strip "png:${OUT}"
echo "wrote ${OUT} (${w}x${h})"
