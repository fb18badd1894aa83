#!/usr/bin/env bash
# Qtractor's own plug-in scanner over the built CLAP binary, as Qtractor runs
# it when it looks through its CLAP folders: a "TYPE:FILE" line on its input,
# one "|"-separated line per plug-in found on its output (type, name, audio
# ins:outs, MIDI ins:outs, controls in:out, flags, file, index, a hash). Both
# plug-ins must be listed, by name, stereo, without MIDI, with their
# parameter counts, in the factory's order.
# Usage: qtractor_scan.sh SCANNER CLAP_FILE
set -euo pipefail
scanner=$1 clap=$2
# The scanner is a Qt program; it draws nothing, so no display is needed.
out=$(printf 'CLAP:%s\n' "$clap" | QT_QPA_PLATFORM=offscreen timeout 120 "$scanner" 2>/dev/null)
echo "$out"
expected="CLAP|Gravemaw|2:2|0:0|9:0|$clap|0
CLAP|Gravemaw Gate|2:2|0:0|5:0|$clap|1"
# Without the flags and the hash, which are Qtractor's own.
got=$(awk -F'|' 'NF >= 9 {print $1 "|" $2 "|" $3 "|" $4 "|" $5 "|" $7 "|" $8}' <<<"$out")
if [ "$got" != "$expected" ]; then
  echo "FAIL: the scanner listed"
  echo "$got"
  echo "expected"
  echo "$expected"
  exit 1
fi
echo "the scanner lists both plug-ins"
