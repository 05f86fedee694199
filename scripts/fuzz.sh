#!/usr/bin/env bash
# Long fuzzing, outside CI: every fuzz target of the native sanitizer build
# at once, each in libFuzzer's fork mode, for MINUTES minutes.
#
#   scripts/fuzz.sh MINUTES [-j JOBS]
#
# JOBS (default: every processor) fuzzing processes are shared out over the
# targets, at least one each; what does not divide evenly goes to the
# targets that made the fewest executions in their last run. The targets are the ones the native build
# lists (tests/native/project writes fuzz_targets.txt), so a new fuzz_*.cpp
# is picked up without a change here. Each target fuzzes its kept corpus,
# fed from a freshly generated seed corpus and the kept inputs of past
# crashes (tests/native/fuzz/regressions/TARGET). Under $OVF_BUILD_DIR
# (default build/fuzz):
#   corpus/TARGET    the kept corpus; it grows from run to run
#   crashes/TARGET   every crashing, timing-out or out-of-memory input found
#   logs/TARGET.log  libFuzzer's output of the last run
# At the end it prints, per target, the executions, the coverage (edges and
# features), the corpus size and the crashes, and lists the new inputs.
# Exit status 0 when no target found a new crashing input, 1 when one did.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NATIVE_DIR="${ROOT}/tests/native"

usage() {
  echo "usage: $0 MINUTES [-j JOBS]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
minutes="$1"
shift
jobs="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    -j) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || usage
[[ "$jobs" =~ ^[0-9]+$ ]] && [ "$jobs" -gt 0 ] || usage
seconds=$((minutes * 60))

BUILD="${OVF_BUILD_DIR:-${ROOT}/build/fuzz}"
mkdir -p "${BUILD}"
BUILD="$(cd "${BUILD}" && pwd)"
NATIVE="${BUILD}/native"
OVF_BUILD_DIR="${BUILD}" bash "${NATIVE_DIR}/run-native.sh" build

# Lines "NAME PATH", written by the native build's configure.
mapfile -t target_lines <"${NATIVE}/fuzz_targets.txt"
[ ${#target_lines[@]} -gt 0 ] || { echo "fuzz.sh: the native build lists no fuzz target" >&2; exit 1; }
names=()
declare -A binary
for line in "${target_lines[@]}"; do
  name="${line%% *}"
  names+=("$name")
  binary[$name]="${line#* }"
done

# Executions in a target's last run (0 before its first).
last_executions() {
  local log="${BUILD}/logs/$1.log"
  [ -f "$log" ] || { echo 0; return; }
  grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 | sed -E 's/^#([0-9]+):.*/\1/' | grep . || echo 0
}

# Fork jobs per target: an equal share, and the remainder to the targets
# that ran the fewest executions last time (the slow ones).
declare -A forks
count=${#names[@]}
mapfile -t by_speed < <(for name in "${names[@]}"; do echo "$(last_executions "$name") $name"; done |
  sort -n | cut -d' ' -f2)
for index in "${!by_speed[@]}"; do
  share=$((jobs / count))
  [ "$index" -lt $((jobs % count)) ] && share=$((share + 1))
  [ "$share" -ge 1 ] || share=1
  forks[${by_speed[$index]}]=$share
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

declare -A crashes_before
pids=()
for name in "${names[@]}"; do
  corpus="${BUILD}/corpus/${name}"
  seeds="${BUILD}/seeds/${name}"
  crashes="${BUILD}/crashes/${name}"
  mkdir -p "${corpus}" "${crashes}" "${BUILD}/logs"
  rm -rf "${seeds}"
  mkdir -p "${seeds}"
  # Seeds for the targets the generator knows; the others start from their
  # kept corpus and regression inputs.
  /usr/bin/python3 "${NATIVE_DIR}/make_corpus.py" --target "${name}" --out "${seeds}" \
    --writer "${NATIVE}/native_write_sample" --scratch "${BUILD}/scratch/${name}" \
    >"${BUILD}/logs/${name}.seeds.log" 2>&1 ||
    echo "fuzz.sh: no generated seeds for ${name} (see logs/${name}.seeds.log)" >&2
  inputs=("${corpus}" "${seeds}")
  [ -d "${NATIVE_DIR}/fuzz/regressions/${name}" ] && inputs+=("${NATIVE_DIR}/fuzz/regressions/${name}")
  crashes_before[$name]="$(ls -A "${crashes}" | wc -l)"
  "${binary[$name]}" -fork="${forks[$name]}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="${seconds}" -timeout=20 -rss_limit_mb=2048 -max_len=262144 \
    -artifact_prefix="${crashes}/" "${inputs[@]}" >"${BUILD}/logs/${name}.log" 2>&1 &
  pids+=($!)
  echo "fuzz.sh: ${name}: ${forks[$name]} job(s), log ${BUILD}/logs/${name}.log"
done

# Ctrl-C ends every target (each one ends its own jobs).
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
for pid in "${pids[@]}"; do wait "$pid" || true; done
trap - INT TERM

# The last status line of fork mode:
#   #RUNS: cov: EDGES ft: FEATURES corp: UNITS exec/s N oom/timeout/crash: O/T/C time: ...
found_new=0
printf '\n%-16s %5s %12s %8s %9s %7s %18s %11s\n' target jobs executions edges features corpus 'oom/timeout/crash' 'new inputs'
for name in "${names[@]}"; do
  status="$(grep -E '^#[0-9]+: cov:' "${BUILD}/logs/${name}.log" | tail -n 1 || true)"
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status")
  edges=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$status")
  features=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$status")
  units=$(sed -E 's/.* corp: ([0-9]+) .*/\1/' <<<"$status")
  faults=$(sed -E 's#.*oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*#\1#' <<<"$status")
  [ -n "$status" ] || { runs="-"; edges="-"; features="-"; units="-"; faults="-"; }
  new=$(( $(ls -A "${BUILD}/crashes/${name}" | wc -l) - ${crashes_before[$name]} ))
  [ "$new" -gt 0 ] && found_new=1
  printf '%-16s %5s %12s %8s %9s %7s %18s %11s\n' "$name" "${forks[$name]}" "$runs" "$edges" "$features" "$units" "$faults" "$new"
done
if [ "$found_new" -eq 1 ]; then
  echo
  echo "New inputs (crash-, timeout-, oom- and leak- files), under ${BUILD}/crashes:"
  for name in "${names[@]}"; do
    find "${BUILD}/crashes/${name}" -type f -newer "${BUILD}/logs/${name}.seeds.log" -printf "  ${name}/%f\n"
  done
  exit 1
fi
echo
echo "No new crashing input."
