#!/usr/bin/env bash
# Starts a private cupsd for the tests, with everything it owns under DIR, and creates its queues.
#
#   tests/cups/start.sh DIR
#
# Clients reach it with CUPS_SERVER=DIR/cups.sock (and LPDEST / PRINTER unset). The queues, each
# writing what it receives to a file under DIR/out:
#
#   POS-80      raw, pass-through filter -> DIR/out/POS-80.bin      (thermal by its name)
#   Composer    raw, pass-through filter -> DIR/out/Composer.bin    (thermal: the name holds "pos")
#   Oficina     raw, pass-through filter -> DIR/out/Oficina.bin     (the default destination)
#   PDF-Driver  Generic PDF driver with custom page sizes -> DIR/out/PDF-Driver.pdf
#
# lpstat lists them in that order: Composer, Oficina, PDF-Driver, POS-80, so the automatic choice
# (first thermal printer) is Composer.
#
# The daemon runs once for the whole ctest run while the tests run in parallel, and a file: device
# replaces its file with every job. So a test that checks what arrived in a file must own the
# queue: it creates one of its own with tests/cups/add-queue.sh DIR NAME raw|pdf (output
# DIR/out/NAME.bin or .pdf) and deletes it afterwards with `lpadmin -x NAME`. NAME begins with
# "test-" and is unique to that test: such names sort after Composer, so they never change the
# automatic choice that other tests rely on. The four queues above may be printed to by anyone
# (discovery, automatic choice, sending that must merely succeed), but their files prove nothing
# about a particular test.
#
# Idempotent: a cupsd left over from an earlier run of DIR is stopped first, and DIR's state is
# made afresh. The daemon's PID is written to DIR/cupsd.pid; tests/cups/stop.sh DIR stops it.
set -euo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
if [[ $dir == / ]]; then
  echo "$0: refusing to use / as the cupsd folder" >&2
  exit 2
fi

bash "$here/stop.sh" "$dir"

# Only the daemon's own folders are reset; anything else in DIR is left alone.
rm -rf "$dir/etc" "$dir/spool" "$dir/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/out" \
  "$dir/bin" "$dir/home" "$dir/cups.sock" "$dir/cupsd.pid"
mkdir -p "$dir/etc/ppd" "$dir/spool" "$dir/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/out" \
  "$dir/bin" "$dir/home"
# Filters run as the unprivileged user; they read the spool and write nothing of their own.
chmod 0755 "$dir" "$dir/etc" "$dir/bin"
chmod 1777 "$dir/tmp"

cat >"$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
FileDevice Yes
Sandboxing Relaxed
EOF

cat >"$dir/etc/cupsd.conf" <<EOF
LogLevel warn
Listen $dir/cups.sock
Browsing No
WebInterface No
IdleExitTimeout 0
DefaultAuthType None
JobRetryLimit 0
PreserveJobHistory No
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
EOF

# The pass-through filter hands the job file to the device unchanged. cupsd insists that filters
# belong to root and are not writable by others, so it is installed into DIR/bin.
install -m 0755 "$here/passthru" "$dir/bin/passthru"
sed "s|@PASSTHRU@|$dir/bin/passthru|" "$here/raw-passthru.ppd.in" >"$dir/etc/raw-passthru.ppd"
# The Generic PDF printer of cups-filters with custom page sizes; its output is the PDF itself.
bash "$here/make-pdf-ppd.sh" >"$dir/etc/pdf-driver.ppd"

export CUPS_SERVER=$dir/cups.sock
unset LPDEST PRINTER
export HOME=$dir/home

cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" </dev/null \
  >>"$dir/log/cupsd.out" 2>&1 &
pid=$!
echo "$pid" >"$dir/cupsd.pid"

ready=no
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  if lpstat -r 2>/dev/null | grep -q "scheduler is running"; then
    ready=yes
    break
  fi
  sleep 0.05
done
if [[ $ready != yes ]]; then
  echo "$0: cupsd did not start; its logs:" >&2
  cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
  bash "$here/stop.sh" "$dir"
  exit 1
fi

add_queue() { bash "$here/add-queue.sh" "$dir" "$@"; }
add_queue POS-80 raw
add_queue Composer raw
add_queue Oficina raw
add_queue PDF-Driver pdf
lpadmin -d Oficina

echo "private cupsd $pid at $CUPS_SERVER"
lpstat -v
lpstat -d
