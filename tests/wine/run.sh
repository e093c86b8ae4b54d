#!/usr/bin/env bash
# Cross-builds the Windows layer (tests/wine/CMakeLists.txt) with mingw-w64 and runs its test
# program under Wine, with the private cupsd of the test run behind Wine's spooler.
#
#   tests/wine/run.sh SOURCE_DIR WORK_DIR
#
# Needs CUPS_SERVER and CUPS_TEST_DIR (tests/cups/start.sh). WORK_DIR keeps the cross build and
# the Wine prefix between runs, so only the first run pays for `wineboot`. Prints how long each
# step took.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 SOURCE_DIR WORK_DIR" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
: "${CUPS_SERVER:?CUPS_SERVER must point at the private cupsd}"
: "${CUPS_TEST_DIR:?CUPS_TEST_DIR must name the private cupsd folder}"
unset LPDEST PRINTER

now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }
t0=$(now)

# ---- cross build
t=$(now)
werror=()
[[ -n ${CI:-} ]] && werror=(-DWERROR=ON)
if ! cmake -S "$src/tests/wine" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  "${werror[@]}" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi
if ! cmake --build "$work/build" -j 4 >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
echo "cross build: $(took "$t")"

# ---- queues of this test's own: a raw one, and a PDF driver one for what Wine's GDI prints
raw=test-wine-raw
gdi=test-wine-gdi
raw_out=$CUPS_TEST_DIR/out/$raw.bin
gdi_out=$CUPS_TEST_DIR/out/$gdi.pdf
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installers: the test program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  lpadmin -x "$raw" 2>/dev/null || true
  lpadmin -x "$gdi" 2>/dev/null || true
  # Only this prefix's wineserver.
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
bash "$src/tests/cups/add-queue.sh" "$CUPS_TEST_DIR" "$raw" raw
bash "$src/tests/cups/add-queue.sh" "$CUPS_TEST_DIR" "$gdi" pdf
rm -f "$raw_out" "$gdi_out"
default=$(lpstat -d | sed 's/.*: *//')

# ---- Wine
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  t=$(now)
  wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
  wineserver -w
  echo "wineboot (new prefix): $(took "$t")"
fi

t=$(now)
status=0
# A port that nobody listens on, for the refused connection: claimed, so no other test binds it.
source "$src/tests/lib/ports.sh"
source "$src/tests/lib/wine.sh"
claim_port closed_port
wine_run "$work/build/winapi_wine_test.exe" "$raw" "$raw_out" "$gdi" "$gdi_out" "$default" "$closed_port" </dev/null || status=$?
echo "test program under Wine: $(took "$t")"

# What Wine's GDI printed reached the PDF queue as one page with the black band of the image.
if [[ $status -eq 0 ]]; then
  pages=$(pdfinfo "$gdi_out" | awk '/^Pages:/ { print $2 }')
  dark=$(pdftoppm -r 30 -gray -f 1 -l 1 "$gdi_out" | {
    read -r magic
    read -r w h
    read -r max
    od -An -v -tu1 | awk '{ for (i = 1; i <= NF; i++) if ($i < 128) n++ } END { print n + 0 }'
  })
  if [[ $pages != 1 || $dark -eq 0 ]]; then
    echo "FAIL the GDI page in $gdi_out: $pages page(s), $dark dark pixels at 30 dpi"
    status=1
  else
    echo "ok   the GDI page in the PDF queue: 1 page, $dark dark pixels at 30 dpi"
  fi
fi
echo "total: $(took "$t0")"
exit "$status"
