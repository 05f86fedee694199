#!/usr/bin/env bash
# Builds the project and its benchmark programs, then prints the benchmark
# tables (and keeps a copy in BUILD/bench-results/).
#
#   bash bench/run.sh [--rounds N] [--sections encode,saves,decode,memory,parallel,chains,terminal,threads]
#                     [--baseline BIN]   (another build's bin folder, run beside this one)
#
# Takes about 20 minutes (longer on a busy machine). Keep the machine otherwise idle:
# the numbers are wall-clock times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export OVF_BUILD_DIR="${OVF_BUILD_DIR:-${ROOT}/build/win32}"
bash "${ROOT}/scripts/build.sh" >/dev/null
exec /usr/bin/python3 "${ROOT}/bench/bench.py" "$@"
