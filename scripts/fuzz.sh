#!/usr/bin/env bash
# Long fuzzing, outside CI: the fuzz targets of the native sanitizer build
# for MINUTES minutes, toward a goal of executions per target (10 million
# for the parsing targets, 1 million for the writer: goal_of below).
#
#   scripts/fuzz.sh MINUTES [-j JOBS]
#
# JOBS (default: every processor) is the number of fuzzing processes at
# once: plain libFuzzer processes, each a target's own, sharing that
# target's working corpus (-reload), not libFuzzer's fork mode, whose job
# restarts and merges cost the writer target two thirds of its executions
# (docs/fuzzing.md). A process that finds a crash, a timeout or an
# out-of-memory input ends with it; its processor goes back to the pool.
# They go by need, the time a target still needs to its goal at the
# executions a second one of its processes made so far:
#   1. a target never measured runs one process for 15 s first;
#   2. a target that can reach its goal on one process in the time left
#      runs on one (it ends at its goal and gives its process back);
#   3. the others get one process each, furthest from their goal first,
#      while processes last, and share what is left in proportion to need;
#   4. a process given back while every target short of its goal is running
#      goes to another process of the one that needs the most per process.
# A target that has reached its goal is not run.
#
# What a run leaves in the repository, to commit, so that the next run on
# any machine starts where this one ended:
#   tests/native/fuzz/corpus/TARGET   the kept corpus, merged with what this
#                                     run found and minimized (-merge=1)
#   tests/native/fuzz/totals/TARGET   "EXECUTIONS PROCESS_SECONDS SINCE" over
#                                     every run since commit SINCE (remove
#                                     the file when the target's code changes
#                                     to count afresh from there)
#   docs/fuzzing.md                   this run's table, appended
# OVF_FUZZ_RECORD=0 leaves all three alone (a trial run).
#
# The targets are the ones the native build lists (tests/native/project
# writes fuzz_targets.txt), so a new fuzz_*.cpp is picked up without a
# change here. Each target fuzzes its working corpus, fed from the kept
# corpus, a freshly generated seed corpus and the kept inputs of past crashes
# (tests/native/fuzz/regressions/TARGET). Under $OVF_BUILD_DIR (default
# build/fuzz):
#   corpus/TARGET        the working corpus: what this run found
#   crashes/TARGET       every crashing, timing-out or out-of-memory input found
#   logs/TARGET.N.log    libFuzzer's output of the run's N-th process of it
# At the end it prints, per target, the processes and executions of this
# run, the executions so far against the goal, the coverage (edges and
# features), the kept corpus and the inputs found, and lists the new inputs.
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
KEPT="${NATIVE_DIR}/fuzz/corpus"
TOTALS="${NATIVE_DIR}/fuzz/totals"
RECORD="${OVF_FUZZ_RECORD:-1}"
[ "$RECORD" = 1 ] || TOTALS="${BUILD}/totals"
commit="$(git -C "${ROOT}" rev-parse --short HEAD 2>/dev/null || echo unknown)"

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

mkdir -p "${TOTALS}" "${BUILD}/logs"
# "EXECUTIONS PROCESS_SECONDS" of a target so far.
totals_of() {
  local file="${TOTALS}/$1" executions process_seconds since
  if [ -f "$file" ]; then
    read -r executions process_seconds since <"$file"
    echo "${executions} ${process_seconds}"
  else
    echo "0 0"
  fi
}

