#!/usr/bin/env bash
# The cost of --loudness: five minutes of the project's speech rendered with and
# without it (best of five each), and the ratio of the two times. The two
# passes (measure, then write) make it about twice a plain render.
#
#   bench/loudness-ratio.sh [GRAVEMAW_RENDER]
set -euo pipefail
cd "$(dirname "$0")/.."
render=${1:-build/x86_64/tools/render/gravemaw-render}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copies=()
for _ in $(seq 1 40); do copies+=(demo/voice.flac); done
sox "${copies[@]}" "$work/speech.wav"
best() {  # seconds of the fastest of five renders with the given options
  local t b=""
  for _ in 1 2 3 4 5; do
    t=$( { /usr/bin/time -f %e "$render" "$work/speech.wav" -o "$work/out.wav" -q "$@" ; } 2>&1 )
    b=$(awk -v a="$t" -v b="$b" 'BEGIN{print (b=="" || a<b) ? a : b}')
  done
  echo "$b"
}
plain=$(best)
loud=$(best --loudness -16)
awk -v p="$plain" -v l="$loud" 'BEGIN{printf "plain %.2f s, --loudness -16 %.2f s: ratio %.2f\n", p, l, (p>0 ? l/p : 0)}'
