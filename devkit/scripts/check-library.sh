#!/usr/bin/env bash
# Checks a built plug-in binary: exactly its entry points as exports
# (VSTPluginMain unless named; several separated by commas), only libc and libm as NEEDED entries, no text
# relocations, a GLIBC floor of at most 2.27 and, for aarch64, LOAD segments
# aligned to 64 KiB. Prints the figures.
# Usage: check-library.sh LIBRARY ARCH [ENTRY]
set -euo pipefail
lib=$1 arch=$2 entry=${3:-VSTPluginMain}
fail=0
bad() { echo "FAIL: $*"; fail=1; }

exports=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
echo "exports: $(echo $exports)"
expected=$(tr ',' '\n' <<<"$entry" | sort -u)
[ "$exports" = "$expected" ] || bad "exports other than $entry"

needed=$(readelf -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "needed: $needed"
for n in $needed; do
  case "$n" in libc.so.6|libm.so.6) ;; *) bad "unexpected NEEDED $n" ;; esac
done

if grep -Eq '\(TEXTREL\)|TEXTREL' <<<"$(readelf -d -W "$lib")"; then bad "text relocations"; fi

floor=$(readelf -V -W "$lib" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -t. -k1,1n -k2,2n -k3,3n | tail -1)
echo "glibc floor: $floor"
if [ -n "$floor" ] && [ "$(printf '%s\n2.27\n' "$floor" | sort -t. -k1,1n -k2,2n -k3,3n | tail -1)" != "2.27" ]; then
  bad "needs GLIBC_$floor (above 2.27)"
fi
echo "users of GLIBC_$floor: $(readelf --dyn-syms -W "$lib" | grep "GLIBC_$floor" | awk '{print $8}' | sed 's/@.*//' | tr '\n' ' ')"

if [ "$arch" = arm64 ]; then
  aligns=$(readelf -l -W "$lib" | awk '$1 == "LOAD" {print $NF}' | sort -u | tr '\n' ' ')
  echo "LOAD alignment: $aligns"
  for a in $aligns; do [ "$a" = "0x10000" ] || bad "LOAD segment aligned to $a"; done
fi
echo "size: $(stat -c %s "$lib") bytes"
exit $fail
