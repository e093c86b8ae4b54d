#!/usr/bin/env bash
# Claims a port as tests/lib/ports.sh does, prints it on a line of its own, and holds the claim
# until its standard input ends (the program that started it closed it, or ended): for test
# programs that can't lock files themselves (the browser tests' harness).
set -euo pipefail
source "$(dirname "$0")/ports.sh"
claim_port port
echo "$port"
cat >/dev/null
