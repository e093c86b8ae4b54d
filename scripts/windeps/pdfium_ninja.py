#!/usr/bin/env python3
"""Writes a build.ninja that builds PDFium, from the Chromium tree of Debian's qt6-webengine source,
as pdfium.dll for Windows with mingw-w64, configured as Linux's QtPdf builds it: no V8, no XFA, the
AGG renderer (no Skia), Chromium's bundled FreeType and PDFium's bundled lcms2, with openjpeg2 and
ICU's common library from Debian's sources (as QtPdf takes them from the system on Debian). JPEG and
zlib come from Debian's libjpeg-turbo and zlib (Chromium's own copies are the same code lines).

  pdfium_ninja.py CHROMIUM_DIR BUILD_DIR PREFIX DEPS_PREFIX

The source lists come from PDFium's BUILD.gn files, read by gn_eval with the build arguments below."""
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gn_eval import Build  # noqa: E402

chromium, build_dir, prefix, deps_prefix = (os.path.abspath(a) for a in sys.argv[1:5])
PDFIUM = "//third_party/pdfium"

# Build arguments: Windows x64, GCC, a static (non-component) Chromium build as QtPdf's, with QtPdf's
# own settings (src/pdf/CMakeLists.txt in qt6-webengine; Debian adds system openjpeg2 and ICU).
args = {
    "is_win": True, "is_linux": False, "is_chromeos": False, "is_mac": False, "is_ios": False,
    "is_android": False, "is_fuchsia": False, "is_posix": False, "is_apple": False,
    "is_chromecast": False, "is_nacl": False,
    "is_clang": False, "is_component_build": False, "is_debug": False, "is_official_build": False,
    "is_asan": False, "is_msan": False, "is_ubsan": False, "is_tsan": False, "is_cfi": False,
    "use_clang_coverage": False, "clang_use_chrome_plugins": False,
    "current_cpu": "x64", "target_cpu": "x64", "host_cpu": "x64", "current_os": "win",
    "target_os": "win", "host_os": "linux",
    "build_with_chromium": True, "use_qt": True,
    "arm_use_neon": False, "mips_use_msa": False, "arm_version": 0,
    "pdf_enable_v8": False, "pdf_enable_xfa": False, "pdf_enable_xfa_bmp": False,
    "pdf_enable_xfa_gif": False, "pdf_enable_xfa_png": False, "pdf_enable_xfa_tiff": False,
    "pdf_use_skia": False, "pdf_use_skia_paths": False, "pdf_bundle_freetype": False,
    "pdf_is_standalone": False, "pdf_is_complete_lib": False, "pdf_enable_click_logging": False,
    "enable_callgrind": False, "msvc_use_sse2": True,
    "use_system_libopenjpeg2": True, "use_system_lcms2": False, "pdfium_use_system_zlib": False,
    "pdfium_use_system_libpng": False, "pdfium_use_qt_libpng": False, "qt_libpng_config": "",
    "use_system_libjpeg": False, "use_libjpeg_turbo": True, "use_qt_libjpeg": False,
    "use_system_freetype": False, "use_qt_freetype": False, "use_system_icu": True,
}
build = Build(chromium, args, import_roots=[PDFIUM + "/", "//build_overrides/"])

# Labels outside PDFium, provided by what this build links instead of Chromium's targets.
inc = os.path.join(prefix, "include")
dinc = os.path.join(deps_prefix, "include")
EXTERNAL = {
    "//third_party/zlib:zlib": {"defines": ["USE_SYSTEM_ZLIB"], "include_dirs": [inc],
                                "libs": [f"{prefix}/lib/libz.a"]},
    "//third_party:jpeg": {"defines": ["USE_SYSTEM_LIBJPEG"], "include_dirs": [inc],
                           "libs": [f"{prefix}/lib/libjpeg.a"]},
    "//third_party/icu:icuuc": {"defines": ["USE_SYSTEM_ICUUC", "U_STATIC_IMPLEMENTATION"],
                                "include_dirs": [dinc], "libs": [f"{deps_prefix}/lib/libicuuc.a"]},
    "//third_party/icu:icui18n": {"defines": ["U_STATIC_IMPLEMENTATION"], "include_dirs": [dinc]},
    # PDFium uses absl::optional only: the headers and the one source file behind them.
    "//third_party/abseil-cpp:absl": {
        "include_dirs": [f"{chromium}/third_party/abseil-cpp"],
        "sources": ["absl/types/bad_optional_access.cc", "absl/base/internal/raw_logging.cc"]},
    "//build/config/freetype:freetype": {"target": "freetype"},
    "//third_party/freetype:freetype": {"target": "freetype"},
}
EXTERNAL["//third_party/icu:icu"] = EXTERNAL["//third_party/icu:icuuc"]
# pkg_config() configs of PDFium's third_party/BUILD.gn
PKG = {"libopenjp2": {"defines": ["OPJ_STATIC"], "include_dirs": [f"{dinc}/openjpeg-2.5"],
                      "libs": [f"{deps_prefix}/lib/libopenjp2.a"]}}


