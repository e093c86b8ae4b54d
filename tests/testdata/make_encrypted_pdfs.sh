#!/usr/bin/env bash
# Writes the encrypted PDF fixtures with qpdf (Debian package qpdf): one page of 288 x 200 pt
# with a black bar across its top half, saved with a user password (it can't be opened without
# it) and with only an owner password (it opens and renders as usual).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No cross-reference table: qpdf rebuilds it while rewriting the file.
cat > "$tmp/plain.pdf" <<'PDF'
%PDF-1.4
1 0 obj
<< /Type /Catalog /Pages 2 0 R >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R] /Count 1 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 200] /Contents 4 0 R >>
endobj
4 0 obj
<< /Length 22 >>
stream
0 g 0 100 288 100 re f
endstream
endobj
trailer
<< /Size 5 /Root 1 0 R >>
%%EOF
PDF
qpdf --warning-exit-0 --encrypt secreto dueno 256 -- "$tmp/plain.pdf" encrypted_user.pdf
qpdf --warning-exit-0 --encrypt "" dueno 256 -- "$tmp/plain.pdf" encrypted_owner.pdf
qpdf --check encrypted_owner.pdf >/dev/null
