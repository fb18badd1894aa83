#!/usr/bin/env bash
# Measures the level-matching table of --match-voices: every voice's
# integrated loudness (EBU R128, the renderer's own meter) on the project's
# speech, and the gain that brings it to The Abyss's (voice 0). Then the same
# with --match-voices, on that speech and on a second set of voices the table
# was not made from.
#
#   bench/voice-match.sh [GRAVEMAW_RENDER]
#
# Speech set A (the table's): demo/voice.flac, espeak-ng's default English
# voice (male) and its female variant f3, each at espeak-ng's defaults,
# joined into one file. Set B (a check only): espeak-ng's American English,
# its male variant m3 and female variant f5, and German, on other sentences.
# Prints the table as tools/settings/voice_match.cpp holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
render=${1:-build/x86_64/tools/render/gravemaw-render}
for tool in espeak-ng sox jq; do
  command -v "$tool" >/dev/null || { echo "voice-match: $tool is needed (devkit/scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say() {  # VOICE FILE TEXT: speech at espeak-ng's defaults, as 48 kHz mono
  espeak-ng -v "$1" -w "$work/raw.wav" "$3"
  sox "$work/raw.wav" -r 48000 -c 1 -b 24 "$2"
}
textA="The night is long and the gate is closed. Who calls from the dark below? Answer me, or be silent forever."
textB="Seven ships sailed at dawn across the grey water. Nobody returned, and the harbour bells rang for a week."
textDe="Die Glocken läuten um Mitternacht, und niemand weiß, wer unten im Keller wartet."
sox demo/voice.flac -r 48000 -c 1 -b 24 "$work/a0.wav"
say en "$work/a1.wav" "$textA"
say en+f3 "$work/a2.wav" "$textA"
sox "$work/a0.wav" "$work/a1.wav" "$work/a2.wav" "$work/setA.wav"
say en-us "$work/b0.wav" "$textB"
say en-us+m3 "$work/b1.wav" "$textB"
say en-us+f5 "$work/b2.wav" "$textB"
say de "$work/b3.wav" "$textDe"

# LUFS of each voice, in the Voice list's order, of FILE rendered with ARGS.
loudness() {
  local file=$1 name
  shift
  name=$(basename "$file" .wav)
  rm -rf "$work/out-$name"
  "$render" "$file" --all-voices "$work/out-$name" --tail 0 --json -q "$@" | jq -r '.outputs[].integrated_lufs'
}
spread() {  # "before" and "after" columns: LU from The Abyss, and the widest
  awk 'NR==1{ref=$1} {d=$1-ref; if (d<0) d=-d; if (d>w) w=d; printf "%s%+.2f", (NR>1?" ":""), $1-ref} END{printf "  (widest %.2f LU)\n", w}'
}

mapfile -t before < <(loudness "$work/setA.wav")
echo "Set A (the table's material), LU from The Abyss ($(printf %.2f "${before[0]}") LUFS):"
printf '%s\n' "${before[@]}" | spread | sed 's/^/  before: /'
loudness "$work/setA.wav" --match-voices | spread | sed 's/^/  after:  /'
for clip in a0 a1 a2; do
  printf '  %s before: ' "$clip"; loudness "$work/$clip.wav" | spread
  printf '  %s after:  ' "$clip"; loudness "$work/$clip.wav" --match-voices | spread
done
echo "Set B (not measured for the table):"
for clip in b0 b1 b2 b3; do
  printf '  %s before: ' "$clip"; loudness "$work/$clip.wav" | spread
  printf '  %s after:  ' "$clip"; loudness "$work/$clip.wav" --match-voices | spread
done
echo
echo "The table (dB per voice, tools/settings/voice_match.cpp):"
printf '%s\n' "${before[@]}" | awk 'NR==1{ref=$1} {printf "%s%.2f", (NR>1?", ":"    "), ref-$1} END{print ""}'
