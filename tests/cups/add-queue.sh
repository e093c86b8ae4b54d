#!/usr/bin/env bash
# Creates (or replaces) a queue on the private cupsd of DIR started by tests/cups/start.sh.
#
#   tests/cups/add-queue.sh DIR NAME raw   ->  raw queue writing every job to DIR/out/NAME.bin
#   tests/cups/add-queue.sh DIR NAME pdf   ->  PDF driver queue writing to DIR/out/NAME.pdf
#
# A test that checks what arrived in a queue's file creates a queue of its own this way, so tests
# running in parallel never share an output file.
set -euo pipefail
if [[ $# -ne 3 || -z $2 ]]; then
  echo "usage: $0 DIR NAME raw|pdf" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
name=$2
export CUPS_SERVER=$dir/cups.sock
unset LPDEST PRINTER
export HOME=$dir/home
case $3 in
  raw) ppd=$dir/etc/raw-passthru.ppd out=$dir/out/$name.bin ;;
  pdf) ppd=$dir/etc/pdf-driver.ppd out=$dir/out/$name.pdf ;;
  *) echo "$0: unknown kind '$3' (raw or pdf)" >&2; exit 2 ;;
esac
# lpadmin warns on stderr that PPD files are deprecated; only a failure matters.
if ! msg=$(lpadmin -p "$name" -E -v "file://$out" -P "$ppd" 2>&1); then
  echo "$0: lpadmin failed for $name: $msg" >&2
  exit 1
fi
