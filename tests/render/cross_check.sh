#!/usr/bin/env bash
# cross_check.sh NATIVE_RENDER TARGET_RENDER INPUT EMULATOR...
# Renders INPUT with the renderer built for another target, under its
# emulator, and with the native one, both as float WAV, and compares the
# files byte for byte: same engine, same samples on every target.
#
# Then the same for INPUT at 8 kHz, which goes through libsoxr both ways.
# Debian builds libsoxr for each architecture with its own vector code, and
# its float sums round differently in the last bit now and then (1 ulp, for
# some inputs and not others), so that file is held to the same length and
# a largest difference below -140 dBFS rather than to equal bytes: far below
# anything audible, and far above that any difference of the engine's own.
#
# Last, INPUT and a copy at 48 kHz (a rate the plug-in runs at) at once, on
# two threads (--jobs 2), byte for byte again.
set -euo pipefail
native=$1 target=$2 input=$3
shift 3
if [ ! -x "$native" ]; then
  echo "native renderer not built ($native); build the x86_64 preset first" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=(--voice "The Abyss" --set horde=70 --set crypt=60 --set throat=35 --tail 0.5 --format wav:float -q)

render_both() {
  "$native" "$1" -o "$work/native.wav" "${args[@]}"
  "${emulator[@]}" "$target" "$1" -o "$work/target.wav" "${args[@]}"
}
emulator=("$@")

render_both "$input"
if ! cmp "$work/native.wav" "$work/target.wav"; then
  echo "$(basename "$target") under $1 renders other samples than the native build from $(basename "$input")" >&2
  exit 1
fi
echo "same samples from $(basename "$input"): $(stat -c %s "$work/target.wav") bytes"

# -R: the same dither every run, so a failure can be rerun.
sox -R "$input" -r 8000 "$work/phone.wav"
render_both "$work/phone.wav"
PYTHONPATH="$(dirname "$0")/../support" python3 - "$work/native.wav" "$work/target.wav" <<'PY'
import math, sys
from wav_files import read_wav

native, target = (read_wav(p)[3] for p in sys.argv[1:3])
if len(native) != len(target):
    sys.exit("resampled renders differ in length: %d and %d samples" % (len(native), len(target)))
worst = max(abs(a - b) for a, b in zip(native, target))
differing = sum(a != b for a, b in zip(native, target))
level = 20 * math.log10(worst) if worst > 0 else -math.inf
print("resampled renders: %d of %d samples differ, largest difference %.1f dBFS" % (differing, len(native), level))
if not level < -140:
    sys.exit("the target's resampled render differs from the native one by more than -140 dBFS")
PY

sox -R "$input" -r 48000 "$work/studio.wav"
"$native" "$input" "$work/studio.wav" --out-dir "$work/native" --jobs 2 "${args[@]}"
"${emulator[@]}" "$target" "$input" "$work/studio.wav" --out-dir "$work/target" --jobs 2 "${args[@]}"
for out in "$(basename "${input%.*}").wav" studio.wav; do
  if ! cmp "$work/native/$out" "$work/target/$out"; then
    echo "$(basename "$target") under $1 renders other samples with two jobs than the native build ($out)" >&2
    exit 1
  fi
done
echo "same samples from two inputs on two threads"

# Loudness, the voices' match and whole folders under the emulator: the
# same figures as the native build's (libebur128 of each target), and a
# tree mirrored.
mkdir -p "$work/tree/sub"
cp "$work/studio.wav" "$work/tree/sub/take.wav"
loud=(--voice world-eater --match-voices --loudness -20 --tail 0.5 --json -q)
"$native" -r "$work/tree" --out-dir "$work/native-tree" "${loud[@]}" > "$work/native.json"
"${emulator[@]}" "$target" -r "$work/tree" --out-dir "$work/target-tree" "${loud[@]}" > "$work/target.json"
test -s "$work/target-tree/sub/take.wav"
for key in integrated_lufs true_peak_dbtp loudness_range_lu gain_db match_gain_db; do
  a=$(jq ".outputs[0].$key" "$work/native.json") b=$(jq ".outputs[0].$key" "$work/target.json")
  if ! awk -v a="$a" -v b="$b" 'BEGIN{d=a-b; exit !(a!="null" && (d<0?-d:d) <= 0.02)}'; then
    echo "$(basename "$target") under $1 measures $key $b where the native build measures $a" >&2
    exit 1
  fi
done
echo "loudness under the emulator: $(jq -r '.outputs[0].integrated_lufs' "$work/target.json") LUFS, as natively"
