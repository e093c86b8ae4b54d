#!/usr/bin/env bash
# Writes to stdout the PPD of the tests' PDF driver queue: the Generic PDF printer of cups-filters
# with custom page sizes, up to 1000 x 6000 points (a 2000 mm ticket is 5669 points tall), and
# without its PJL job wrapper, so the queue's file holds nothing but the PDF.
set -euo pipefail
src=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
[[ -f $src ]] || { echo "$0: $src missing (Debian package cups-filters)" >&2; exit 1; }
sed -e '/^\*JCL\(Begin\|ToPDFInterpreter\|End\):/d' -e '/^\*cupsFilter:/a\
*VariablePaperSize: True\
*MaxMediaWidth: "1000"\
*MaxMediaHeight: "6000"\
*HWMargins: 0 0 0 0\
*CustomPageSize True: ""\
*ParamCustomPageSize Width: 1 points 36 1000\
*ParamCustomPageSize Height: 2 points 36 6000\
*ParamCustomPageSize WidthOffset: 3 points 0 0\
*ParamCustomPageSize HeightOffset: 4 points 0 0\
*ParamCustomPageSize Orientation: 5 int 0 0' "$src"
