#!/usr/bin/env bash
# The Debian package as a user's machine gets it: lintian finds no error or warning in it; its
# control fields, its files, its desktop entries (desktop-file-validate), its manual pages and
# changelog of the package's version, the installed program answering --version, and the installed
# ticket preview drawing a saved ticket as it drew the ticket when it made it.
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

# Errors and warnings fail; informational and pedantic notes do not.
lintian --fail-on error,warning "$deb" || fail "lintian finds errors or warnings in $(basename "$deb")"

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
doc=usr/share/doc/mirtaven-print-agent
for f in usr/bin/MirtavenPrintAgent usr/bin/mirtaven-ticket-preview \
         usr/share/man/man1/MirtavenPrintAgent.1.gz usr/share/man/man1/mirtaven-ticket-preview.1.gz \
         usr/share/applications/mirtaven-print-agent.desktop \
         usr/share/icons/hicolor/256x256/apps/mirtaven-print-agent.png \
         etc/xdg/autostart/mirtaven-print-agent.desktop "$doc/copyright" "$doc/changelog.gz"; do
  [[ -e $work/root/$f ]] || fail "the package lacks /$f"
done
for f in MirtavenPrintAgent mirtaven-ticket-preview; do
  [[ -x $work/root/usr/bin/$f ]] || fail "/usr/bin/$f is not executable"
done
[[ -e $work/root/usr/bin/ticket-preview ]] && fail "the preview tool is installed under its short name too"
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

# The manual pages and the changelog name the package's version.
for page in MirtavenPrintAgent mirtaven-ticket-preview; do
  th=$(zcat "$work/root/usr/share/man/man1/$page.1.gz" | grep -m1 '^\.TH ')
  [[ $th == *"\"Mirtaven Print Agent $version\""* ]] || fail "the manual page of $page says '$th', the package is $version"
done
zcat "$work/root/$doc/changelog.gz" >"$work/changelog"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ $logged == "$version" ]] || fail "the changelog's last entry is $logged, the package is $version"
head -n 1 "$work/root/$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"

# The preview tool as the README shows it: a text made into a ticket, whose saved stream is then
# drawn again; both drawings are the same PNG.
preview=$work/root/usr/bin/mirtaven-ticket-preview
"$preview" --help >"$work/help" || fail "mirtaven-ticket-preview --help failed"
grep -q -- '--escpos' "$work/help" || fail "mirtaven-ticket-preview --help: $(cat "$work/help")"
printf 'Mirtaven\nTicket 0001\nTotal 12,50\n' >"$work/ticket.txt"
"$preview" "$work/ticket.txt" --escpos "$work/ticket.bin" -o "$work/made.png" >"$work/made.out" ||
  fail "mirtaven-ticket-preview on a text failed"
grep -q '^ESC/POS: ' "$work/made.out" || fail "no summary of the stream: $(cat "$work/made.out")"
"$preview" "$work/ticket.bin" -o "$work/saved.png" >"$work/saved.out" ||
  fail "mirtaven-ticket-preview on the saved ticket failed"
[[ $(head -c 8 "$work/saved.png" | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] || fail "the drawing is no PNG"
cmp -s "$work/made.png" "$work/saved.png" || fail "the saved ticket is not drawn as the ticket that was made"
cmp -s "$work/made.out" "$work/saved.out" || fail "the saved ticket's summary differs: $(cat "$work/made.out" "$work/saved.out")"

# The JavaScript client's npm tarball beside it: the module, its declarations and its README, and a
# package.json of the same version without dependencies.
tgzs=("$build"/mirtaven-print-agent-*.tgz)
((${#tgzs[@]} == 1)) || fail "expected one build/mirtaven-print-agent-*.tgz (make package packs it), found ${#tgzs[@]}"
files=$(tar tzf "${tgzs[0]}" | grep -v '/$' | sort | tr '\n' ' ')
[[ $files == "package/README.md package/index.d.ts package/index.js package/package.json " ]] ||
  fail "the npm tarball holds: $files"
mkdir "$work/npm"
tar xzf "${tgzs[0]}" -C "$work/npm"
node -e '
  const p = require(process.argv[1]);
  const bad = ["dependencies", "peerDependencies", "optionalDependencies", "bundleDependencies"].filter((k) => k in p);
  if (p.name !== "mirtaven-print-agent" || p.version !== process.argv[2] || p.type !== "module" || bad.length) {
    console.error(JSON.stringify(p));
    process.exit(1);
  }' "$work/npm/package/package.json" "$version" || fail "the npm package.json is not the client's of $version without dependencies"

out=$("$work/root/usr/bin/MirtavenPrintAgent" --version)
[[ $out == "Mirtaven Print Agent $version" ]] || fail "--version says '$out', the package is $version"
echo "ok: $(basename "$deb"): $out; lintian clean; $(cat "$work/saved.out"); Depends: $depends"
