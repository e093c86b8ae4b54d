# PDFium as pdfium.dll, from the Chromium tree inside Debian's qt6-webengine source (the PDFium that
# Linux's QtPdf is), sourced by build_pdfium. QtPdf itself cannot be cross-built with mingw-w64
# (QtWebEngine's configure and Chromium's Windows toolchain take MSVC or clang-cl only), so PDFium
# is built alone, from its own BUILD.gn source lists (pdfium_ninja.py), with QtPdf's settings.

# Only these parts of the 400 MB tarball are unpacked.
pdfium_subtrees=(
  third_party/pdfium third_party/freetype third_party/harfbuzz-ng third_party/abseil-cpp
  build/build_config.h build/buildflag.h build_overrides
)

build_pdfium_dll() {
  local dsc=${dsc_of[qt6-webengine]} d b top chromium orig debian
  d=$cache/build/pdfium
  b=$d/build
  rm -rf "$d"
  mkdir -p "$d/src"
  orig=$(awk '/^Files:/ { f = 1; next } f && /orig\.tar/ { print $3; exit }' "$dsc")
  debian=$(awk '/^Files:/ { f = 1; next } f && /debian\.tar/ { print $3; exit }' "$dsc")
  top=$(tar -tJf "$srcdir/$orig" 2>/dev/null | head -1 | cut -d/ -f1) || true
  local paths=() p
  for p in "${pdfium_subtrees[@]}"; do paths+=("$top/src/3rdparty/chromium/$p"); done
  tar -xJf "$srcdir/$orig" -C "$d/src" "${paths[@]}"
  tar -xJf "$srcdir/$debian" -C "$d/src/$top"
  # Debian's patches, those whose files are all in the unpacked parts (Debian's qt6-webengine
  # patches touch none of PDFium's); then ours for mingw-w64.
  local patch f ok
  while read -r patch; do
    [[ -z $patch || $patch == \#* ]] && continue
    ok=1
    while read -r f; do
      [[ -e $d/src/$top/$f ]] || ok=0
    done < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$d/src/$top/debian/patches/$patch")
    if ((ok)); then
      echo "applying Debian's $patch"
      patch -d "$d/src/$top" -p1 --batch <"$d/src/$top/debian/patches/$patch"
    else
      echo "Debian's $patch does not touch PDFium"
    fi
  done <"$d/src/$top/debian/patches/series"
  chromium=$d/src/$top/src/3rdparty/chromium
  for patch in "$helpers"/patches/pdfium-*.patch; do
    echo "applying $(basename "$patch")"
    patch -d "$chromium" -p1 --batch <"$patch"
  done

  python3 "$helpers/pdfium_ninja.py" "$chromium" "$b" "$prefix" "$cache/pdfium-deps"
  ninja -C "$b" -j "$jobs"

  install -D -m755 "$b/pdfium.dll" "$prefix/bin/pdfium.dll"
  install -D -m644 "$b/libpdfium.dll.a" "$prefix/lib/libpdfium.dll.a"
  mkdir -p "$prefix/include/pdfium/cpp"
  install -m644 "$chromium"/third_party/pdfium/public/*.h "$prefix/include/pdfium/"
  install -m644 "$chromium"/third_party/pdfium/public/cpp/*.h "$prefix/include/pdfium/cpp/"
  mkdir -p "$prefix/share/licenses/pdfium"
  cp "$chromium/third_party/pdfium/LICENSE" "$prefix/share/licenses/pdfium/LICENSE"
  cp "$chromium/third_party/freetype/src/LICENSE.TXT" "$prefix/share/licenses/pdfium/freetype.txt" 2>/dev/null || true
  cp "$chromium/third_party/harfbuzz-ng/src/COPYING" "$prefix/share/licenses/pdfium/harfbuzz.txt"
  local version
  version=$(awk '/^Version:/ { print $2 }' "$dsc")
  mkdir -p "$prefix/lib/cmake/PDFium"
  cat >"$prefix/lib/cmake/PDFium/PDFiumConfig.cmake" <<'EOF'
# PDFium of Debian's qt6-webengine (QtPdf's), as pdfium.dll: target PDFium::PDFium.
get_filename_component(_pdfium_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET PDFium::PDFium)
  add_library(PDFium::PDFium SHARED IMPORTED)
  set_target_properties(PDFium::PDFium PROPERTIES
    IMPORTED_LOCATION "${_pdfium_prefix}/bin/pdfium.dll"
    IMPORTED_IMPLIB "${_pdfium_prefix}/lib/libpdfium.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_pdfium_prefix}/include/pdfium")
endif()
set(PDFium_INCLUDE_DIR "${_pdfium_prefix}/include/pdfium")
set(PDFium_LIBRARY "${_pdfium_prefix}/lib/libpdfium.dll.a")
set(PDFium_DLL "${_pdfium_prefix}/bin/pdfium.dll")
set(PDFium_FOUND TRUE)
unset(_pdfium_prefix)
EOF
  echo "set(PDFium_DEBIAN_SOURCE \"qt6-webengine $version\")" >>"$prefix/lib/cmake/PDFium/PDFiumConfig.cmake"
}