add_to_totals() {
  local name="$1" executions="$2" process_seconds="$3" before since="${commit}"
  before="$(totals_of "$name")"
  [ -f "${TOTALS}/${name}" ] && read -r _ _ since <"${TOTALS}/${name}"
  echo "$((${before% *} + executions)) $((${before#* } + process_seconds)) ${since:-${commit}}" >"${TOTALS}/${name}"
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

# The last status line of a process:
#   #RUNS<tab>KIND cov: EDGES ft: FEATURES corp: UNITS/SIZE ... exec/s: N rss: ...
last_status() {
  grep -E '^#[0-9]+'$'\t''.* cov: ' "$1" 2>/dev/null | tail -n 1 || true
}

# Executions of a process that has ended: its final count, or (when it
# stopped on a crash) its last status line's.
executions_in() {
  local count
  count="$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$1" 2>/dev/null | grep -oE '[0-9]+$' || true)"
  [ -n "$count" ] || count="$(last_status "$1" | sed -E 's/^#([0-9]+).*/\1/')"
  echo "${count:-0}"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

declare -A crashes_before inputs_of run_jobs run_executions running_jobs groups
for name in "${names[@]}"; do
  corpus="${BUILD}/corpus/${name}"
  seeds="${BUILD}/seeds/${name}"
  crashes="${BUILD}/crashes/${name}"
  rm -rf "${corpus}"
  mkdir -p "${corpus}" "${crashes}"
  rm -rf "${seeds}" "${BUILD}/logs/${name}".*.log
  mkdir -p "${seeds}"
  # Seeds for the targets the generator knows; the others start from their
  # kept corpus and regression inputs.
  /usr/bin/python3 "${NATIVE_DIR}/make_corpus.py" --target "${name}" --out "${seeds}" \
    --writer "${NATIVE}/native_write_sample" --scratch "${BUILD}/scratch/${name}" \
    >"${BUILD}/logs/${name}.seeds.log" 2>&1 ||
    echo "fuzz.sh: no generated seeds for ${name} (see logs/${name}.seeds.log)" >&2
  mkdir -p "${KEPT}/${name}"
  inputs_of[$name]="${corpus} ${KEPT}/${name} ${seeds}"
  [ -d "${NATIVE_DIR}/fuzz/regressions/${name}" ] && inputs_of[$name]+=" ${NATIVE_DIR}/fuzz/regressions/${name}"
  crashes_before[$name]="$(ls -A "${crashes}" | wc -l)"
  run_jobs[$name]=0
  run_executions[$name]=0
  running_jobs[$name]=0
  groups[$name]=0
done

# Running processes, each one target's.
group_pids=()
declare -A group_target group_log group_start
deadline=$((SECONDS + seconds))

# Starts count processes of a target for up to limit seconds; between them
# they stop at the target's goal.
start_group() {
  local name="$1" count="$2" limit="$3" log k runs
  runs=$(( ($(executions_left "$name") + count - 1) / count ))
  for ((k = 0; k < count; ++k)); do
    groups[$name]=$((groups[$name] + 1))
    log="${BUILD}/logs/${name}.${groups[$name]}.log"
    # shellcheck disable=SC2086
    "${binary[$name]}" -seed="$((RANDOM * 32768 + RANDOM))" -reload=1 -print_final_stats=1 \
      -max_total_time="${limit}" -runs="${runs}" -timeout=20 -rss_limit_mb=2048 \
      -max_len=262144 -artifact_prefix="${BUILD}/crashes/${name}/" ${inputs_of[$name]} </dev/null >"$log" 2>&1 &
    local pid=$!
    group_pids+=("$pid")
    group_target[$pid]="$name"
    group_log[$pid]="$log"
    group_start[$pid]="$SECONDS"
  done
  running_jobs[$name]=$((running_jobs[$name] + count))
  run_jobs[$name]=$((run_jobs[$name] + count))
  echo "fuzz.sh: ${name}: ${count} process(es) for up to ${limit} s (need: $(seconds_needed "$name") s on one), logs ${BUILD}/logs/${name}.N.log"
}

# Counts the executions of every process that has ended and frees its processor.
reap_groups() {
  local pid still=() name runs
  for pid in "${group_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then still+=("$pid"); continue; fi
    wait "$pid" || true
    name="${group_target[$pid]}"
    runs="$(executions_in "${group_log[$pid]}")"
    add_to_totals "$name" "$runs" $((SECONDS - group_start[$pid]))
    run_executions[$name]=$((run_executions[$name] + runs))
    running_jobs[$name]=$((running_jobs[$name] - 1))
    busy=$((busy - 1))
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

# Ctrl-C ends every process.
trap 'kill "${group_pids[@]}" 2>/dev/null || true' INT TERM
busy=0
while :; do
  reap_groups
  fill_free_processes
  [ ${#group_pids[@]} -gt 0 ] || break
  sleep 5
done
trap - INT TERM

# Longest input of a kept corpus, so that the kept corpora stay a few
# megabytes in all: the reader's and the probe's inputs are whole files
# (longer ones come from the seeds in every run), the writer's are seconds
# of samples.
kept_length_of() {
  case "$1" in
    fuzz_reader) echo 8192 ;;
    fuzz_probe) echo 4096 ;;
    fuzz_writer) echo 65536 ;;
    *) echo 262144 ;;
  esac
}

