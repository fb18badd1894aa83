#!/bin/sh
# Instructions per stereo frame of every voice, counted by callgrind inside
# processEngine only (preparation and input generation are left out).
#
#   devkit/scripts/instructions-per-frame.sh PATH/TO/instructions_per_frame [FRAMES [RATE [BLOCK [LOOP]]]]
#
# LOOP forces a build of the loop (baseline or fma); by default prepare picks.
# Prints one line per voice, and voice 0 once more with Rasp off.
set -eu

driver=${1:?usage: $0 PATH/TO/instructions_per_frame [FRAMES [RATE [BLOCK]]]}
frames=${2:-88200}
rate=${3:-44100}
block=${4:-256}
loop=${5:-}
[ -x "$driver" ] || { echo "$driver not built: build the x86_64 preset (its benchmarks are on)" >&2; exit 1; }
command -v valgrind >/dev/null 2>&1 || { echo "valgrind not found" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

count() {  # voice rasp -> instructions inside processEngine
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
        --toggle-collect='gravemaw::VoiceEngine::processEngine*' \
        "$driver" "$1" "$frames" "$rate" "$block" "$2" $loop >/dev/null 2>"$out/log"
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/cg"
}

printf '%s frames at %s Hz, blocks of %s, %s loop\n' "$frames" "$rate" "$block" "${loop:-default}"
. "$(dirname "$0")/per-frame-table.sh"
print_per_frame_table
