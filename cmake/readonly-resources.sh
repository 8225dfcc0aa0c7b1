#!/bin/sh
# Marks a linked module's .rsrc section read-only. The GNU PE linker always gives .rsrc the
# writable flag, but nothing may write resources: a host maps them read-only, and so does this
# module's section table after this step. Usage: readonly-resources.sh MODULE
set -eu
f=$1
u32() { od -An -tu4 -j"$1" -N4 "$f" | tr -d ' '; }
u16() { od -An -tu2 -j"$1" -N2 "$f" | tr -d ' '; }
pe=$(u32 60)
count=$(u16 $((pe + 6)))
table=$((pe + 24 + $(u16 $((pe + 20)))))
i=0
while [ "$i" -lt "$count" ]; do
    header=$((table + 40 * i))
    name=$(dd if="$f" bs=1 skip="$header" count=8 2>/dev/null | tr -d '\000')
    if [ "$name" = ".rsrc" ]; then
        flags=$(( $(u32 $((header + 36))) & 0x7FFFFFFF ))
        # The four bytes, little-endian, as octal escapes for printf.
        bytes=$(printf '\\%03o\\%03o\\%03o\\%03o' $((flags & 255)) $((flags >> 8 & 255)) \
                $((flags >> 16 & 255)) $((flags >> 24 & 255)))
        printf "$bytes" | dd of="$f" bs=1 seek=$((header + 36)) conv=notrunc 2>/dev/null
        exit 0
    fi
    i=$((i + 1))
done
