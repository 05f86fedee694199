#!/usr/bin/env bash
# The main job: set up, build, then run a generated sample through the
# module and back.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "${ROOT}/scripts/build.sh" >/dev/null
"${ROOT}/scripts/flthost" filter-info
