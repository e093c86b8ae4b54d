#!/usr/bin/env bash
# Stops the private cupsd of DIR (started by tests/cups/start.sh DIR) by its PID file and waits
# until it is gone. Nothing to stop is no error.
set -euo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
pidfile=$1/cupsd.pid
[[ -f $pidfile ]] || exit 0
pid=$(<"$pidfile")

# Alive and still our cupsd. An orphaned daemon whose parent never reaps it lingers as a zombie
# once it has exited; that counts as gone.
alive() {
  local stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $stat =~ ^[0-9]+\ \(cupsd\)\ ([A-Za-z]) ]] || return 1
  [[ ${BASH_REMATCH[1]} != Z && ${BASH_REMATCH[1]} != X ]]
}

if [[ $pid =~ ^[0-9]+$ ]] && alive; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    alive || break
    sleep 0.05
  done
  if alive; then
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      alive || break
      sleep 0.05
    done
  fi
fi
rm -f "$pidfile"
