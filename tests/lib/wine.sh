# wine_run ARGS...: runs `wine ARGS...` (or `winepath ARGS...` as wine_path) to its end, with its
# standard output and error where this function's go, and its status. Now and then, on a busy
# machine, Wine's launcher ends a start before the program runs: within a moment, without a word
# and without a signal (about one start in two thousand). Such a start is said on stderr and made
# once more, as the test programs' fixtures do; a second one is the run's result. The note goes to
# the script's own stderr, also when the call's is sent elsewhere.
exec {_wine_notes}>&2
_wine_start_once_more() {
  local out err status started ms attempt
  out=$(mktemp) err=$(mktemp)
  for attempt in 1 2; do
    started=$(date +%s%N)
    status=0
    "$@" >"$out" 2>"$err" || status=$?
    ms=$((($(date +%s%N) - started) / 1000000))
    if ((attempt == 2 || status == 0 || status >= 128 || ms >= 100)) || [[ -s $out || -s $err ]]; then
      break
    fi
    echo "$1 ended $ms ms after its start, before the program ran (exit status $status); starting it again" >&"$_wine_notes"
  done
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  return "$status"
}
wine_run() { _wine_start_once_more wine "$@"; }
wine_path() { _wine_start_once_more winepath "$@"; }
