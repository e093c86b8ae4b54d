#!/usr/bin/env bash
# Cross-builds, for Windows x86_64 with Debian's mingw-w64 (posix threads), every third-party library
# the agent links, from Debian's own source packages at the versions installed here for the Linux
# build (Debian's patches applied), into one prefix:
#
#   scripts/build-windows-deps.sh [-j N]       build what is missing, print the prefix
#   scripts/build-windows-deps.sh --print-prefix   print the prefix this script builds into, build nothing
#
# Everything lives outside the clone, under ${XDG_CACHE_HOME:-$HOME/.cache}/mirtaven-windows:
#   src/          the downloaded Debian source packages (shared by every build)
#   ccache/       the compiler cache (shared by every build)
#   <hash>/       one build: prefix/, env.cmake, timings.txt, versions.txt; <hash> covers this script,
#                 its helpers in scripts/windeps/ and the source versions, so a change rebuilds.
# A complete <hash>/ is marked by <hash>/complete and a run that finds it returns at once.
# Runs as root (or with sudo), non-interactively, never reads stdin.
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The helpers' own files make the build's hash: no .pyc files beside them.
export PYTHONDONTWRITEBYTECODE=1
helpers=$here/windeps
jobs=$(nproc)
print_prefix=0
while (($#)); do
  case $1 in
    --print-prefix) print_prefix=1 ;;
    -j) jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    *) echo "usage: $0 [--print-prefix] [-j N]" >&2; exit 2 ;;
  esac
  shift
done

root=${XDG_CACHE_HOME:-$HOME/.cache}/mirtaven-windows
srcdir=$root/src
triple=x86_64-w64-mingw32

# ---- versions: the Debian source package and version of each piece, taken from the Linux binary
# package installed here (or apt's candidate when it is not installed).
# source package : binary package whose installed version is matched
pieces_sources=(
  zlib:zlib1g
  libpng1.6:libpng16-16
  libjpeg-turbo:libjpeg62-turbo
  freetype:libfreetype6
  harfbuzz:libharfbuzz0b
  pcre2:libpcre2-16-0
  double-conversion:libdouble-conversion3
  libwebp:libwebp7
  tiff:libtiff6
  qt6-base:libqt6core6
  qt6-imageformats:qt6-image-formats-plugins
  ffmpeg:libswscale6
  boost1.81:libboost-program-options1.81.0
  fmtlib:libfmt9
  spdlog:libspdlog1.10
  libspng:libspng-dev
  openjpeg2:libopenjp2-7
  icu:libicu72
  qt6-webengine:libqt6pdf6
)

