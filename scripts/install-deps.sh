#!/usr/bin/env bash
# Installs the Debian packages that are not installed yet: what building and running the agent
# needs; with --package also what building its Debian package needs; with --windows also what
# cross-building the Windows program and its installer needs (scripts/build-windows-deps.sh
# installs the third-party libraries' own build tools); with --unit also what the tests of make unit
# need (no browser, Wine or fuzzing); with --test all of that and what the browser tests, the
# benchmarks, the sanitizer and fuzz builds and the Windows program under Wine need.
# Non-interactive; uses sudo when not run as root.
#
#   scripts/install-deps.sh [--package] [--windows] [--unit] [--test]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # building and running the agent
  cmake g++ make pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-pdf-dev libqt6pdf6 qt6-image-formats-plugins qt6-qpa-plugins
  libfreetype-dev fonts-dejavu-core libswscale-dev libspng-dev libjpeg62-turbo-dev libturbojpeg0-dev
  libboost1.81-dev libboost-program-options1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libseccomp-dev
  cups-client xdg-utils
)
package=0
windows=0
unit=0
test=0
for arg in "$@"; do
  case $arg in
    --package) package=1 ;;
    --windows) windows=1 ;;
    --unit) unit=1 ;;
    --test) test=1; unit=1; windows=1; package=1 ;;
    *) echo "usage: $0 [--package] [--windows] [--unit] [--test]" >&2; exit 2 ;;
  esac
done
if ((package)); then
  # dpkg-shlibdeps finds the package's library dependencies; lintian checks the package; npm packs
  # the JavaScript client
  packages+=(dpkg-dev lintian nodejs npm)
fi
if ((windows)); then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis)
fi
if ((unit)); then
  packages+=(
    # the tests and benchmarks themselves
    libgtest-dev libgmock-dev libbenchmark-dev desktop-file-utils
    # real parts the tests use
    cups cups-filters poppler-utils
    xvfb trayer x11-utils xdotool imagemagick
    curl procps iproute2 util-linux
    # a Spanish locale, for the system's error texts in the user's language
    locales libc-l10n
  )
fi
if ((test)); then
  packages+=(
    chromium nodejs npm
    wine wine64
    # the fuzz targets: clang with libFuzzer and the sanitizers' runtime
    clang-14 libclang-rt-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine whose Node.js did not come from Debian keeps its own node and npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo -n)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq </dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