def norm(label, cur_dir):
    return build.label(label, cur_dir)


def get_target(label):
    if label in EXTERNAL:
        return None
    d = label.split(":")[0]
    if not d.startswith(PDFIUM):
        raise SystemExit(f"PDFium depends on {label}, which this build does not provide")
    build.load(d)
    if label not in build.targets:
        raise SystemExit(f"no target {label} in {d}/BUILD.gn")
    return build.targets[label]


def config_flags(label, seen):
    """defines, include_dirs and libs of a config and the configs it lists."""
    out = {"defines": [], "include_dirs": [], "libs": []}
    if label in seen:
        return out
    seen.add(label)
    if label in EXTERNAL:
        for k in out:
            out[k] += EXTERNAL[label].get(k, [])
        return out
    d = label.split(":")[0]
    if not d.startswith(PDFIUM):
        return out  # Chromium's compiler configs: warnings and such, the flags below replace them
    build.load(d)
    c = build.configs.get(label)
    if c is None:
        raise SystemExit(f"no config {label}")
    for sub in c["configs"]:
        f = config_flags(norm(sub, d), seen)
        for k in out:
            out[k] += f[k]
    out["defines"] += c["defines"]
    out["include_dirs"] += [resolve_dir(x, d) for x in c["include_dirs"]]
    out["libs"] += c["libs"]
    for p in c.get("packages", []):
        out["defines"] += PKG[p]["defines"]
        out["include_dirs"] += PKG[p]["include_dirs"]
        out["libs"] += PKG[p]["libs"]
    return out


def resolve_dir(p, cur_dir):
    if os.path.isabs(p) and not p.startswith("//"):
        return p
    return build.fs(build.abspath(p, cur_dir))


# Walk the library's dependency graph.
targets, order = {}, []
externals = set()


def visit(label):
    if label in targets:
        return
    t = get_target(label)
    if t is None:
        externals.add(EXTERNAL[label].get("target", label))
        targets[label] = None
        return
    targets[label] = t
    for dep in t["deps"] + t["public_deps"]:
        visit(norm(dep, t["dir"]))
    order.append(label)


visit(f"{PDFIUM}:pdfium")


def public_configs(label, seen=None):
    """The configs a target passes on to what depends on it: its public_configs and
    all_dependent_configs, and those of its public_deps."""
    seen = seen if seen is not None else set()
    if label in seen:
        return []
    seen.add(label)
    t = targets.get(label)
    if t is None:
        return [label] if label in EXTERNAL else []
    out = [norm(c, t["dir"]) for c in t["public_configs"] + t["all_dependent_configs"]]
    for dep in t["public_deps"]:
        out += public_configs(norm(dep, t["dir"]), seen)
    return out


def flags_of(label):
    t = targets[label]
    cfgs = [norm(c, t["dir"]) for c in t["configs"] + t["public_configs"]]
    for dep in t["deps"] + t["public_deps"]:
        cfgs += public_configs(norm(dep, t["dir"]))
    out = {"defines": list(t["defines"]), "include_dirs": [resolve_dir(x, t["dir"]) for x in t["include_dirs"]],
           "libs": list(t["libs"])}
    seen = set()
    for c in cfgs:
        f = config_flags(c, seen)
        for k in out:
            out[k] += f[k]
    return out


