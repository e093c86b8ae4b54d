#!/usr/bin/env bash
# Runs every benchmark program and prints its figures. What a program writes on its standard error
# (the log lines of the agent code it runs in its own process) goes to a file beside it, shown
# only when the program fails.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*; do
  [[ -x $b && -f $b ]] || continue
  echo "== $(basename "$b")"
  if ! "$b" 2>"$b.log"; then
    cat "$b.log" >&2
    echo "$(basename "$b") failed; its standard error is above and in $b.log" >&2
    exit 1
  fi
done
