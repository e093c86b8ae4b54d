#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build on its seed corpus.
#
#   tests/fuzz/run.sh BUILD_DIR runs N      each target for N runs past its corpus (make test)
#   tests/fuzz/run.sh BUILD_DIR seconds S   each target for S seconds (make fuzz)
#
# The seeds in the repo are read, never written. With `runs`, each target starts from its seeds
# alone with a fixed random seed, so the same tree always runs the same inputs; with `seconds`,
# new inputs that reach new code are kept in BUILD_DIR/fuzz/corpus/<name> for the next time. A
# crash or a hang leaves its input in BUILD_DIR/fuzz/crashes and fails the run, but for a hang of
# the PDF target (see below). Prints the runs, coverage and outcome of each target.
set -euo pipefail
if [[ $# -ne 3 || ( $2 != runs && $2 != seconds ) ]]; then
  echo "usage: $0 BUILD_DIR runs|seconds N" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mode=$2
count=$3
src=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:intercept_tls_get_addr=0
export LSAN_OPTIONS=suppressions=$src/../sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$src/../sanitizers/ubsan.supp
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build/fuzz/crashes"
failed=0
for exe in "$build"/fuzz/fuzz_*; do
  [[ -x $exe ]] || continue
  name=${exe##*/fuzz_}
  seeds=$src/corpus/$name
  if [[ $mode == runs ]]; then
    found=$build/fuzz/scratch/$name
    rm -rf "$found"
    limit=(-runs="$count" -seed=1)
  else
    found=$build/fuzz/corpus/$name
    limit=(-max_total_time="$count")
  fi
  mkdir -p "$found"
  log=$build/fuzz/$name.log
  # PDFium, which the PDF target drives in its own process, never returns on some damaged page
  # trees (a page tree node that is its own kid, for one); the agent meets them with a worker's
  # page limit. So that target runs in libFuzzer's fork mode, which goes on past an input that
  # hangs (keeping it in the crashes folder, and counting it here), while a crash, a leak or
  # running out of memory still fails the run.
  extra=()
  if [[ $name == pdf ]]; then extra=(-fork=1 -ignore_timeouts=1 -ignore_ooms=0 -ignore_crashes=0); fi
  hung_before=$(find "$build/fuzz/crashes" -name "$name-timeout-*" | wc -l)
  status=0
  "$exe" "$found" "$seeds" "${limit[@]}" "${extra[@]}" -rss_limit_mb=2560 -timeout=30 -max_len=262144 \
    -artifact_prefix="$build/fuzz/crashes/$name-" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(awk '/stat::number_of_executed_units/ { print $2 } /^INFO: fuzzed for [0-9]+ iterations/ { print $4 }' "$log" |
    tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 || true)
  hung=$(($(find "$build/fuzz/crashes" -name "$name-timeout-*" | wc -l) - hung_before))
  if [[ $status -ne 0 ]]; then
    failed=1
    echo "fuzz_$name: FAILED (status $status) after ${runs:-?} runs; see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5 || true
  elif [[ $hung -gt 0 ]]; then
    echo "fuzz_$name: ${runs:-?} runs, ${cov:-cov: ?}, no crash; $hung input(s) on which PDFium never returned, in $build/fuzz/crashes"
  else
    echo "fuzz_$name: ${runs:-?} runs, ${cov:-cov: ?}, no crash"
  fi
done
exit $failed
