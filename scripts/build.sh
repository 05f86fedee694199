#!/usr/bin/env bash
# Set up (scripts/setup.sh), then configure and build into build/win32.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
bash "${ROOT}/scripts/setup.sh"
cmake -S "${ROOT}" -B "${BUILD}" \
  -DCMAKE_TOOLCHAIN_FILE="${ROOT}/cmake/toolchain-i686-w64-mingw32.cmake" >/dev/null
cmake --build "${BUILD}" -j "$(nproc)"
"${ROOT}/scripts/wine-run" --init
