# qtbase's configuration for the Windows agent, sourced by build_qtbase: Core, Gui, Widgets, the
# windows, offscreen and minimal platform plugins and the gif, ico and jpeg image plugins; the
# third-party libraries from the prefix (Debian's versions) rather than Qt's bundled copies. The host
# tools (moc, rcc, uic...) are Debian's Qt 6.4.2 in /usr.
configure_qtbase() { # SOURCE BUILD
  local features=(
    # modules the agent does not use
    sql network dbus testlib printsupport concurrent xml opengl opengl_dynamic vulkan
    # Windows parts whose sources Debian's tarball leaves out (wintab: tablet events) or that the
    # agent does not need (Direct2D, and the DirectWrite font database, which Gui builds with Direct2D)
    tabletevent direct2d directwrite3
    # markdown (md4c), ICU (Windows' own locale functions serve) and zstd resource compression
    textmarkdownreader textmarkdownwriter icu zstd
    # not used on Windows
    fontconfig
    # widgets, dialogs and Gui parts the agent (tray icon, menu, image and PDF decoding) does not
    # use, left out to keep the build short
    graphicsview style_stylesheet mdiarea calendarwidget colordialog fontdialog wizard undoview
  )
  local args=() f
  for f in "${features[@]}"; do args+=("-DFEATURE_$f=OFF"); done
  cmake -S "$1" -B "$2" "${cmake_common[@]}" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF -DFEATURE_qmake=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON \
    -DFEATURE_system_zlib=ON -DFEATURE_png=ON -DFEATURE_system_png=ON \
    -DFEATURE_jpeg=ON -DFEATURE_system_jpeg=ON -DFEATURE_gif=ON -DFEATURE_ico=ON \
    -DFEATURE_freetype=ON -DFEATURE_system_freetype=ON \
    -DFEATURE_harfbuzz=ON -DFEATURE_system_harfbuzz=ON \
    -DFEATURE_pcre2=ON -DFEATURE_system_pcre2=ON \
    -DFEATURE_doubleconversion=ON -DFEATURE_system_doubleconversion=ON \
    -DFEATURE_system_libb2=OFF -DINPUT_opengl=no \
    "${args[@]}" \
    -DCMAKE_C_FLAGS="-DPCRE2_STATIC" -DCMAKE_CXX_FLAGS="-DPCRE2_STATIC"
}
