#!/usr/bin/env bash
# Set up (scripts/setup.sh), then configure and build into build/win32.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "${ROOT}/scripts/setup.sh"
cmake -S "${ROOT}" -B "${ROOT}/build/win32" \
  -DCMAKE_TOOLCHAIN_FILE="${ROOT}/cmake/toolchain-i686-w64-mingw32.cmake" >/dev/null
cmake --build "${ROOT}/build/win32" -j "$(nproc)"
"${ROOT}/scripts/wine-run" --init
