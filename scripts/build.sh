#!/usr/bin/env bash
# Set up (scripts/setup.sh), then configure and build into build/win32.
# OVF_WARNINGS_AS_ERRORS=ON (as scripts/test.sh sets it) makes every warning
# in our own code an error; unset, the build keeps what it was configured with.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
bash "${ROOT}/scripts/setup.sh"
options=()
[ -n "${OVF_WARNINGS_AS_ERRORS:-}" ] && options+=("-DOVF_WARNINGS_AS_ERRORS=${OVF_WARNINGS_AS_ERRORS}")
cmake -S "${ROOT}" -B "${BUILD}" \
  -DCMAKE_TOOLCHAIN_FILE="${ROOT}/cmake/toolchain-i686-w64-mingw32.cmake" "${options[@]}" >/dev/null
cmake --build "${BUILD}" -j "$(nproc)"
"${ROOT}/scripts/wine-run" --init