# ---- compiler flags: those of Chromium's Linux GCC build that QtPdf is (optimisation, no
# exceptions/RTTI, SSE3), plus what Chromium's Windows build defines.
common = ["-O2", "-m64", "-msse3", "-fno-strict-aliasing", "-fno-delete-null-pointer-checks",
          "-ffp-contract=off", "-ffunction-sections", "-fdata-sections", "-w"]
common_defines = ["NDEBUG", "NVALGRIND", "DYNAMIC_ANNOTATIONS_ENABLED=0", "WIN32", "_WINDOWS",
                  "NOMINMAX", "WIN32_LEAN_AND_MEAN", "UNICODE", "_UNICODE", "_WIN32_WINNT=0x0A00",
                  "WINVER=0x0A00", "_CRT_RAND_S", "_CRT_SECURE_NO_DEPRECATE", "COMPONENT_BUILD",
                  "FPDF_IMPLEMENTATION"]
cflags_c = ["-std=gnu11"]
cflags_cc = ["-std=gnu++17", "-fno-exceptions", "-fno-rtti"]
# "build/build_config.h" and "third_party/..." are found from Chromium's root and PDFium's;
# <VersionHelpers.h> is mingw's <versionhelpers.h>.
shims = os.path.join(build_dir, "shims")
os.makedirs(shims, exist_ok=True)
with open(os.path.join(shims, "VersionHelpers.h"), "w") as f:
    f.write("#include <versionhelpers.h>\n")
common_includes = [build.fs(PDFIUM), chromium, shims]

# Chromium's FreeType (third_party/freetype/BUILD.gn, the Linux list but Windows' ftsystem.c) with
# its custom configuration, HarfBuzz and libpng from the prefix.
ft = os.path.join(chromium, "third_party/freetype")
ft_public = {"defines": ['FT_CONFIG_MODULES_H=\\"freetype-custom/freetype/config/ftmodule.h\\"',
                         'FT_CONFIG_OPTIONS_H=\\"freetype-custom/freetype/config/ftoption.h\\"',
                         "PDFIUM_REQUIRED_MODULES", "CHROMIUM_RESTRICT_VISIBILITY"],
             "include_dirs": [f"{ft}/include", f"{ft}/include/freetype-custom", f"{ft}/src/include"]}
ft_sources = ["autofit/autofit.c", "base/ftbase.c", "base/ftbbox.c", "base/ftbitmap.c",
              "base/ftdebug.c", "base/ftfstype.c", "base/ftgasp.c", "base/ftglyph.c", "base/ftinit.c",
              "base/ftmm.c", "base/ftstroke.c", "base/fttype1.c", "cff/cff.c", "gzip/ftgzip.c",
              "psaux/psaux.c", "pshinter/pshinter.c", "psnames/psnames.c", "raster/raster.c",
              "sfnt/sfnt.c", "smooth/smooth.c", "truetype/truetype.c", "base/ftsystem.c",
              "base/ftcid.c", "cid/type1cid.c", "type1/type1.c", "base/ftbdf.c", "base/ftsynth.c"]

os.makedirs(build_dir, exist_ok=True)
q = shlex.quote
lines = [
    "ninja_required_version = 1.7",
    "cc = ccache x86_64-w64-mingw32-gcc-posix",
    "cxx = ccache x86_64-w64-mingw32-g++-posix",
    "rule cc\n  command = $cc -MMD -MF $out.d $flags -c $in -o $out\n  depfile = $out.d\n  deps = gcc\n  description = CC $out",
    "rule cxx\n  command = $cxx -MMD -MF $out.d $flags -c $in -o $out\n  depfile = $out.d\n  deps = gcc\n  description = CXX $out",
    "rule ar\n  command = rm -f $out && x86_64-w64-mingw32-ar rcs $out @$out.rsp\n  rspfile = $out.rsp\n  rspfile_content = $in\n  description = AR $out",
    "rule link\n  command = $cxx -shared -o $out @$out.rsp -Wl,--out-implib,$implib $ldflags\n  rspfile = $out.rsp\n  rspfile_content = $in\n  description = LINK $out",
]
objects = []


