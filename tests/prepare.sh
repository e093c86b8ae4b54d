#!/usr/bin/env bash
# Installs the browser-test tooling (playwright-core, pinned by the committed lock file).
set -euo pipefail
web="$(dirname "$0")/web"
if [[ -f $web/package-lock.json ]]; then
  cd "$web"
  npm ci --no-audit --no-fund --loglevel=error
fi
