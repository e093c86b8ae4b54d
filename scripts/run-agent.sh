#!/usr/bin/env bash
# The last step of make run: starts the agent in the foreground with its log lines on this
# terminal and, once it listens, says which address to open: the port the agent really took (its
# config.json or --puerto), not the default. Ctrl+C stops the agent; its closing lines still show.
#
#   scripts/run-agent.sh AGENT_EXE [AGENT_OPTIONS...]
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 AGENT_EXE [AGENT_OPTIONS...]" >&2
  exit 2
fi
exe=$1
shift
# The reader ignores Ctrl+C: it goes on until the agent, which stops on it, closes its output.
"$exe" "$@" 2>&1 | (
  trap '' INT
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line =~ Escuchando\ en\ (http://localhost:[0-9]+) ]]; then
      printf 'Agente listo: abra %s/ en el navegador (Ctrl+C lo detiene)\n' "${BASH_REMATCH[1]}"
    fi
  done
)
