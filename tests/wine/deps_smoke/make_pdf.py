#!/usr/bin/env python3
"""Writes a one-page PDF for the smoke check: text in three of the standard 14 fonts (which PDFium
draws from its own font data on every system), filled and stroked paths, and a JPEG drawn as an
image (DCTDecode), with a Flate-compressed content stream.

  make_pdf.py IMAGE.jpg OUT.pdf"""
import struct
import sys
import zlib


def jpeg_size(data):
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise ValueError("no SOF marker")


jpeg = open(sys.argv[1], "rb").read()
w, h = jpeg_size(jpeg)
content = b"""
0.85 g 20 200 160 50 re f
0 G 2 w 20 190 m 180 190 l S
0.2 0.3 0.8 rg 120 20 m 180 20 l 150 70 l h f
BT /F1 18 Tf 24 218 Td (Mirtaven 1234) Tj ET
BT /F2 12 Tf 24 170 Td (Total: $ 15.990) Tj ET
BT /F3 9 Tf 24 156 Td (Courier 0123456789 ABCDEF) Tj ET
q 97 0 0 61 20 80 cm /Im1 Do Q
"""
stream = zlib.compress(content)
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 283] /Contents 4 0 R /Resources << "
    b"/Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R >> /XObject << /Im1 8 0 R >> >> >>",
    b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
    b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
    b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % (w, h, len(jpeg)) + jpeg
    + b"\nendstream",
]
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for n, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[2], "wb").write(out)
