#!/usr/bin/env bash
# Writes the folder of a small Korax3300 firmware package, for vsstool pack: images.ini (system
# type Korax3300, version 2.11.200) and the image KORAX3300.Final, a HEX file of KIB KiB of data
# records from 0x1000. The demo and the package test build their packages from it.
#   scripts/firmware-folder.sh FOLDER [KIB]     (KIB: 64 unless given)
set -euo pipefail
folder=$1
kib=${2:-64}
mkdir -p "$folder/KORAX3300"
cat >"$folder/images.ini" <<'EOF2'
[Info]
SystemType=Korax3300
Version=2.11.200
WriteSpeed=20000

[KORAX3300.Final]
Version=2.11.200
File=KORAX3300/final.hex
EOF2
python3 - "$folder/KORAX3300/final.hex" "$kib" <<'EOF2'
import sys
lines = [":020000040000FA"]
for i in range(int(sys.argv[2]) * 64):
    address = 0x1000 + 16 * i
    if address & 0xFFFF == 0 and address:
        record = bytes([2, 0, 0, 4, 0, address >> 16])
        lines.append(":" + record.hex().upper() + "%02X" % (-sum(record) & 0xFF))
    record = bytes([16, (address >> 8) & 0xFF, address & 0xFF, 0]) + bytes((i + j) & 0xFF for j in range(16))
    lines.append(":" + record.hex().upper() + "%02X" % (-sum(record) & 0xFF))
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\r\n".join(lines) + "\r\n")
EOF2