declare -A want_version
binary_source_version() {
  local bin=$1 line
  line=$(dpkg-query -W -f '${db:Status-Abbrev}|${source:Package}|${source:Version}' "$bin" 2>/dev/null || true)
  if [[ $line == ii* ]]; then
    echo "${line#*|}" | tr '|' ' '
    return
  fi
  # Not installed: the candidate apt would install.
  local ver src
  ver=$(apt-cache policy "$bin" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  [[ -n $ver && $ver != "(none)" ]] || { echo "no installed or candidate version of $bin" >&2; exit 1; }
  src=$(apt-cache show "$bin=$ver" 2>/dev/null | awk -F': ' '/^Source:/ { print $2; exit }')
  if [[ -z $src ]]; then
    echo "$bin $ver"
  elif [[ $src == *"("*")"* ]]; then
    local s=${src%% *} v=${src#*(}
    echo "$s ${v%)}"
  else
    echo "$src $ver"
  fi
}
for entry in "${pieces_sources[@]}"; do
  src=${entry%%:*} bin=${entry#*:}
  read -r got_src got_ver < <(binary_source_version "$bin")
  [[ $got_src == "$src" ]] || { echo "$bin comes from source $got_src, expected $src" >&2; exit 1; }
  want_version[$src]=$got_ver
done

hash=$({
  cat "$here/build-windows-deps.sh"
  find "$helpers" -type f \( -name '*.sh' -o -name '*.py' -o -name '*.patch' \) | LC_ALL=C sort | xargs cat
  for entry in "${pieces_sources[@]}"; do echo "${entry%%:*} ${want_version[${entry%%:*}]}"; done
} | sha256sum | cut -c1-16)
# MIRTAVEN_HASH=NAME pins the build folder while working on this script.
cache=$root/${MIRTAVEN_HASH:-$hash}
prefix=$cache/prefix

if ((print_prefix)); then
  echo "$prefix"
  exit 0
fi
if [[ -f $cache/complete ]]; then
  echo "Windows dependencies (cached): $prefix"
  exit 0
fi

mkdir -p "$root"
exec 9>"$root/lock"
if ! flock -n 9; then
  echo "Another build of the Windows dependencies is running; waiting for it..."
  flock 9
fi
if [[ -f $cache/complete ]]; then
  echo "Windows dependencies (built by the other run): $prefix"
  exit 0
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo -n)
export DEBIAN_FRONTEND=noninteractive

# ---- build tools
tools=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  cmake ninja-build nasm bison pkg-config ccache dpkg-dev python3 perl make patch xz-utils bzip2
  qt6-base-dev qt6-base-dev-tools)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
apt_updated=0
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  apt_updated=1
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- deb-src entries mirroring the deb ones this machine uses
deb_src_file=/etc/apt/sources.list.d/mirtaven-deb-src.sources
deb_src=$(python3 "$helpers/deb_src.py" /etc/apt/sources.list.d/debian.sources)
if [[ ! -f $deb_src_file ]] || [[ "$(cat "$deb_src_file")" != "$deb_src" ]]; then
  printf '%s\n' "$deb_src" | "${sudo[@]}" tee "$deb_src_file" >/dev/null
  "${sudo[@]}" apt-get update -qq
  apt_updated=1
fi

# ---- sources
mkdir -p "$srcdir" "$cache/stamps" "$cache/log" "$cache/build" "$prefix"
: >"$cache/versions.new"

# The .dsc file of SRC at VERSION in the source cache, downloaded if missing. When the mirror no
# longer has that exact revision (superseded security or point-release uploads), the newest revision
# of the same upstream version that it does have is taken, and versions.txt says so.
fetch_source() {
  local src=$1 ver=$2 nover dsc
  nover=${ver#*:}
  dsc=$srcdir/${src}_${nover}.dsc
  if [[ ! -f $dsc ]]; then
    (cd "$srcdir" && apt-get source --download-only -q "$src=$ver" >/dev/null 2>&1) || true
  fi
  if [[ ! -f $dsc ]]; then
    if ((!apt_updated)); then
      "${sudo[@]}" apt-get update -qq
      apt_updated=1
      (cd "$srcdir" && apt-get source --download-only -q "$src=$ver" >/dev/null 2>&1) || true
    fi
  fi
  if [[ ! -f $dsc ]]; then
    local upstream=${nover%-*} alt
    for alt in $(apt-cache showsrc "$src" | awk '/^Version:/ { print $2 }' | sort -u | sort -r -V); do
      local altno=${alt#*:}
      [[ ${altno%-*} == "$upstream" ]] || continue
      if [[ -f $srcdir/${src}_${altno}.dsc ]] ||
        (cd "$srcdir" && apt-get source --download-only -q "$src=$alt" >/dev/null 2>&1); then
        [[ -f $srcdir/${src}_${altno}.dsc ]] || continue
        echo "note: $src $ver is no longer on the mirror; using $alt (same upstream version)" >&2
        echo "$src $alt (installed: $ver, not on the mirror)" >>"$cache/versions.new"
        echo "$srcdir/${src}_${altno}.dsc"
        return
      fi
    done
    echo "cannot download the source of $src $ver" >&2
    exit 1
  fi
  echo "$src $ver" >>"$cache/versions.new"
  echo "$dsc"
}

declare -A dsc_of
for entry in "${pieces_sources[@]}"; do
  src=${entry%%:*}
  dsc_of[$src]=$(fetch_source "$src" "${want_version[$src]}")
done
mv "$cache/versions.new" "$cache/versions.txt"

# Unpacks source package SRC with Debian's patches applied into the current piece's build folder
# (fresh) and prints where.
unpack() {
  local src=$1 dest=$cache/build/$cur_piece/src
  rm -rf "$dest"
  mkdir -p "${dest%/*}"
  dpkg-source --no-check -x "${dsc_of[$src]}" "$dest" >"$cache/log/unpack-$src.log" 2>&1 ||
    { cat "$cache/log/unpack-$src.log"; exit 1; }
  echo "$dest"
}

# ---- toolchain
export CCACHE_DIR=$root/ccache
# Paths under the build folder (its sources and its prefix) are hashed relative, so another build
# folder (a changed script) reuses the objects.
export CCACHE_BASEDIR=$cache
export CCACHE_NOHASHDIR=1
export CCACHE_COMPILERCHECK=content
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Qt compiles with precompiled headers.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
mkdir -p "$CCACHE_DIR"
# Only the prefix's own .pc files, never the host's.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR
cc=$triple-gcc-posix
cxx=$triple-g++-posix
# The C++ runtime, libgcc and winpthread linked into every DLL we build, so none of them needs
# mingw's runtime DLLs.
static_runtime="-static -static-libgcc -static-libstdc++"
# CMake's default CMAKE_<LANG>_STANDARD_LIBRARIES for mingw.
mingw_standard_libs="-lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32"

toolchain=$cache/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_C_COMPILER_LAUNCHER ccache)
set(CMAKE_CXX_COMPILER_LAUNCHER ccache)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "$static_runtime")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "$static_runtime")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "$static_runtime")
EOF
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -Wno-dev)
cmake_build() { # SOURCE_DIR BUILD_DIR cmake-args...
  local s=$1 b=$2
  shift 2
  cmake -S "$s" -B "$b" "${cmake_common[@]}" "$@"
  cmake --build "$b" -j "$jobs"
  cmake --install "$b"
}

