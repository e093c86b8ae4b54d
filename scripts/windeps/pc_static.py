#!/usr/bin/env python3
"""Rewrites .pc files of static libraries so that Libs and Requires include their .private parts:
a static link needs them, and CMake's pkg_check_modules reads Libs only."""
import sys

for path in sys.argv[1:]:
    lines = open(path).read().splitlines()

    def field(name):
        for line in lines:
            if line.startswith(name + ":"):
                return line[len(name) + 1:].strip()
        return None

    libs_private, requires_private = field("Libs.private"), field("Requires.private")
    out = []
    for line in lines:
        if line.startswith("Libs:") and libs_private:
            line = f"{line} {libs_private}"
        elif line.startswith("Requires:") and requires_private:
            line = f"{line}, {requires_private}" if line[9:].strip() else f"Requires: {requires_private}"
        elif line.startswith(("Libs.private:", "Requires.private:")):
            continue
        out.append(line)
    if requires_private and field("Requires") is None:
        out.append(f"Requires: {requires_private}")
    open(path, "w").write("\n".join(out) + "\n")
