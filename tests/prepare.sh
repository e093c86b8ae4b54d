#!/usr/bin/env bash
# Installs the browser-test tooling (playwright-core, pinned by the committed lock file).
set -euo pipefail
cd "$(dirname "$0")/web"
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
