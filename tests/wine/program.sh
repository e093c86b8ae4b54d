#!/usr/bin/env bash
# The Windows program (make windows) under Wine, on an X server of its own (Xvfb: Wine needs a
# display for windows, the agent's hidden one included).
#
#   tests/wine/program.sh WINDOWS_BUILD WORK_DIR gtest AGENT_TESTS FILTER [PREFIX_NAME]
#       the Linux test program's tests of FILTER against the Windows program, in the Wine prefix
#       WORK_DIR/prefix (shared by the runs of one build; made on first use), or in
#       WORK_DIR/prefix-PREFIX_NAME, fresh for the run
#   tests/wine/program.sh WINDOWS_BUILD WORK_DIR tray
#       trayer as tray host: the icon shows in it, its menu's "Salir" ends the program with 0
#   tests/wine/program.sh WINDOWS_BUILD WORK_DIR installer
#       the installer, silently, into a fresh prefix: the program is installed and started, the
#       start at login is there, the ticket preview tool beside it draws a ticket, the programs and
#       the installer carry their version resource; the uninstaller removes the program and its
#       entries, and keeps the data folder and files of others in the program's folder; then the
#       installer run by hand: its welcome page, its page with the install folder, the progress
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: $0 WINDOWS_BUILD WORK_DIR gtest AGENT_TESTS FILTER | tray | installer" >&2
  exit 2
fi
source "$(dirname "$0")/../lib/ports.sh"
winbuild=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
mode=$3
shift 3
[[ -x $winbuild/MirtavenPrintAgent.exe ]] || { echo "no $winbuild/MirtavenPrintAgent.exe: run make windows" >&2; exit 1; }

export WINEDEBUG=-all
# No Mono or Gecko installers: the program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset LPDEST PRINTER DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

run=$(mktemp -d "${TMPDIR:-/tmp}/agent-wine-XXXXXX")
daemons=()
tests=""  # the test program while it runs
cleanup() {
  if [[ -n $tests ]]; then kill "$tests" 2>/dev/null || true; fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do kill "${daemons[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

source "$(dirname "$0")/../lib/wait.sh"
source "$(dirname "$0")/../lib/wine.sh"

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
daemons+=($!)
wait_for 20 test -s "$run/display" || fail "Xvfb did not start: $(cat "$run/xvfb.log")"
export DISPLAY=:$(head -n 1 "$run/display")

# Wine prefixes: a template made once by wineboot, under a lock, by the first run that needs it;
# each prefix used is a copy of it whose program files are hard links (Wine only reads them) and
# whose other files (the registry, .ini files) are copies of their own.
template() {
  (
    flock 9
    if [[ ! -f $work/template/system.reg ]]; then
      rm -rf "$work/template"
      WINEPREFIX=$work/template wineboot -i >"$run/wineboot.log" 2>&1 || { cat "$run/wineboot.log"; exit 1; }
      WINEPREFIX=$work/template wineserver -w
    fi
  ) 9>"$work/template.lock"
}
# Makes the prefix $1 from the template (a fresh one when $2 is "fresh", else the one there is) and
# uses it.
prefix() {
  export WINEPREFIX=$1
  template
  (
    flock 9
    if [[ ${2:-} == fresh || ! -f $WINEPREFIX/system.reg ]]; then
      rm -rf "$WINEPREFIX"
      cp -a --link "$work/template" "$WINEPREFIX"
      find "$WINEPREFIX" -type f ! -iregex '.*\.\(dll\|exe\|sys\|drv\|acm\|ocx\|cpl\|tlb\|nls\|ax\|ds\|ttf\|fon\|com\|msstyles\|tsp\|vxd\)$' \
        -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} +
    fi
  ) 9>"$WINEPREFIX.lock"
}

