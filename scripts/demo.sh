#!/usr/bin/env bash
# The main job: set up and build, then take a generated 10-second stereo
# sample through the module to Ogg Vorbis and back to WAV, as the host
# editor would save and reopen it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "${ROOT}/scripts/build.sh" >/dev/null

OUT="${ROOT}/build/demo"
mkdir -p "$OUT"
FLTHOST="${ROOT}/scripts/flthost"

/usr/bin/python3 "${ROOT}/scripts/make_sample.py" "${OUT}/sample.wav" --seconds 10
echo "== sample:  ${OUT}/sample.wav (10 s, 44.1 kHz, 16-bit stereo, generated)"
"$FLTHOST" encode "${OUT}/sample.wav" "${OUT}/sample.ogg" </dev/null
"$FLTHOST" probe "${OUT}/sample.ogg" </dev/null
"$FLTHOST" info "${OUT}/sample.ogg" </dev/null
"$FLTHOST" decode --bits 16 "${OUT}/sample.ogg" "${OUT}/sample-decoded.wav" </dev/null
echo "== Ogg Vorbis file: ${OUT}/sample.ogg ($(stat -c %s "${OUT}/sample.ogg") bytes)"
echo "== decoded again:  ${OUT}/sample-decoded.wav ($(stat -c %s "${OUT}/sample-decoded.wav") bytes)"