# timings.new keeps the times of the pieces an interrupted run had finished.
touch "$cache/timings.new"
total_start=$(date +%s)
# Runs build_NAME once: logged to log/NAME.log, timed into timings.txt, stamped when done.
piece() {
  local name=$1 t0 t1
  if [[ -f $cache/stamps/$name ]]; then
    echo "== $name: done before"
    return
  fi
  echo "== $name"
  cur_piece=$name
  t0=$(date +%s)
  # Not under `if`, which would switch errexit off inside the function.
  local rc=0
  set +e
  (
    set -e
    "build_${name//-/_}"
  ) >"$cache/log/$name.log" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    tail -n 60 "$cache/log/$name.log"
    echo "FAILED: $name (full log: $cache/log/$name.log)" >&2
    exit 1
  fi
  t1=$(date +%s)
  sed -i "/^$name /d" "$cache/timings.new"
  echo "$name $((t1 - t0))" >>"$cache/timings.new"
  echo "   $((t1 - t0)) s"
  [[ -n ${MIRTAVEN_KEEP_BUILD:-} ]] || rm -rf "$cache/build/$name"
  touch "$cache/stamps/$name"
}

# ---- the pieces
source "$helpers/pieces.sh"

all_pieces=(zlib libpng libjpeg-turbo freetype harfbuzz pcre2 double-conversion libwebp libtiff
  qtbase qtimageformats ffmpeg boost fmt spdlog libspng openjpeg icu pdfium)
# MIRTAVEN_PIECES="a b" builds only those (while working on this script); the build is then not
# marked complete.
for p in ${MIRTAVEN_PIECES:-${all_pieces[*]}}; do
  piece "$p"
done
if [[ -n ${MIRTAVEN_PIECES:-} ]]; then
  echo "Built ${MIRTAVEN_PIECES} into $prefix (partial build)"
  exit 0
fi

write_env_cmake
mv "$cache/timings.new" "$cache/timings.txt"
echo "total $(($(date +%s) - total_start))" >>"$cache/timings.txt"
rm -rf "$cache/build"
touch "$cache/complete"
echo "Windows dependencies: $prefix"