def compile_set(name, sources, defines, include_dirs, extra=()):
    flags = common + list(extra) + ["-D" + d for d in common_defines + defines] + \
        ["-I" + i for i in include_dirs + common_includes]
    fl = " ".join(q(f) if '"' not in f else f.replace(" ", "\\ ") for f in flags)
    fl = fl.replace("$", "$$")
    for src in sources:
        ext = os.path.splitext(src)[1]
        if ext not in (".c", ".cc", ".cpp"):
            continue
        rel = os.path.relpath(src, chromium)
        obj = f"obj/{name}/{rel}.o"
        rule = "cc" if ext == ".c" else "cxx"
        lang = cflags_c if ext == ".c" else cflags_cc
        lines.append(f"build {obj}: {rule} {src}\n  flags = {' '.join(lang)} {fl}")
        objects.append(obj)


# Chromium's HarfBuzz, which its FreeType's autofitter uses (third_party/harfbuzz-ng/BUILD.gn).
hb = os.path.join(chromium, "third_party/harfbuzz-ng/src/src")
hb_defines = ["HAVE_OT", "HAVE_FREETYPE", "HAVE_ICU", "HAVE_ICU_BUILTIN", "HB_NO_MMAP",
              "HB_NO_RESOURCE_FORK", "HB_NO_SUBSET_LAYOUT", "HB_NO_SUBSET_CFF",
              "HB_NO_FALLBACK_SHAPE", "HB_NO_UCD", "HB_NO_WIN1256", "U_DISABLE_VERSION_SUFFIX=0",
              "HB_NO_BORING_EXPANSION", "HB_NO_BUFFER_VERIFY", "HB_NO_DRAW",
              "HB_NO_PRAGMA_GCC_DIAGNOSTIC_ERROR", "HB_NO_PRAGMA_GCC_DIAGNOSTIC_WARNING",
              "U_STATIC_IMPLEMENTATION"]
compile_set("harfbuzz", [f"{hb}/harfbuzz.cc", f"{hb}/hb-icu.cc"], hb_defines + ft_public["defines"],
            [hb, dinc] + ft_public["include_dirs"])
compile_set("freetype", [f"{ft}/src/src/{s}" for s in ft_sources],
            ft_public["defines"] + ["FT2_BUILD_LIBRARY"],
            ft_public["include_dirs"] + [hb, inc])
EXTERNAL["//build/config/freetype:freetype"].update(ft_public)
EXTERNAL["//third_party/freetype:freetype"].update(ft_public)

absl = EXTERNAL["//third_party/abseil-cpp:absl"]
compile_set("absl", [f"{chromium}/third_party/abseil-cpp/{x}" for x in absl["sources"]], [],
            absl["include_dirs"])

libs = []
for label in order:
    t = targets[label]
    f = flags_of(label)
    libs += f["libs"]
    srcs = [resolve_dir(s, t["dir"]) for s in t["sources"]]
    compile_set(label.replace("//", "").replace(":", "_").replace("/", "_"), srcs,
                f["defines"], f["include_dirs"])

syslibs = []
for lib in dict.fromkeys(libs):
    if lib.endswith(".lib"):
        syslibs.append("-l" + lib[:-4])
    elif lib.startswith("/"):
        syslibs.append(lib)
    else:
        syslibs.append("-l" + lib)
# Libraries last, in an order that resolves (icu and openjpeg use nothing of the others).
static_rt = "-static -static-libgcc -static-libstdc++"
png = f"{prefix}/lib/libpng16.a"
ldflags = " ".join(syslibs + [png, f"{prefix}/lib/libz.a", "-ladvapi32", "-lgdi32",
                              "-luser32", "-Wl,--gc-sections", "-s", static_rt])
lines.append(f"build pdfium.dll | libpdfium.dll.a: link {' '.join(objects)}\n  implib = libpdfium.dll.a\n  ldflags = {ldflags}")
lines.append("default pdfium.dll")
with open(os.path.join(build_dir, "build.ninja"), "w") as out:
    out.write("\n".join(lines) + "\n")
print(f"{len(objects)} objects from {len(order)} PDFium targets; external: {sorted(externals)}")
