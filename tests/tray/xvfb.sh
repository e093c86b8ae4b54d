#!/usr/bin/env bash
# The agent's tray on a real X server: Xvfb, with trayer as the tray host, and the real executable.
#
#   tests/tray/xvfb.sh AGENT_EXE
#
# Each case runs the agent with a data folder and a port of its own, in this order:
#   - a display but no tray host: the warning, console mode (GET /estado answers), SIGTERM -> 0;
#   - trayer as tray host: "Icono de bandeja activo", the icon embedded in trayer and drawn
#     (screenshot $TEST_OUTPUT_DIR/tray.png), a click on the icon opens the configuration page, and
#     a refused web site's preflight brings up a notice (screenshot tray-refusal.png), and SIGTERM
#     ends the tray loop and the agent with status 0;
#   - the menu (screenshot tray-menu.png): "Imprimir ticket de prueba" prints to a queue of this
#     test's own on the private cupsd (notification: tray-notification.png), "Salir" ends it with 0;
#   - no usable Qt platform plugin (a qt.conf beside a copy of the executable points Qt at an empty
#     plugin folder; Qt alone would end the process): the warning, console mode, SIGTERM -> 0;
#   - no display at all, and a display that no server answers: the warning, console mode, SIGTERM -> 0.
# "Opening" goes through a stand-in xdg-open on PATH that records its argument.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 AGENT_EXE" >&2
  exit 2
fi
exe=$(realpath "$1")
source "$(dirname "$0")/../lib/ports.sh"
out=${TEST_OUTPUT_DIR:-$PWD/test-output}
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/agent-tray-XXXXXX")
unset QT_QPA_PLATFORM QT_QPA_PLATFORM_PLUGIN_PATH WAYLAND_DISPLAY DISPLAY
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

