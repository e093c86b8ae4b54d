#!/usr/bin/env bash
# The Debian package as a user's machine gets it: its control fields, its files, its desktop
# entries (desktop-file-validate), and the installed program answering --version.
#   tests/package/check.sh BUILD_DIR
set -euo pipefail
build=$1
shopt -s nullglob
debs=("$build"/mirtaven-print-agent_*_amd64.deb)
if ((${#debs[@]} != 1)); then
  echo "expected one build/mirtaven-print-agent_*_amd64.deb, found ${#debs[@]} (make package builds it)" >&2
  exit 1
fi
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == mirtaven-print-agent ]] || fail "Package is '$(field Package)'"
[[ $(field Architecture) == amd64 ]] || fail "Architecture is '$(field Architecture)'"
version=$(field Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version is '$version'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
for needed in cups-client libqt6pdf6 libqt6widgets6 qt6-image-formats-plugins qt6-qpa-plugins; do
  [[ ", $depends," == *", $needed"[\ ,\(]* ]] || fail "Depends lacks $needed: $depends"
done
# Runtime libraries only: no headers, compilers or test tooling.
for word in $(tr ',|' '  ' <<<"$depends"); do
  [[ $word == *-dev || $word == g++* || $word == cmake || $word == wine* || $word == chromium* ]] &&
    fail "Depends names a build or test package: $word"
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for f in usr/bin/MirtavenPrintAgent usr/share/applications/mirtaven-print-agent.desktop \
         usr/share/icons/hicolor/256x256/apps/mirtaven-print-agent.png \
         etc/xdg/autostart/mirtaven-print-agent.desktop; do
  [[ -e $work/root/$f ]] || fail "the package lacks /$f"
done
[[ -x $work/root/usr/bin/MirtavenPrintAgent ]] || fail "/usr/bin/MirtavenPrintAgent is not executable"
grep -qx /etc/xdg/autostart/mirtaven-print-agent.desktop "$work/control/conffiles" ||
  fail "the autostart entry is not a conffile"

desktop-file-validate "$work/root/usr/share/applications/mirtaven-print-agent.desktop"
desktop-file-validate "$work/root/etc/xdg/autostart/mirtaven-print-agent.desktop"
grep -qx 'Exec=MirtavenPrintAgent' "$work/root/usr/share/applications/mirtaven-print-agent.desktop" ||
  fail "the menu entry does not start the agent"
grep -qx 'Icon=mirtaven-print-agent' "$work/root/usr/share/applications/mirtaven-print-agent.desktop" ||
  fail "the menu entry has not the packaged icon"
grep -qx 'Exec=MirtavenPrintAgent' "$work/root/etc/xdg/autostart/mirtaven-print-agent.desktop" ||
  fail "the autostart entry does not start the agent in the tray"

out=$("$work/root/usr/bin/MirtavenPrintAgent" --version)
[[ $out == "Mirtaven Print Agent $version" ]] || fail "--version says '$out', the package is $version"
echo "ok: $(basename "$deb"): $out; Depends: $depends"
