# The pieces of scripts/build-windows-deps.sh, one build_NAME function each, sourced by it.
# Each runs in a subshell with its output in log/NAME.log; $prefix, $cache, $jobs, $cc, $cxx,
# cmake_build, unpack and $static_runtime come from the main script. Libraries are static unless
# said otherwise, so the Windows program and Qt's DLLs carry them and nothing else must be shipped.

set -euo pipefail

pc_file() { # NAME VERSION LIBS [CFLAGS]
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for Windows (mingw-w64)
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

build_zlib() {
  local s b=$cache/build/zlib/build
  s=$(unpack zlib)
  # Static only, installed as libz.a (the name every find module looks for first).
  cmake -S "$s" -B "$b" "${cmake_common[@]}"
  cmake --build "$b" -j "$jobs" --target zlibstatic
  install -D -m644 "$b/libzlibstatic.a" "$prefix/lib/libz.a"
  install -D -m644 "$s/zlib.h" "$prefix/include/zlib.h"
  install -D -m644 "$b/zconf.h" "$prefix/include/zconf.h"
  pc_file zlib "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$s/zlib.h")" -lz
}

build_libpng() {
  local s
  s=$(unpack libpng1.6)
  cmake_build "$s" "$s/build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DZLIB_ROOT="$prefix"
  [[ -f $prefix/lib/libpng.a ]] || cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"
}

build_libjpeg_turbo() {
  local s
  s=$(unpack libjpeg-turbo)
  # The libjpeg 6.2 ABI (libjpeg62-turbo) and the TurboJPEG API, with the SIMD code (nasm) as on
  # Linux.
  cmake_build "$s" "$s/build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_SIMD=ON -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  rm -f "$prefix"/bin/{cjpeg,djpeg,jpegtran,rdjpgcom,wrjpgcom,tjbench}.exe
}

build_freetype() {
  local s
  s=$(unpack freetype)
  # As Debian's libfreetype6: zlib and libpng; no bzip2 and no harfbuzz. Brotli (WOFF2 only) is
  # left out.
  cmake_build "$s" "$s/build" -DFT_REQUIRE_ZLIB=ON -DFT_REQUIRE_PNG=ON -DFT_DISABLE_BZIP2=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON -DZLIB_ROOT="$prefix"
}

build_harfbuzz() {
  local s
  s=$(unpack harfbuzz)
  # The core library (Qt's text shaping); no FreeType, GLib, ICU or graphite: HarfBuzz's own Unicode
  # tables serve, as they do by default on Linux too.
  cmake_build "$s" "$s/build" -DHB_HAVE_FREETYPE=OFF -DHB_HAVE_GLIB=OFF -DHB_HAVE_ICU=OFF \
    -DHB_HAVE_GRAPHITE2=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_INTROSPECTION=OFF -DHB_BUILD_SUBSET=OFF \
    -DHB_BUILD_UTILS=OFF -DHB_BUILD_TESTS=OFF
  pc_file harfbuzz "$(sed -n 's/^#define HB_VERSION_STRING "\(.*\)"/\1/p' "$s/src/hb-version.h")" \
    -lharfbuzz "-I\${includedir}/harfbuzz"
}

build_pcre2() {
  local s
  s=$(unpack pcre2)
  # The 16-bit library Qt uses, with JIT as in Debian's build.
  cmake_build "$s" "$s/build" -DPCRE2_BUILD_PCRE2_8=OFF -DPCRE2_BUILD_PCRE2_16=ON \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DBUILD_STATIC_LIBS=ON -DPCRE2_STATIC_RUNTIME=OFF
}

build_double_conversion() {
  local s
  s=$(unpack double-conversion)
  cmake_build "$s" "$s/build" -DBUILD_TESTING=OFF
}

build_libwebp() {
  local s
  s=$(unpack libwebp)
  cmake_build "$s" "$s/build" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
    -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON
}

build_libtiff() {
  local s
  s=$(unpack tiff)
  # Baseline, LZW, PackBits, Deflate (zlib) and JPEG (libjpeg-turbo) compression.
  cmake_build "$s" "$s/build" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dold-jpeg=ON -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
    -Dlerc=OFF -Dlibdeflate=OFF -Dpixarlog=ON -DZLIB_ROOT="$prefix"
}

build_qtbase() {
  local s b
  s=$(unpack qt6-base)
  b=$s/build
  source "$(dirname "${BASH_SOURCE[0]}")/qtbase.sh"
  configure_qtbase "$s" "$b"
  cmake --build "$b" -j "$jobs"
  cmake --install "$b"
}