daemons=()  # Xvfb and trayer, stopped in reverse order
agent_pid=""
cleanup() {
  if [[ -n $agent_pid ]]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do kill "${daemons[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP  # so that a stopped test still cleans up

log=""
fail() {
  echo "FAIL: $*" >&2
  if [[ -n $log && -f $log ]]; then
    echo "--- $log" >&2
    cat "$log" >&2
  fi
  exit 1
}

source "$(dirname "$0")/../lib/wait.sh"

log_has() { [[ -f $log ]] && grep -qF -- "$1" "$log"; }
expect_log() { log_has "$1" || fail "$case_name: no log line \"$1\""; }

# The stand-in for xdg-open.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/opened.txt"
EOF
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

# start_agent CASE EXECUTABLE [VAR=value...]: the agent in the background, its own folder and port.
start_agent() {
  case_name=$1
  local program=$2
  shift 2
  dir=$work/$case_name
  mkdir -p "$dir"
  log=$dir/agent.log
  claim_port port || fail "$case_name: no free port"
  env "$@" "$program" --dir "$dir" --puerto "$port" >"$dir/stdout" 2>"$dir/stderr" &
  agent_pid=$!
  started() { log_has "Escuchando en http://localhost:$port" || ! agent_running; }
  wait_for 20 started || fail "$case_name: the agent did not start listening"
  log_has "Escuchando en http://localhost:$port" || fail "$case_name: the agent ended at start-up: $(cat "$dir/stderr")"
}

# Running and not yet a zombie (an ended child stays visible to kill -0 until it is waited for).
agent_running() {
  local state
  state=$(cut -d ' ' -f 3 "/proc/$agent_pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# Waits for the agent to end (killing it after 20 s) and checks status 0 and the closing line last.
expect_clean_exit() {
  local status=0
  # The watchdog leaves by itself once the agent is gone; it must not run this script's cleanup.
  (
    trap - EXIT
    for _ in $(seq 1 200); do
      kill -0 "$agent_pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -KILL "$agent_pid" 2>/dev/null
  ) >/dev/null 2>&1 &
  local watchdog=$!
  wait "$agent_pid" || status=$?
  wait "$watchdog" 2>/dev/null || true
  agent_pid=""
  [[ $status -eq 0 ]] || fail "$case_name: exit status $status, expected 0"
  ! grep -qE "$CRASH_MARKERS" "$dir/stderr" || fail "$case_name: its standard error shows a crash: $(cat "$dir/stderr")"
  local last
  last=$(tail -n 1 "$log")
  [[ $last == *"INFO    agent: Mirtaven Print Agent detenido" ]] || fail "$case_name: last log line is \"$last\""
}

# Signs in standard error that the agent crashed or that a sanitizer reported a fault.
CRASH_MARKERS='AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer|runtime error:|SUMMARY: |corrupted|double free|free\(\): |malloc\(\): |Aborted|Segmentation fault|core dumped|terminate called'

stop_with_sigterm() {
  kill -TERM "$agent_pid"
  expect_clean_exit
  expect_log "INFO    agent: Señal de cierre recibida"
}

# The console-mode service: GET /estado answers with ok true.
expect_serving() {
  local body
  body=$(curl -sS --max-time 10 "http://127.0.0.1:$port/estado") || fail "$case_name: GET /estado failed"
  [[ $body =~ \"ok\":\ *true ]] || fail "$case_name: GET /estado answered $body"
}

expect_console_mode() {
  local reason=$1
  expect_log "WARNING agent.tray: Bandeja no disponible ($reason); el agente sigue en modo consola"
  ! log_has "Icono de bandeja activo" || fail "$case_name: an icon was reported"
  expect_serving
  agent_running || fail "$case_name: the agent ended by itself"
}

# The icon's window inside trayer: sets icon_w icon_h icon_x icon_y (absolute). The agent's
# top-level windows are 1 x 1 or off screen; the embedded icon is the one with a real size.
find_icon() {
  local line
  line=$(xwininfo -root -tree 2>/dev/null | grep -F '"Mirtaven Print Agent": ("' |
    grep -Ev ' 1x1\+| 3x3\+' | head -n 1) || return 1
  [[ $line =~ ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+\ +\+(-?[0-9]+)\+(-?[0-9]+) ]] || return 1
  icon_w=${BASH_REMATCH[1]} icon_h=${BASH_REMATCH[2]} icon_x=${BASH_REMATCH[3]} icon_y=${BASH_REMATCH[4]}
  ((icon_w >= 8 && icon_h >= 8 && icon_x >= 0 && icon_y >= 0))
}

# Number of pixels of exactly this colour (#RRGGBB) in the icon's area of a screenshot.
colour_count() {
  convert "$1" -crop "${icon_w}x${icon_h}+${icon_x}+${icon_y}" +repage -format %c histogram:info:- |
    awk -v c="$2" 'toupper($3) == c { n += $1 } END { print n + 0 }'
}

# ---- The X server, on a display number that it picks itself.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
daemons+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=:$(head -n 1 "$work/display")
echo "Xvfb on $display"

# ---- A display without a tray host.
start_agent no-tray-host "$exe" DISPLAY="$display"
wait_for 20 log_has "Bandeja no disponible" || fail "$case_name: no tray warning"
expect_console_mode "no hay bandeja del sistema"
stop_with_sigterm
echo "ok: display without a tray host -> console mode, SIGTERM -> 0"

# ---- The tray host.
DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel \
  --height 32 --transparent false --tint 0xffffff --SetDockType true >"$work/trayer.log" 2>&1 &
daemons+=($!)
trayer_up() { DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '("panel" "trayer")'; }
wait_for 20 trayer_up || fail "trayer did not start: $(cat "$work/trayer.log")"
sleep 0.5  # trayer takes the tray selection right after mapping its panel

# Ids of the agent's large top-level windows: the menu, a notification balloon.
popups() {
  xwininfo -root -children 2>/dev/null | grep -F '("MirtavenPrintAgent"' | grep -E ' [0-9]{3,}x[0-9]{2,}\+' |
    awk '{ print $1 }' || true
}

# ---- The icon, a click on it, a refused web site's notice, and SIGTERM.
export DISPLAY=$display
start_agent tray "$exe"
wait_for 20 log_has "INFO    agent.tray: Icono de bandeja activo" || fail "$case_name: no \"Icono de bandeja activo\""
! log_has "Bandeja no disponible" || fail "$case_name: tray reported unavailable"
wait_for 20 find_icon || fail "$case_name: the icon did not appear in trayer"
# Let trayer and Qt finish painting the embedded icon, then take the screen.
drawn() {
  import -window root "$out/tray.png" && (($(colour_count "$out/tray.png" "#0F1B3D") >= 30)) &&
    (($(colour_count "$out/tray.png" "#1F5EFF") >= 10)) && (($(colour_count "$out/tray.png" "#FFFFFF") >= 5))
}
wait_for 20 drawn || fail "$case_name: the icon's colours are not on screen (see $out/tray.png)"
echo "icon ${icon_w}x${icon_h} at +$icon_x+$icon_y: dark $(colour_count "$out/tray.png" "#0F1B3D")," \
  "blue $(colour_count "$out/tray.png" "#1F5EFF"), white $(colour_count "$out/tray.png" "#FFFFFF") pixels"
expect_serving
# A click on the icon runs the default item: the configuration page opens in the browser.
rm -f "$work/opened.txt"
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for 20 test -s "$work/opened.txt" || fail "$case_name: the click on the icon opened nothing"
[[ $(cat "$work/opened.txt") == "http://localhost:$port/" ]] ||
  fail "$case_name: the click opened \"$(cat "$work/opened.txt")\""
# A web site the settings do not know: its refused preflight brings up a notice by the icon
# (screenshot tray-refusal.png).
balloons_before=$(popups)
refused=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 -X OPTIONS -H 'Origin: https://malo.example' \
  "http://127.0.0.1:$port/imprimir") || fail "$case_name: the preflight failed"
[[ $refused == 403 ]] || fail "$case_name: the preflight of an unknown site answered $refused"
new_balloon() { [[ -n $(comm -13 <(sort <<<"$balloons_before") <(popups | sort)) ]]; }
wait_for 20 new_balloon || fail "$case_name: no notice came up for the refused site"
import -window root "$out/tray-refusal.png" || true
stop_with_sigterm
! log_has "Cierre solicitado desde la bandeja" || fail "$case_name: SIGTERM went through Salir"
echo "ok: tray icon shown and drawn, click opens http://localhost:$port/, a refused site's notice comes up," \
  "SIGTERM ends the tray loop -> 0"

# ---- The menu: a test ticket to a queue of this test's own on the private cupsd, then "Salir".
# Keys move through the open menu: Down skips the disabled title, Up from nothing takes the last item.
open_menu() {
  local before
  before=$(popups)
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 3
  new_popup() { [[ -n $(comm -13 <(sort <<<"$before") <(popups | sort)) ]]; }
  wait_for 20 new_popup || fail "$case_name: the menu did not open"
  sleep 0.3
}
[[ -n ${CUPS_TEST_DIR:-} && -S ${CUPS_TEST_DIR}/cups.sock ]] || fail "no private cupsd (CUPS_TEST_DIR)"
queue=TrayMenu-$$
bash "$(dirname "$0")/../cups/add-queue.sh" "$CUPS_TEST_DIR" "$queue" raw
trap 'lpadmin -x "$queue" 2>/dev/null || true; cleanup' EXIT
ticket=$CUPS_TEST_DIR/out/$queue.bin
rm -f "$ticket"
mkdir -p "$work/tray-menu"
printf '{"impresora": "%s"}\n' "$queue" >"$work/tray-menu/config.json"
start_agent tray-menu "$exe"
wait_for 20 log_has "Icono de bandeja activo" || fail "$case_name: no \"Icono de bandeja activo\""
wait_for 20 find_icon || fail "$case_name: the icon did not appear in trayer"
sleep 0.5
open_menu
import -window root "$out/tray-menu.png" || true
xdotool key Down Down Return  # "Imprimir ticket de prueba"
wait_for 30 test -s "$ticket" || fail "$case_name: no ticket reached $queue"
[[ $(head -c 2 "$ticket" | od -An -tx1 | tr -d ' ') == 1b40 ]] || fail "$case_name: the ticket does not start with ESC @"
sleep 1
import -window root "$out/tray-notification.png" || true
! log_has "Prueba desde bandeja falló" || fail "$case_name: the test ticket failed"
open_menu
xdotool key Up Return  # "Salir"
expect_clean_exit
expect_log "INFO    agent.tray: Cierre solicitado desde la bandeja"
! log_has "Señal de cierre recibida" || fail "$case_name: stopped by a signal, not by Salir"
echo "ok: menu test ticket -> $queue ($(stat -c %s "$ticket") bytes); Salir -> \"Cierre solicitado desde la bandeja\", exit 0"

# ---- Every kind of job, then "Salir": the agent ends with status 0 and a clean standard error.
# A one-page PDF with a filled rectangle, its cross-reference table computed here.
make_pdf() {
  local objects=("<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"
    "<< /Length 22 >>
stream
20 20 100 50 re f
endstream")
  local pdf="%PDF-1.4"$'\n' offsets=() i
  for i in "${!objects[@]}"; do
    offsets+=(${#pdf})
    pdf+="$((i + 1)) 0 obj"$'\n'"${objects[i]}"$'\n'"endobj"$'\n'
  done
  local xref=${#pdf}
  pdf+="xref"$'\n'"0 $((${#objects[@]} + 1))"$'\n'"0000000000 65535 f "$'\n'
  for i in "${offsets[@]}"; do pdf+=$(printf '%010d 00000 n ' "$i")$'\n'; done
  pdf+="trailer"$'\n'"<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$pdf" >"$1"
}
jobs_dir=$work/jobs
mkdir -p "$jobs_dir"
make_pdf "$jobs_dir/ticket.pdf"
for format in png jpeg gif bmp webp; do
  convert -size 48x32 xc:white -fill '#14202a' -draw 'rectangle 8,8 39,23' "$jobs_dir/ticket.$format"
done
printf 'Ticket 1\nTotal 5,00\n' >"$jobs_dir/ticket.txt"
declare -A tipos=([pdf]=application/pdf [png]=image/png [jpeg]=image/jpeg [gif]=image/gif [bmp]=image/bmp
  [webp]=image/webp [txt]=text/plain)
for kind in pdf png jpeg gif bmp webp txt prueba; do
  mkdir -p "$work/quit-after-$kind"
  printf '{"impresora": "file://%s"}\n' "$work/quit-after-$kind/ticket.bin" >"$work/quit-after-$kind/config.json"
  start_agent "quit-after-$kind" "$exe"
  wait_for 20 log_has "Icono de bandeja activo" || fail "$case_name: no \"Icono de bandeja activo\""
  if [[ $kind == prueba ]]; then
    answer=$(curl -sS --max-time 30 -X POST "http://127.0.0.1:$port/prueba")
  else
    printf '{"archivo": "%s", "tipo": "%s"}' "$(base64 -w0 "$jobs_dir/ticket.$kind")" "${tipos[$kind]}" >"$dir/job.json"
    answer=$(curl -sS --max-time 30 -X POST --data-binary "@$dir/job.json" "http://127.0.0.1:$port/imprimir")
  fi
  [[ $answer =~ \"ok\":\ *true ]] || fail "$case_name: the job answered $answer"
  [[ -s $dir/ticket.bin ]] || fail "$case_name: nothing was printed"
  wait_for 20 find_icon || fail "$case_name: the icon did not appear in trayer"
  sleep 0.3
  open_menu
  xdotool key Up Return  # "Salir"
  expect_clean_exit
  expect_log "INFO    agent.tray: Cierre solicitado desde la bandeja"
done
echo "ok: a job of every kind, then Salir -> exit 0 with a clean standard error"

# ---- No usable platform plugin: Qt would end the process; the agent serves in console mode.
mkdir -p "$work/copy" "$work/no-plugins"
cp "$exe" "$work/copy/MirtavenPrintAgent"
printf '[Paths]\nPlugins=%s\n' "$work/no-plugins" >"$work/copy/qt.conf"
start_agent no-plugin "$work/copy/MirtavenPrintAgent"
wait_for 20 log_has "Bandeja no disponible" || fail "$case_name: no tray warning"
expect_console_mode "no se encontró un complemento de plataforma de Qt utilizable: xcb, offscreen"
stop_with_sigterm
echo "ok: no platform plugin -> console mode, SIGTERM -> 0"

# ---- No display at all.
unset DISPLAY
start_agent no-display "$exe"
wait_for 20 log_has "Bandeja no disponible" || fail "$case_name: no tray warning"
expect_console_mode "no hay pantalla"
stop_with_sigterm
echo "ok: no display -> console mode, SIGTERM -> 0"

# ---- A display that no server answers.
dead=:$(( ${display#:} + 500 ))
[[ ! -e /tmp/.X11-unix/X${dead#:} ]] || fail "display $dead unexpectedly exists"
start_agent dead-display "$exe" DISPLAY="$dead"
wait_for 20 log_has "Bandeja no disponible" || fail "$case_name: no tray warning"
expect_console_mode "no hay pantalla"
stop_with_sigterm
echo "ok: display $dead with no server -> console mode, SIGTERM -> 0"

echo "screenshots: $out/tray.png $out/tray-refusal.png $out/tray-menu.png $out/tray-notification.png"
