#!/usr/bin/env bash
# Installs the browser-test tooling (playwright-core, and ajv and yaml for the check of the answers
# against docs/openapi.yaml, pinned by the committed lock file), and makes
# the Spanish locale that the error-text tests start agents in; with --no-web only the locale.
set -euo pipefail
web_too=1
[[ ${1:-} == --no-web ]] && web_too=0
if ! locale -a 2>/dev/null | grep -qix 'es_ES.utf8'; then
  localedef -i es_ES -f UTF-8 es_ES.UTF-8
fi
web="$(dirname "$0")/web"
if ((web_too)) && [[ -f $web/package-lock.json ]]; then
  cd "$web"
  npm ci --no-audit --no-fund --loglevel=error
fi
