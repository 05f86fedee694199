#!/usr/bin/env bash
# Long fuzzing, outside CI: the fuzz targets of the native sanitizer build,
# in libFuzzer's fork mode, for MINUTES minutes, toward a goal of executions
# per target (10 million for the parsing targets, 1 million for the writer:
# goal_of below).
#
#   scripts/fuzz.sh MINUTES [-j JOBS]
#
# JOBS (default: every processor) is the number of fuzzing processes at
# once. They go by need, the time a target still needs to its goal at the
# executions a second one of its processes made so far:
#   1. a target never measured runs one process for 15 s first;
#   2. a target that can reach its goal on one process in the time left
#      runs on one (it ends at its goal and gives its process back);
#   3. the others get one process each, furthest from their goal first,
#      while processes last, and share what is left in proportion to need;
#   4. a process given back while every target short of its goal is running
#      goes to another run of the one that needs the most per process.
# A target that has reached its goal is not run. Executions add up from run
# to run under $OVF_BUILD_DIR/totals (remove it to count afresh).
#
# The targets are the ones the native build lists (tests/native/project
# writes fuzz_targets.txt), so a new fuzz_*.cpp is picked up without a
# change here. Each target fuzzes its kept corpus, fed from a freshly
# generated seed corpus and the kept inputs of past crashes
# (tests/native/fuzz/regressions/TARGET). Under $OVF_BUILD_DIR (default
# build/fuzz):
#   corpus/TARGET        the kept corpus; it grows from run to run
#   crashes/TARGET       every crashing, timing-out or out-of-memory input found
#   logs/TARGET.N.log    libFuzzer's output of the run's N-th process group
#   totals/TARGET        "EXECUTIONS PROCESS_SECONDS" over every run so far
# At the end it prints, per target, the processes and executions of this
# run, the executions so far against the goal, the coverage (edges and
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

# Executions a target is to reach: the writer encodes seconds of audio per
# input, every other target parses.
goal_of() {
  case "$1" in
    fuzz_writer) echo 1000000 ;;
    *) echo 10000000 ;;
  esac
}

mkdir -p "${BUILD}/totals" "${BUILD}/logs"
# "EXECUTIONS PROCESS_SECONDS" of a target so far.
totals_of() {
  local file="${BUILD}/totals/$1"
  if [ -f "$file" ]; then cat "$file"; else echo "0 0"; fi
}

add_to_totals() {
  local name="$1" executions="$2" process_seconds="$3" before
  before="$(totals_of "$name")"
  echo "$((${before% *} + executions)) $((${before#* } + process_seconds))" >"${BUILD}/totals/${name}"
}

executions_left() {
  local done_so_far
  done_so_far="$(totals_of "$1")"
  done_so_far="${done_so_far% *}"
  local left=$(($(goal_of "$1") - done_so_far))
  [ "$left" -gt 0 ] || left=0
  echo "$left"
}

# Seconds one process would need to the goal; "unmeasured" before the first
# run of the target.
seconds_needed() {
  local name="$1" totals executions process_seconds
  totals="$(totals_of "$name")"
  executions="${totals% *}"
  process_seconds="${totals#* }"
  [ "$process_seconds" -gt 0 ] || { echo unmeasured; return; }
  [ "$executions" -gt 0 ] || executions=1
  echo $(( ($(executions_left "$name") * process_seconds + executions - 1) / executions ))
}