# The kept corpus gains what this run found that adds coverage beyond it,
# the seeds and the regression inputs (cut to kept_length_of, smallest
# first): they go into the merge's output first, so that what they cover
# counts as covered, and the seeds and regression inputs out after; the
# kept inputs stay as they are, so a run changes few files. A kept corpus
# that grows past kept_bytes (or every one, with OVF_FUZZ_REMINIMIZE=1) is
# minimized afresh instead, with what the run found, to a small set of
# inputs with the coverage of them all.
kept_bytes=$((3 * 1024 * 1024))
keep_found() {
  local name="$1" afresh="$2" merged="${BUILD}/merged/$1" given=() sources folder file
  rm -rf "${merged}"
  mkdir -p "${merged}"
  sources=("${BUILD}/corpus/${name}")
  if [ "$afresh" = 1 ]; then
    sources=("${KEPT}/${name}" "${BUILD}/corpus/${name}")
  else
    cp "${KEPT}/${name}"/* "${merged}/" 2>/dev/null || true
  fi
  for folder in "${BUILD}/seeds/${name}" "${NATIVE_DIR}/fuzz/regressions/${name}"; do
    [ -d "$folder" ] || continue
    for file in "$folder"/*; do
      [ -f "$file" ] || continue
      cp "$file" "${merged}/given-$(basename "$file")"
      given+=("${merged}/given-$(basename "$file")")
    done
  done
  if "${binary[$name]}" -set_cover_merge=1 -timeout=20 -rss_limit_mb=2048 -max_len="$(kept_length_of "$name")" \
      -artifact_prefix="${BUILD}/crashes/${name}/" "${merged}" "${sources[@]}" \
      </dev/null >"${BUILD}/logs/${name}.merge.log" 2>&1; then
    rm -f "${given[@]}"
    rm -rf "${KEPT:?}/${name}"
    mv "${merged}" "${KEPT}/${name}"
  else
    echo "fuzz.sh: ${name}: the merge failed (see logs/${name}.merge.log); the kept corpus is unchanged" >&2
  fi
}
if [ "$RECORD" = 1 ]; then
  for name in "${names[@]}"; do
    [ -n "$(ls -A "${BUILD}/corpus/${name}")" ] || continue
    keep_found "$name" "${OVF_FUZZ_REMINIMIZE:-0}"
    if [ "$(du -sb "${KEPT}/${name}" | cut -f1)" -gt "$kept_bytes" ]; then
      keep_found "$name" 1
    fi
  done
fi

found_new=0
table="$(
  printf '%-16s %9s %12s %12s %10s %6s %8s %6s %8s %18s\n' target processes executions 'so far' goal edges features kept 'kept KB' 'oom/timeout/crash'
  for name in "${names[@]}"; do
    log="$(ls -t "${BUILD}/logs/${name}".[0-9]*.log 2>/dev/null | head -n 1 || true)"
    status=""
    [ -n "$log" ] && status="$(last_status "$log")"
    edges=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$status")
    features=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$status")
    [ -n "$status" ] || { edges="-"; features="-"; }
    kept=$(ls -A "${KEPT}/${name}" | wc -l)
    kept_kb=$(( ($(du -sb "${KEPT}/${name}" | cut -f1) + 1023) / 1024 ))
    new_of() { find "${BUILD}/crashes/${name}" -type f -name "$1*" -newer "${BUILD}/logs/${name}.seeds.log" | wc -l; }
    faults="$(new_of oom-)/$(new_of timeout-)/$(( $(new_of crash-) + $(new_of leak-) ))"
    totals="$(totals_of "$name")"
    printf '%-16s %9s %12s %12s %10s %6s %8s %6s %8s %18s\n' "$name" "${run_jobs[$name]}" "${run_executions[$name]}" \
      "${totals% *}" "$(goal_of "$name")" "$edges" "$features" "$kept" "$kept_kb" "$faults"
  done
)"
echo
echo "$table"
for name in "${names[@]}"; do
  new=$(( $(ls -A "${BUILD}/crashes/${name}" | wc -l) - ${crashes_before[$name]} ))
  [ "$new" -gt 0 ] && found_new=1
done

if [ "$RECORD" = 1 ]; then
  {
    echo
    echo "### $(date -u '+%Y-%m-%d %H:%M') UTC, commit ${commit}, \`fuzz.sh ${minutes} -j ${jobs}\`"
    echo
    echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors."
    echo
    echo '```'
    echo "$table"
    echo '```'
  } >>"${ROOT}/docs/fuzzing.md"
  echo
  echo "Recorded in docs/fuzzing.md; commit it with tests/native/fuzz/corpus and tests/native/fuzz/totals."
fi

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