build_qtimageformats() {
  local s
  s=$(unpack qt6-imageformats)
  # The static libtiff's own libraries (FindTIFF's target does not name them) go last on the link
  # line. WebP's CMake package finds Threads inside a sub-folder, where Qt cannot make its target global:
  # find it at the top first.
  echo 'find_package(Threads REQUIRED)
set_property(TARGET Threads::Threads PROPERTY IMPORTED_GLOBAL TRUE)' >"$s/threads-global.cmake"
  cmake_build "$s" "$s/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_PROJECT_INCLUDE="$s/threads-global.cmake" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_system_tiff=ON -DFEATURE_system_webp=ON -DFEATURE_mng=OFF -DFEATURE_jasper=OFF \
    -DINPUT_mng=no -DINPUT_jasper=no -DINPUT_tiff=system -DINPUT_webp=system \
    -DCMAKE_CXX_STANDARD_LIBRARIES="-L$prefix/lib -ljpeg -lz $mingw_standard_libs"
  local p
  for p in qtga qwbmp qtiff qwebp qicns; do
    [[ -f $prefix/plugins/imageformats/$p.dll ]] || { echo "missing plugin $p"; exit 1; }
  done
}

build_ffmpeg() {
  local s b
  s=$(unpack ffmpeg)
  b=$s/build
  mkdir -p "$b"
  # libavutil and libswscale only, with the x86 assembly as on Linux; the version string carries
  # Debian's revision as Debian's build does.
  local revision=${want_version[ffmpeg]#*-}
  (cd "$b" && ../configure --prefix="$prefix" --extra-version="$revision" --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$triple- --cc="ccache $cc" --cxx="ccache $cxx" --enable-cross-compile \
    --pkg-config=pkg-config --disable-everything --disable-autodetect --disable-programs \
    --disable-doc --disable-network --disable-avdevice --disable-avcodec --disable-avformat \
    --disable-swresample --disable-postproc --disable-avfilter --enable-avutil --enable-swscale \
    --enable-static --disable-shared --enable-x86asm --x86asmexe=nasm --disable-debug \
    --enable-w32threads)
  make -C "$b" -j "$jobs"
  make -C "$b" install
}

build_boost() {
  local s
  s=$(unpack boost1.81)
  cd "$s"
  # Debian's tarball leaves out the generated parser of b2; its rules make it with bison.
  (cd tools/build && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y)
  ./bootstrap.sh --with-toolset=gcc >"$cache/log/boost-bootstrap.log" 2>&1 ||
    { cat "$cache/log/boost-bootstrap.log"; exit 1; }
  echo "using gcc : mingw : ccache $cxx : <rc>$triple-windres <archiver>$triple-ar <ranlib>$triple-ranlib ;" >user-config.jam
  # program_options and url compiled; the rest of Boost (asio, beast...) is headers.
  ./b2 -j"$jobs" -q --user-config=user-config.jam toolset=gcc-mingw target-os=windows \
    address-model=64 architecture=x86 binary-format=pe abi=ms threading=multi link=static \
    runtime-link=shared variant=release --layout=system --with-program_options --with-url \
    --prefix="$prefix" install
}

build_fmt() {
  local s
  s=$(unpack fmtlib)
  cmake_build "$s" "$s/build" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  local s
  s=$(unpack spdlog)
  # Compiled against the external fmt, as Debian's libspdlog.
  cmake_build "$s" "$s/build" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
}

build_libspng() {
  local s
  s=$(unpack libspng)
  # Its CMakeLists.txt needs the shared target to configure; only the static library is kept.
  cmake_build "$s" "$s/build" -DSPNG_SHARED=ON -DSPNG_STATIC=ON -DBUILD_EXAMPLES=OFF \
    -DZLIB_ROOT="$prefix"
  rm -f "$prefix"/lib/libspng.dll "$prefix"/lib/libspng.dll.a "$prefix"/bin/libspng.dll \
    "$prefix"/lib/pkgconfig/libspng.pc
  local v
  v=$(sed -n 's/^#define SPNG_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' "$s/spng/spng.h" | paste -sd.)
  # The static library is libspng_static.a; consumers define SPNG_STATIC.
  pc_file spng "$v" "-lspng_static -lz" -DSPNG_STATIC
}

# PDFium's own dependencies that Linux's QtPdf takes from the system (openjpeg2 and ICU's common
# library): built static into a private prefix and linked into pdfium.dll only.
build_openjpeg() {
  local s
  s=$(unpack openjpeg2)
  cmake_build "$s" "$s/build" -DCMAKE_INSTALL_PREFIX="$cache/pdfium-deps" -DBUILD_CODEC=OFF \
    -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
}

build_icu() {
  local s
  s=$(unpack icu)
  python3 "$(dirname "${BASH_SOURCE[0]}")/icu_common.py" "$s/source" "$cache/build/icu/build" \
    "$cache/pdfium-deps" "$jobs"
}

build_pdfium() {
  source "$(dirname "${BASH_SOURCE[0]}")/pdfium.sh"
  build_pdfium_dll
}

# DLLs named in PE file $1's import table.
pe_imports() { $triple-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

# env.cmake: what a CMake project cross-building the agent includes (after its toolchain file) to
# find everything in the prefix, and the lists of files to copy beside the .exe.
write_env_cmake() {
  python3 "$helpers/pc_static.py" "$prefix"/lib/pkgconfig/*.pc
  # Every DLL we built, and which of mingw's runtime DLLs any of them still imports (none, when the
  # static runtime link worked).
  local dlls=() f imp runtime=()
  while IFS= read -r f; do dlls+=("$f"); done < <(cd "$prefix" && find bin plugins -name '*.dll' | LC_ALL=C sort)
  declare -A seen=()
  for f in "${dlls[@]}"; do
    while IFS= read -r imp; do
      case ${imp,,} in
        libstdc++-6.dll | libgcc_s_seh-1.dll | libwinpthread-1.dll) seen[$imp]=1 ;;
      esac
    done < <(pe_imports "$prefix/$f")
  done
  local mingw_dirs=(/usr/lib/gcc/$triple/12-posix /usr/$triple/lib /usr/$triple/bin) dir
  for imp in "${!seen[@]}"; do
    for dir in "${mingw_dirs[@]}"; do
      if [[ -f $dir/$imp ]]; then
        cp "$dir/$imp" "$prefix/bin/"
        runtime+=("bin/$imp")
        break
      fi
    done
  done
  local bin_dlls=() plugin_dlls=()
  for f in "${dlls[@]}"; do
    case $f in
      bin/*) bin_dlls+=("\${MIRTAVEN_WINDOWS_PREFIX}/$f") ;;
      plugins/*) plugin_dlls+=("${f#plugins/}") ;;
    esac
  done
  {
    cat <<EOF
# Written by scripts/build-windows-deps.sh: include it after cmake/mingw-w64.cmake (the toolchain
# file) to find the Windows builds of the agent's libraries:
#   Qt6 (Core Gui Widgets), Boost (program_options url, headers), fmt, spdlog, freetype, ZLIB, PNG,
#   JPEG: find_package()
#   PDFium: find_package(PDFium) -> PDFium::PDFium (pdfium.dll)
#   freetype2, libswscale + libavutil, spng, libturbojpeg, zlib, libpng: pkg-config (static
#   libraries; their .pc files carry the private libraries too)
set(MIRTAVEN_WINDOWS_PREFIX "$prefix")
list(APPEND CMAKE_FIND_ROOT_PATH "\${MIRTAVEN_WINDOWS_PREFIX}")
list(PREPEND CMAKE_PREFIX_PATH "\${MIRTAVEN_WINDOWS_PREFIX}")
# Qt's host tools (moc, rcc, uic) are Debian's Qt 6.4.2 in /usr.
set(QT_HOST_PATH "/usr" CACHE PATH "Host Qt for the Windows build")
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake" CACHE PATH "Host Qt's CMake files")
set(Boost_USE_STATIC_LIBS ON)
set(PDFium_DIR "\${MIRTAVEN_WINDOWS_PREFIX}/lib/cmake/PDFium")
set(PDFIUM_INCLUDE_DIR "\${MIRTAVEN_WINDOWS_PREFIX}/include/pdfium")
set(PDFIUM_LIBRARY "\${MIRTAVEN_WINDOWS_PREFIX}/lib/libpdfium.dll.a")
set(PDFIUM_DLL "\${MIRTAVEN_WINDOWS_PREFIX}/bin/pdfium.dll")
# pkg-config reads the prefix's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "\${MIRTAVEN_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
# The DLLs the program loads, to copy beside the .exe: Qt's and PDFium's.
set(MIRTAVEN_WINDOWS_DLLS
EOF
    printf '  "%s"\n' "${bin_dlls[@]}"
    cat <<EOF
)
# Qt plugins, relative to MIRTAVEN_WINDOWS_PLUGIN_DIR: copy each into the same sub-folder beside the
# .exe (platforms/qwindows.dll, imageformats/qjpeg.dll...).
set(MIRTAVEN_WINDOWS_PLUGIN_DIR "\${MIRTAVEN_WINDOWS_PREFIX}/plugins")
set(MIRTAVEN_WINDOWS_PLUGINS
EOF
    printf '  "%s"\n' "${plugin_dlls[@]}"
    cat <<EOF
)
# mingw-w64 runtime DLLs that a DLL above still imports (copied into bin/ from the toolchain), to
# ship beside the .exe as well; empty when every DLL carries the runtime statically.
set(MIRTAVEN_WINDOWS_MINGW_RUNTIME_DLLS
EOF
    ((${#runtime[@]})) && printf '  "${MIRTAVEN_WINDOWS_PREFIX}/%s"\n' "${runtime[@]}"
    echo ")"
  } >"$cache/env.cmake"
  cp "$cache/env.cmake" "$prefix/env.cmake"
  if ((${#runtime[@]})); then
    echo "note: these DLLs import mingw's runtime: ${runtime[*]}" >&2
  fi
}
