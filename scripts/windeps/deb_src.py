#!/usr/bin/env python3
"""Prints deb822 stanzas of Types: deb-src that mirror the Types: deb stanzas of a .sources file
(same URIs, suites, components and keys), for `apt-get source` of the packages installed from them."""
import sys

def stanzas(text):
    block = []
    for line in text.splitlines():
        if not line.strip():
            if block:
                yield block
            block = []
        elif not line.lstrip().startswith("#"):
            block.append(line)
    if block:
        yield block

out = []
for block in stanzas(open(sys.argv[1]).read()):
    fields = {}
    key = None
    for line in block:
        if line[:1].isspace() and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
        continue
    stanza = ["Types: deb-src"]
    for k in ("URIs", "Suites", "Components", "Signed-By"):
        if k in fields:
            stanza.append(f"{k}: {fields[k]}")
    out.append("\n".join(stanza))
print("\n\n".join(out))