case $mode in
  gtest)
    [[ $# -eq 2 || $# -eq 3 ]] || fail "gtest needs AGENT_TESTS FILTER [PREFIX_NAME]"
    prefix "$work/prefix${3:+-$3}" ${3:+fresh}
    export MIRTAVEN_WINDOWS_AGENT=$winbuild/MirtavenPrintAgent.exe
    export MIRTAVEN_WINDOWS_CLOSER=$winbuild/close-agent.exe
    # A child, not exec: this script stays to end Xvfb and remove its folder afterwards.
    "$1" --gtest_filter="$2" &
    tests=$!
    status=0
    wait "$tests" || status=$?
    tests=""
    exit "$status"
    ;;

  tray)
    prefix "$work/tray-prefix" fresh
    trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 32 \
      --transparent false --tint 0xffffff --SetDockType true >"$run/trayer.log" 2>&1 &
    daemons+=($!)
    wait_for 20 sh -c 'xwininfo -root -tree 2>/dev/null | grep -q "(\"panel\" \"trayer\")"' || fail "trayer did not start"
    sleep 0.5
    claim_port port || fail "no free port"
    data=$run/data
    mkdir -p "$data"
    wine "$winbuild/MirtavenPrintAgent.exe" --dir "$data" --puerto "$port" >"$run/stdout" 2>"$run/stderr" &
    agent=$!
    wait_for 60 grep -q "Icono de bandeja activo" "$data/agent.log" 2>/dev/null ||
      fail "no tray icon: $(cat "$data/agent.log" 2>/dev/null)"
    # The icon is docked in trayer: an embedded window of a real size inside the panel.
    icon() {
      xwininfo -root -tree 2>/dev/null | awk '/"panel" "trayer"/ { inside = 1; next } inside && / [0-9]+x[0-9]+\+/ { print; exit }' |
        grep -E ' (1[6-9]|[2-9][0-9])x(1[6-9]|[2-9][0-9])\+' >"$run/icon" 2>/dev/null
    }
    wait_for 30 icon || fail "the icon did not dock in trayer: $(xwininfo -root -tree | grep -A5 trayer | head -20)"
    [[ $(cat "$run/icon") =~ ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+\ +\+(-?[0-9]+)\+(-?[0-9]+) ]] || fail "icon geometry: $(cat "$run/icon")"
    w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
    import -window root "${TEST_OUTPUT_DIR:-$work}/wine-tray.png" 2>/dev/null || true
    curl -sS --max-time 10 "http://127.0.0.1:$port/estado" | grep -q '"ok": true' || fail "GET /estado"
    # The menu: a right click, then "Salir", the last item, once the menu's window is on screen (a
    # mapped top-level window that was not there before the click).
    shown() { xwininfo -root -children 2>/dev/null | grep -E ' [0-9]{2,}x[0-9]{2,}\+' | awk '{ print $1 }' | sort || true; }
    before=$(shown)
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
    menu_open() { [[ -n $(comm -13 <(echo "$before") <(shown)) ]]; }
    wait_for 30 menu_open || fail "the menu did not open: $(xwininfo -root -children)"
    sleep 0.3
    import -window root "${TEST_OUTPUT_DIR:-$work}/wine-tray-menu.png" 2>/dev/null || true
    xdotool key Up Return
    status=0
    for _ in $(seq 1 200); do
      kill -0 "$agent" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$agent" 2>/dev/null; then
      kill -KILL "$agent"
      fail "Salir did not end the program: $(cat "$data/agent.log")"
    fi
    wait "$agent" || status=$?
    [[ $status -eq 0 ]] || fail "exit status $status after Salir"
    grep -q "Cierre solicitado desde la bandeja" "$data/agent.log" || fail "no \"Cierre solicitado desde la bandeja\""
    [[ $(tail -n 1 "$data/agent.log") == *"Mirtaven Print Agent detenido"* ]] || fail "no closing line last"
    WINEPREFIX=$work/tray-prefix wineserver -k 2>/dev/null || true
    echo "ok: the tray icon docked in trayer (${w}x${h}), Salir ended the program with 0"
    ;;

  installer)
    setup=$(ls "$winbuild"/MirtavenPrintAgent-*-setup.exe 2>/dev/null | head -n 1)
    [[ -n $setup ]] || fail "no installer in $winbuild (make windows builds it)"
    prefix "$work/installer-prefix" fresh
    user=$(wine_run cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r') || fail "wine cmd did not give the user's name"
    appdata=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/MirtavenPrintAgent
    programs=$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/MirtavenPrintAgent
    # The installed program starts on the port its settings name: one that is free here.
    claim_port port || fail "no free port"
    mkdir -p "$appdata"
    printf '{\n  "puerto": %d\n}' "$port" >"$appdata/config.json"
    wine_run "$setup" /S >"$run/setup.out" 2>&1 || fail "the silent install failed: $(cat "$run/setup.out")"
    [[ -f $programs/MirtavenPrintAgent.exe ]] || fail "nothing installed in $programs"
    [[ -f $programs/Uninstall.exe ]] || fail "no uninstaller"
    [[ -f $programs/platforms/qwindows.dll ]] || fail "no Qt platform plugin beside the program"
    run_key=$(wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v MirtavenPrintAgent 2>/dev/null | tr -d '\r') || true
    [[ $run_key == *MirtavenPrintAgent.exe* ]] || fail "no start at login: $run_key"
    wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MirtavenPrintAgent' /v UninstallString >/dev/null 2>&1 ||
      fail "the uninstaller is not registered in Apps"
    menu=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs
    ls "$menu"/*Mirtaven* >/dev/null 2>&1 || fail "no Start-menu entry in $menu"
    # The installer started the program: it answers.
    wait_for 60 sh -c "curl -s --max-time 2 http://127.0.0.1:$port/estado | grep -q '\"ok\": true'" ||
      fail "the installed program does not answer on $port: $(cat "$appdata/agent.log" 2>/dev/null)"
    echo "ok: installed silently into $programs, started, answering on $port, with its Run entry"
    # Beside the program, the ticket preview tool, on the same DLLs: a text made into a ticket and
    # its saved stream drawn again give the same PNG.
    [[ -f $programs/ticket-preview.exe ]] || fail "no ticket-preview.exe beside the program"
    win_run=$(wine_path -w "$run" 2>/dev/null) || fail "winepath did not name $run"
    printf 'Mirtaven\nTicket 0001\nTotal 12,50\n' >"$run/ticket.txt"
    wine_run "$programs/ticket-preview.exe" "$win_run\\ticket.txt" --escpos "$win_run\\ticket.bin" -o "$win_run\\made.png" \
      >"$run/made.out" 2>&1 || fail "ticket-preview.exe on a text failed: $(cat "$run/made.out")"
    wine_run "$programs/ticket-preview.exe" "$win_run\\ticket.bin" -o "$win_run\\saved.png" >"$run/saved.out" 2>&1 ||
      fail "ticket-preview.exe on the saved ticket failed: $(cat "$run/saved.out")"
    grep -q '^ESC/POS: ' "$run/saved.out" || fail "ticket-preview.exe gave no summary: $(cat "$run/saved.out")"
    cmp -s "$run/made.png" "$run/saved.png" || fail "ticket-preview.exe does not draw the saved ticket as the one it made"
    echo "ok: ticket-preview.exe draws a saved ticket: $(tr -d '\r' <"$run/saved.out")"
    # The version resources, as Windows reads them.
    version=${setup##*/MirtavenPrintAgent-}
    version=${version%-setup.exe}
    version_of() {
      wine_run "$winbuild/installer-probe.exe" version "$(wine_path -w "$1" 2>/dev/null)" 2>&1 | tr -d '\r' >"$run/version" ||
        fail "no version resource in $1: $(cat "$run/version")"
      local line
      for line in "ProductName: Mirtaven Print Agent" "ProductVersion: $version" "CompanyName: Mirtaven" \
                  "FileDescription: $2" "FileVersion: $version" "FixedFileVersion: $version.0"; do
        grep -qxF "$line" "$run/version" || fail "the version resource of $1 lacks \"$line\": $(cat "$run/version")"
      done
      grep -qx 'LegalCopyright: Copyright (C) [0-9-]* Mirtaven' "$run/version" ||
        fail "the version resource of $1 has no copyright of Mirtaven: $(cat "$run/version")"
    }
    version_of "$programs/MirtavenPrintAgent.exe" "Mirtaven Print Agent"
    version_of "$programs/ticket-preview.exe" "Vista previa de tickets de Mirtaven Print Agent"
    version_of "$setup" "Instalador de Mirtaven Print Agent"
    echo "ok: the program, the tool and the installer carry the version resource of $version"
    # An install over the running program stops it first and starts the new one.
    wine_run "$setup" /S >"$run/setup2.out" 2>&1 || fail "the second install failed: $(cat "$run/setup2.out")"
    grep -q "Señal de cierre recibida" "$appdata/agent.log" || fail "the running program was not stopped by the install"
    wait_for 60 sh -c "curl -s --max-time 2 http://127.0.0.1:$port/estado | grep -q '\"ok\": true'" ||
      fail "the program does not answer after the second install"
    echo "ok: installing over the running program stopped it and started the new one"
    # The uninstaller stops it, removes the program and its entries, and keeps the data folder and
    # what others put in the program's folder.
    echo "notas de la tienda" >"$programs/notas.txt"
    wine_run "$programs/Uninstall.exe" /S >"$run/uninstall.out" 2>&1 || fail "the silent uninstall failed: $(cat "$run/uninstall.out")"
    # The uninstaller copies itself to the temporary folder and runs from there: wait for it. It
    # removes itself after the program's other files.
    wait_for 30 test ! -e "$programs/Uninstall.exe" || true
    [[ ! -e $programs/MirtavenPrintAgent.exe ]] || fail "the program is still there"
    [[ ! -e $programs/Uninstall.exe ]] || fail "the uninstaller is still there"
    [[ -f $programs/notas.txt ]] || fail "the uninstaller removed a file that it did not install"
    left=$(cd "$programs" && find . -mindepth 1 ! -name notas.txt)
    [[ -z $left ]] || fail "the uninstaller left files of the program: $left"
    ! wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v MirtavenPrintAgent >/dev/null 2>&1 ||
      fail "the Run entry is still there"
    ! wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MirtavenPrintAgent' >/dev/null 2>&1 ||
      fail "the uninstaller is still registered"
    [[ -f $appdata/config.json && -f $appdata/agent.log ]] || fail "the data folder was not kept"
    ! curl -s --max-time 2 "http://127.0.0.1:$port/estado" >/dev/null || fail "the program still runs"
    echo "ok: uninstalled; the program, the Run entry and the Apps entry are gone; the data folder and others' files stay"
    rm -rf "$programs"
    # Run by hand: a welcome page, then the install folder, then the progress; it installs into
    # the folder that it showed and starts the program.
    wine "$setup" >"$run/setup3.out" 2>&1 &
    setup_pid=$!
    daemons+=("$setup_pid")
    wine_run "$winbuild/installer-probe.exe" wizard "Mirtaven Print Agent $version" >"$run/pages.raw" 2>"$run/pages.err" ||
      fail "going through the installer's pages failed: $(cat "$run/pages.err" "$run/pages.raw")"
    wait "$setup_pid" || fail "the install by hand failed: $(cat "$run/setup3.out")"
    # The texts as shown: without the ampersands that mark the buttons' keys.
    tr -d '\r&' <"$run/pages.raw" >"$run/pages"
    page() { awk -v n="$1" '/^== page$/ { p++; next } p == n' "$run/pages"; }
    [[ $(grep -c '^== page$' "$run/pages") -eq 3 ]] || fail "not three pages: $(cat "$run/pages")"
    welcome=$(page 1)
    folder=$(page 2)
    grep -q "Bienvenido" <<<"$welcome" || fail "the first page is no welcome page: $welcome"
    win_programs=$(wine_path -w "$programs" 2>/dev/null) || fail "winepath did not name $programs"
    grep -qixF "$win_programs" <<<"$folder" || fail "the second page does not show the folder $win_programs: $folder"
    grep -qx -- "-> Instalar" <<<"$folder" || fail "the second page does not install: $folder"
    [[ -f $programs/MirtavenPrintAgent.exe && -f $programs/ticket-preview.exe ]] ||
      fail "the install by hand put nothing into $programs: $(cat "$run/pages")"
    wait_for 60 sh -c "curl -s --max-time 2 http://127.0.0.1:$port/estado | grep -q '\"ok\": true'" ||
      fail "the program installed by hand does not answer on $port"
    echo "ok: by hand, the installer showed its welcome page and the folder $win_programs, installed there and started the program"
    wine_run "$programs/Uninstall.exe" /S >"$run/uninstall2.out" 2>&1 || fail "the second uninstall failed: $(cat "$run/uninstall2.out")"
    wait_for 30 test ! -e "$programs" || fail "the second uninstall left $(ls -A "$programs")"
    wineserver -k 2>/dev/null || true
    ;;

  *)
    fail "unknown mode $mode"
    ;;
esac
