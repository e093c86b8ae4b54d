#!/usr/bin/env bash
# make run: installs what building and running the agent needs, builds the agent and the ticket
# preview tool (BUILD/ticket-preview) without the tests, and starts the agent in the foreground,
# with a few lines of progress; the full output of each step goes to BUILD/make-run.log and is
# shown only when a step fails.
#
#   BUILD=build JOBS=4 CMAKE_FLAGS="..." scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
read -r -a flags <<<"${CMAKE_FLAGS:-}"
mkdir -p "$build"
log="$build/make-run.log"
: >"$log"

step() {
  local what=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "Falló: $what. Lo último del registro ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

echo "[1/3] Instalando lo que falte para compilar y ejecutar el agente…"
step "la instalación de dependencias" bash scripts/install-deps.sh
echo "[2/3] Compilando el agente ($build/MirtavenPrintAgent) y la vista previa de tickets ($build/ticket-preview)…"
step "la configuración de la compilación" cmake -S . -B "$build" "${flags[@]}" -DAGENT_TESTS=OFF
step "la compilación" cmake --build "$build" -j "$jobs" --target MirtavenPrintAgent ticket-preview
echo "[3/3] Iniciando Mirtaven Print Agent…"
exec bash scripts/run-agent.sh "./$build/MirtavenPrintAgent"