# The last status line of fork mode:
#   #RUNS: cov: EDGES ft: FEATURES corp: UNITS exec/s N oom/timeout/crash: O/T/C time: ...
last_status() {
  grep -E '^#[0-9]+: cov:' "$1" 2>/dev/null | tail -n 1 || true
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

declare -A crashes_before inputs_of run_jobs run_executions running_jobs groups
for name in "${names[@]}"; do
  corpus="${BUILD}/corpus/${name}"
  seeds="${BUILD}/seeds/${name}"
  crashes="${BUILD}/crashes/${name}"
  mkdir -p "${corpus}" "${crashes}"
  rm -rf "${seeds}" "${BUILD}/logs/${name}".*.log
  mkdir -p "${seeds}"
  # Seeds for the targets the generator knows; the others start from their
  # kept corpus and regression inputs.
  /usr/bin/python3 "${NATIVE_DIR}/make_corpus.py" --target "${name}" --out "${seeds}" \
    --writer "${NATIVE}/native_write_sample" --scratch "${BUILD}/scratch/${name}" \
    >"${BUILD}/logs/${name}.seeds.log" 2>&1 ||
    echo "fuzz.sh: no generated seeds for ${name} (see logs/${name}.seeds.log)" >&2
  inputs_of[$name]="${corpus} ${seeds}"
  [ -d "${NATIVE_DIR}/fuzz/regressions/${name}" ] && inputs_of[$name]+=" ${NATIVE_DIR}/fuzz/regressions/${name}"
  crashes_before[$name]="$(ls -A "${crashes}" | wc -l)"
  run_jobs[$name]=0
  run_executions[$name]=0
  running_jobs[$name]=0
  groups[$name]=0
done

# Running process groups: one libFuzzer parent each, with its fork jobs.
group_pids=()
declare -A group_target group_jobs group_log group_start
deadline=$((SECONDS + seconds))

start_group() {
  local name="$1" count="$2" limit="$3" log
  groups[$name]=$((groups[$name] + 1))
  log="${BUILD}/logs/${name}.${groups[$name]}.log"
  # shellcheck disable=SC2086
  "${binary[$name]}" -fork="${count}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="${limit}" -runs="$(executions_left "$name")" -timeout=20 -rss_limit_mb=2048 \
    -max_len=262144 -artifact_prefix="${BUILD}/crashes/${name}/" ${inputs_of[$name]} </dev/null >"$log" 2>&1 &
  local pid=$!
  group_pids+=("$pid")
  group_target[$pid]="$name"
  group_jobs[$pid]="$count"
  group_log[$pid]="$log"
  group_start[$pid]="$SECONDS"
  running_jobs[$name]=$((running_jobs[$name] + count))
  run_jobs[$name]=$((run_jobs[$name] + count))
  echo "fuzz.sh: ${name}: ${count} process(es) for up to ${limit} s (need: $(seconds_needed "$name") s on one), log ${log}"
}

# Counts the executions of every group that has ended and frees its processes.
reap_groups() {
  local pid still=() name status runs
  for pid in "${group_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then still+=("$pid"); continue; fi
    wait "$pid" || true
    name="${group_target[$pid]}"
    status="$(last_status "${group_log[$pid]}")"
    runs=0
    [ -n "$status" ] && runs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status")"
    add_to_totals "$name" "$runs" $(( (SECONDS - group_start[$pid]) * group_jobs[$pid] ))
    run_executions[$name]=$((run_executions[$name] + runs))
    running_jobs[$name]=$((running_jobs[$name] - group_jobs[$pid]))
    busy=$((busy - group_jobs[$pid]))
  done
  group_pids=("${still[@]}")
}

# Starts groups on the free processes, by the rules at the top.
fill_free_processes() {
  local left=$((deadline - SECONDS)) name need
  [ "$left" -ge 20 ] || return 0
  local waiting=() total_need=0
  for name in "${names[@]}"; do
    [ "$(executions_left "$name")" -gt 0 ] || continue
    [ "$busy" -lt "$jobs" ] || return 0
    [ "${running_jobs[$name]}" -eq 0 ] || continue
    need="$(seconds_needed "$name")"
    if [ "$need" = unmeasured ]; then
      start_group "$name" 1 $((left < 15 ? left : 15)); busy=$((busy + 1))
    elif [ "$need" -le "$left" ]; then
      start_group "$name" 1 "$left"; busy=$((busy + 1))
    else
      waiting+=("${need} ${name}")
      total_need=$((total_need + need))
    fi
  done
  # One process each, furthest first, while they last; what is left in
  # proportion to need.
  local sorted=() line free extra
  mapfile -t sorted < <(printf '%s\n' "${waiting[@]:-}" | grep . | sort -rn)
  free=$((jobs - busy))
  [ "${#sorted[@]}" -le "$free" ] || sorted=("${sorted[@]:0:$free}")
  extra=$((free - ${#sorted[@]}))
  total_need=0
  for line in "${sorted[@]}"; do total_need=$((total_need + ${line% *})); done
  for line in "${sorted[@]}"; do
    need="${line% *}"
    name="${line#* }"
    local share=$(( (extra * need + total_need - 1) / total_need ))
    total_need=$((total_need - need))
    extra=$((extra - share))
    start_group "$name" $((share + 1)) "$left"; busy=$((busy + share + 1))
  done
  # Every target short of its goal runs: the rest to the neediest per process.
  free=$((jobs - busy))
  [ "$free" -gt 0 ] || return 0
  local best="" best_need=0
  for name in "${names[@]}"; do
    [ "$(executions_left "$name")" -gt 0 ] && [ "${running_jobs[$name]}" -gt 0 ] || continue
    need="$(seconds_needed "$name")"
    [ "$need" != unmeasured ] || continue
    need=$((need / running_jobs[$name]))
    if [ "$need" -gt "$best_need" ]; then best="$name"; best_need="$need"; fi
  done
  # Worth a start only if it would run a good while.
  if [ -n "$best" ] && [ "$best_need" -gt 120 ] && [ "$left" -ge 60 ]; then
    start_group "$best" "$free" "$left"; busy=$((busy + free))
  fi
}

# Ctrl-C ends every group (each one ends its own jobs).
trap 'kill "${group_pids[@]}" 2>/dev/null || true' INT TERM
busy=0
while :; do
  reap_groups
  fill_free_processes
  [ ${#group_pids[@]} -gt 0 ] || break
  sleep 5
done
trap - INT TERM

found_new=0
printf '\n%-16s %9s %12s %12s %10s %6s %8s %7s %18s %6s\n' target processes executions 'so far' goal edges features corpus 'oom/timeout/crash' 'new'
for name in "${names[@]}"; do
  log="$(ls -t "${BUILD}/logs/${name}".[0-9]*.log 2>/dev/null | head -n 1 || true)"
  status=""
  [ -n "$log" ] && status="$(last_status "$log")"
  edges=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$status")
  features=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$status")
  units=$(sed -E 's/.* corp: ([0-9]+) .*/\1/' <<<"$status")
  faults=$(sed -E 's#.*oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*#\1#' <<<"$status")
  [ -n "$status" ] || { edges="-"; features="-"; units="-"; faults="-"; }
  totals="$(totals_of "$name")"
  new=$(( $(ls -A "${BUILD}/crashes/${name}" | wc -l) - ${crashes_before[$name]} ))
  [ "$new" -gt 0 ] && found_new=1
  printf '%-16s %9s %12s %12s %10s %6s %8s %7s %18s %6s\n' "$name" "${run_jobs[$name]}" "${run_executions[$name]}" \
    "${totals% *}" "$(goal_of "$name")" "$edges" "$features" "$units" "$faults" "$new"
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
