#!/usr/bin/env bash
# Builds the Windows dependencies (scripts/build-windows-deps.sh; seconds when its cache is
# complete), cross-builds deps_smoke against them and builds the same program for Linux against
# Debian's packages, runs the Windows one under Wine with the windows and the offscreen platform
# plugins and the Linux one with offscreen, and compares every "cmp" line of the Windows runs with
# the Linux run. Fixtures are made here with ImageMagick and Python.
#
#   tests/wine/deps_smoke/run.sh [WORK_DIR]      (default: build-smoke in the repo)
#
# The Wine prefix lives in WORK_DIR and is reused. Prints 'N passed, N failed'; exits 1 on any failure.
set -euo pipefail
exec </dev/null

repo=$(cd "$(dirname "$0")/../../.." && pwd)
work=${1:-$repo/build-smoke}
mkdir -p "$work"
work=$(cd "$work" && pwd)
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

t=$(now)
bash "$repo/scripts/build-windows-deps.sh"
prefix=$(bash "$repo/scripts/build-windows-deps.sh" --print-prefix)
env_cmake=$(dirname "$prefix")/env.cmake
echo "windows deps: $(took "$t")"

# The Linux twin needs the -dev packages of the libraries it compares with.
host=(qt6-base-dev qt6-pdf-dev libfreetype-dev libswscale-dev libboost-program-options1.81-dev
  libboost-url1.81-dev libspdlog-dev libfmt-dev libspng-dev libturbojpeg0-dev imagemagick
  fonts-dejavu-core wine wine64 xvfb xauth)
missing=()
for p in "${host[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo -n)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- fixtures
fx=$work/fixtures
mkdir -p "$fx"
base=(-size 97x61 gradient:'#e03010-#1040c0' -swirl 120 -fill '#20c040' -draw 'circle 60,30 72,40'
  -fill white -draw 'rectangle 5,5 30,20')
convert "${base[@]}" -type TrueColor "PNG24:$fx/fixture.png"
convert "${base[@]}" -quality 85 -sampling-factor 2x2 "$fx/fixture.jpg"
convert "${base[@]}" "$fx/fixture.gif"
convert "${base[@]}" -type TrueColor "BMP3:$fx/fixture.bmp"
convert "${base[@]}" -quality 80 "$fx/fixture.webp"
convert "${base[@]}" -compress lzw "$fx/fixture.tif"
cp /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf "$fx/font.ttf"
python3 "$repo/tests/wine/deps_smoke/make_pdf.py" "$fx/fixture.jpg" "$fx/fixture.pdf"

# ---- builds
t=$(now)
if ! cmake -S "$repo/tests/wine/deps_smoke" -B "$work/win" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
  -DMIRTAVEN_WINDOWS_ENV="$env_cmake" >"$work/win-configure.log" 2>&1; then
  cat "$work/win-configure.log"
  exit 1
fi
cmake --build "$work/win" -j 4 >"$work/win-build.log" 2>&1 || { cat "$work/win-build.log"; exit 1; }
if ! cmake -S "$repo/tests/wine/deps_smoke" -B "$work/linux" >"$work/linux-configure.log" 2>&1; then
  cat "$work/linux-configure.log"
  exit 1
fi
cmake --build "$work/linux" -j 4 >"$work/linux-build.log" 2>&1 || { cat "$work/linux-build.log"; exit 1; }
echo "builds: $(took "$t")"
echo "DLLs beside deps_smoke.exe: $(cd "$work/win" && find . -name '*.dll' | sed 's|^\./||' | sort | tr '\n' ' ')"

# ---- runs
passed=0 failed=0
check() { # NAME COMMAND... : the command exits 0
  if "${@:2}"; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    failed=$((failed + 1))
  fi
}
# Nothing beside the .exe may need mingw's runtime DLLs (the toolchain links them in statically),
# unless env.cmake lists them and they were copied too.
runtime_imports() {
  local f bad=0 imp
  while IFS= read -r f; do
    imp=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' |
      grep -i -E '^(libstdc\+\+-6|libgcc_s_seh-1|libwinpthread-1)\.dll$' || true)
    for d in $imp; do
      if [[ ! -f $work/win/$d ]]; then
        echo "     $f imports $d, which is not beside the .exe"
        bad=1
      fi
    done
  done < <(find "$work/win" -maxdepth 2 \( -name '*.exe' -o -name '*.dll' \))
  return "$bad"
}
check "every mingw runtime DLL imported is beside the .exe" runtime_imports

rc=0
QT_QPA_PLATFORM=offscreen "$work/linux/deps_smoke" "$fx" >"$work/linux.txt" 2>&1 || rc=$?
check "Linux deps_smoke (offscreen)" test "$rc" -eq 0

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
xvfb=()
[[ -n ${DISPLAY:-} ]] || xvfb=(xvfb-run -a)
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  t=$(now)
  "${xvfb[@]}" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
  echo "wineboot (new prefix): $(took "$t")"
fi
run_wine() { # PLATFORM
  "${xvfb[@]}" wine "$work/win/deps_smoke.exe" "Z:$fx" -platform "$1" >"$work/win-$1.txt" 2>&1
}
for platform in windows offscreen; do
  t=$(now)
  rc=0
  run_wine "$platform" || rc=$?
  check "deps_smoke.exe under Wine (-platform $platform, $(took "$t"))" test "$rc" -eq 0
  tr -d '\r' <"$work/win-$platform.txt" >"$work/win-$platform.clean" && mv "$work/win-$platform.clean" "$work/win-$platform.txt"
done

echo "--- Linux"
cat "$work/linux.txt"
for platform in windows offscreen; do
  echo "--- Windows (Wine, -platform $platform)"
  cat "$work/win-$platform.txt"
done
echo "--- Windows vs Linux"
while IFS= read -r line; do
  key=${line%%:*}
  for platform in windows offscreen; do
    other=$(grep -F -- "$key:" "$work/win-$platform.txt" | head -1 || true)
    same() { [[ $other == "$line" ]]; }
    check "$key ($platform) same as Linux" same
    [[ $other == "$line" ]] || echo "     Linux:   $line"$'\n'"     Windows: ${other:-(missing)}"
  done
done < <(grep '^cmp ' "$work/linux.txt")
echo "$passed passed, $failed failed"
((failed == 0))
