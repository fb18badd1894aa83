#!/usr/bin/env bash
# Checks the objects of the per-sample loop, one per instruction set: each may
# define exactly one symbol visible to the linker, its own
# gravemaw::<variant>::runVoiceLoop. Any other global or weak definition (an
# inline function that was not inlined, say) could be shared between the
# builds, and the linker would keep one copy for all of them, perhaps one that
# uses instructions the processor lacks.
# Usage: check-loop-objects.sh NM OBJECT...
set -euo pipefail
nm=$1
shift
fail=0
for obj in "$@"; do
  # Defined symbols, demangled, with external (upper-case) or unique-global binding.
  extra=$("$nm" -C --defined-only "$obj" | awk '$2 ~ /^[A-TV-Zu]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
          grep -Ev '^gravemaw::loop_[a-z0-9]+::runVoiceLoop\(' || true)
  count=$("$nm" -C --defined-only "$obj" | grep -Ec ' T gravemaw::loop_[a-z0-9]+::runVoiceLoop\(' || true)
  echo "$(basename "$obj"): $count entry point(s)${extra:+, also: $extra}"
  if [ "$count" != 1 ] || [ -n "$extra" ]; then fail=1; fi
done
exit $fail
