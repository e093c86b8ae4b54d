#!/usr/bin/env python3
"""Builds ICU's common library (libicuuc) static for Windows with mingw-w64, from the source/
folder of Debian's icu source package, and installs it with its headers:

  icu_common.py ICU_SOURCE_DIR BUILD_DIR DEST_PREFIX JOBS

PDFium (and the HarfBuzz inside it) use only Unicode character properties and NFC normalisation,
whose data ICU compiles into the common library itself; the data library is ICU's stub, as no
converter, locale or break-iterator data is loaded."""
import glob
import os
import shlex
import shutil
import subprocess
import sys

src, build_dir, dest, jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
src, build_dir, dest = (os.path.abspath(p) for p in (src, build_dir, dest))
common = os.path.join(src, "common")
sources = sorted(glob.glob(os.path.join(common, "*.cpp"))) + [os.path.join(src, "stubdata/stubdata.cpp")]
flags = ["-O2", "-std=gnu++17", "-w", "-DU_COMMON_IMPLEMENTATION", "-DU_STATIC_IMPLEMENTATION",
         "-DU_ENABLE_DYLOAD=0", "-DU_HAVE_STRTOD_L=0", "-DWINVER=0x0A00", "-D_WIN32_WINNT=0x0A00",
         "-I" + common]
os.makedirs(build_dir, exist_ok=True)
lines = [
    "cxx = ccache x86_64-w64-mingw32-g++-posix",
    f"flags = {' '.join(shlex.quote(f) for f in flags)}",
    "rule cxx\n  command = $cxx -MMD -MF $out.d $flags -c $in -o $out\n  depfile = $out.d\n  deps = gcc",
    "rule ar\n  command = rm -f $out && x86_64-w64-mingw32-ar rcs $out @$out.rsp\n  rspfile = $out.rsp\n  rspfile_content = $in",
]
objs = []
for s in sources:
    o = "obj/" + os.path.relpath(s, src) + ".o"
    lines.append(f"build {o}: cxx {s}")
    objs.append(o)
lines.append(f"build libicuuc.a: ar {' '.join(objs)}")
with open(os.path.join(build_dir, "build.ninja"), "w") as f:
    f.write("\n".join(lines) + "\n")
subprocess.run(["ninja", "-C", build_dir, "-j", jobs], check=True)
os.makedirs(os.path.join(dest, "lib"), exist_ok=True)
shutil.copy(os.path.join(build_dir, "libicuuc.a"), os.path.join(dest, "lib"))
inc = os.path.join(dest, "include", "unicode")
os.makedirs(inc, exist_ok=True)
for h in glob.glob(os.path.join(common, "unicode", "*.h")):
    shutil.copy(h, inc)
