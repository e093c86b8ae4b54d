#!/usr/bin/env bash
# make run's last step against the real executable: with a config.json that names another port
# than the default, the address it prints is that port's, the agent answers there, and Ctrl+C
# (SIGINT to the agent, as the terminal sends it) ends the agent with status 0 and its closing
# line still shown.
#
#   tests/run/run_agent.sh AGENT_EXE
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 AGENT_EXE" >&2; exit 2; }
exe=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/tests/lib/ports.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/agent-run-XXXXXX")
runner=""
cleanup() {
  if [[ -n $runner ]]; then pkill -KILL -f -- "--dir $work/data" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2 2>/dev/null || true
  exit 1
}
source "$repo/tests/lib/wait.sh"

claim_port port || fail "no free port"
mkdir -p "$work/data"
printf '{\n  "puerto": %d\n}\n' "$port" >"$work/data/config.json"
bash "$repo/scripts/run-agent.sh" "$exe" --dir "$work/data" --sin-bandeja >"$work/out" 2>&1 &
runner=$!
ready="Agente listo: abra http://localhost:$port/ en el navegador (Ctrl+C lo detiene)"
wait_for 60 grep -qF -- "$ready" "$work/out" || fail "no line \"$ready\""
if grep -q "localhost:9876" "$work/out"; then fail "the default port is named although the agent listens on $port"; fi
curl -sS --max-time 10 "http://127.0.0.1:$port/estado" | grep -q '"ok": true' || fail "GET /estado on $port"

agent=""
for p in $(pgrep -f -- "--dir $work/data" || true); do
  if [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$exe" ]]; then agent=$p; fi
done
[[ -n $agent ]] || fail "the agent's process was not found"
kill -INT "$agent"
status=0
wait "$runner" || status=$?
runner=""
[[ $status -eq 0 ]] || fail "exit status $status after Ctrl+C"
[[ $(tail -n 1 "$work/out") == *"Mirtaven Print Agent detenido"* ]] || fail "the closing line is not the last one shown"
for marker in AddressSanitizer LeakSanitizer 'runtime error:' 'Segmentation fault' Aborted 'terminate called' 'core dumped'; do
  if grep -qF -- "$marker" "$work/out"; then fail "crash text \"$marker\" in the output"; fi
done
echo "ok: make run named http://localhost:$port/, the agent answered there, Ctrl+C ended it with 0"
