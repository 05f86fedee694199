#!/usr/bin/env bash
# Native sanitizer build of the settings, writer, reader and probe sources
# (tests/native/project), then one of:
#   run-native.sh unit              ASan/UBSan/LSan unit tests
#   run-native.sh tsan              the unit tests under ThreadSanitizer (a
#                                   build of its own beside the other)
#   run-native.sh fuzz TARGET SECS  one fuzz target for SECS seconds (seed
#                                   OVF_FUZZ_SEED, default 1) over a
#                                   freshly generated seed corpus plus the
#                                   kept regression inputs
#   run-native.sh build             just the build
# Build directory: $OVF_BUILD_DIR/native (OVF_NATIVE_BUILD_DIR overrides it).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "${HERE}/../.." && pwd)"
BUILD_ROOT="${OVF_BUILD_DIR:-${ROOT}/build/native-root}"
NATIVE="${OVF_NATIVE_BUILD_DIR:-${BUILD_ROOT}/native}"

SANITIZER=address
if [ "${1:-unit}" = tsan ]; then
  SANITIZER=thread
  NATIVE="${NATIVE}-tsan"
fi

build() {
  # Parallel ctest runs may start several of these at once: one builds.
  mkdir -p "${NATIVE}"
  (
    flock 9
    if [ ! -f "${NATIVE}/CMakeCache.txt" ]; then
      CC=clang CXX=clang++ cmake -S "${HERE}/project" -B "${NATIVE}" -DCMAKE_BUILD_TYPE=None \
        -DOVF_NATIVE_SANITIZER="${SANITIZER}" >/dev/null
    fi
    # Warnings as errors as the caller asks (the cross build's setting, from
    # ctest); unset, the build keeps what it was configured with.
    if [ -n "${OVF_WARNINGS_AS_ERRORS:-}" ]; then
      cmake -S "${HERE}/project" -B "${NATIVE}" -DOVF_WARNINGS_AS_ERRORS="${OVF_WARNINGS_AS_ERRORS}" >/dev/null
    fi
    cmake --build "${NATIVE}" -j "$(nproc)" >"${NATIVE}/build.log" 2>&1 || { tail -n 60 "${NATIVE}/build.log" >&2; exit 1; }
  ) 9>"${NATIVE}/.build.lock"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mode="${1:-unit}"
case "$mode" in
  build)
    build
    ;;
  unit|tsan)
    build
    TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" \
      ctest --test-dir "${NATIVE}" --output-on-failure --timeout 300 -j "$(nproc)"
    ;;
  fuzz)
    target="$2"
    seconds="${3:-60}"
    build
    work="${NATIVE}/fuzz-work/${target}"
    rm -rf "${work}"
    mkdir -p "${work}/corpus" "${work}/artifacts"
    /usr/bin/python3 "${HERE}/make_corpus.py" --target "${target}" --out "${work}/corpus" \
      --writer "${NATIVE}/native_write_sample" --scratch "${work}/scratch"
    # New inputs go into the work folder; the corpus kept in the repository
    # (scripts/fuzz.sh's) makes the run start where the long runs ended.
    seeds=("${work}/corpus")
    [ -d "${HERE}/fuzz/corpus/${target}" ] && seeds+=("${HERE}/fuzz/corpus/${target}")
    [ -d "${HERE}/fuzz/regressions/${target}" ] && seeds+=("${HERE}/fuzz/regressions/${target}")
    # Kept inputs of earlier crashes must pass before any new fuzzing.
    if [ -d "${HERE}/fuzz/regressions/${target}" ] && \
       [ -n "$(ls -A "${HERE}/fuzz/regressions/${target}")" ]; then
      "${NATIVE}/${target}" -runs=0 "${HERE}/fuzz/regressions/${target}"/* >"${work}/regressions.log" 2>&1 || {
        tail -n 60 "${work}/regressions.log" >&2; exit 1; }
    fi
    "${NATIVE}/${target}" -seed="${OVF_FUZZ_SEED:-1}" -max_total_time="${seconds}" -timeout=20 -rss_limit_mb=2048 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="${work}/artifacts/" \
      "${work}/corpus" "${seeds[@]:1}" >"${work}/fuzz.log" 2>&1 || {
        tail -n 80 "${work}/fuzz.log" >&2
        echo "run-native: ${target} failed; input kept under ${work}/artifacts" >&2
        exit 1; }
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "${work}/fuzz.log" || true
    ;;
  *)
    echo "usage: $0 unit | tsan | fuzz TARGET SECONDS | build" >&2
    exit 2
    ;;
esac
