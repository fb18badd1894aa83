#!/usr/bin/env bash
# cross_check.sh NATIVE_RENDER TARGET_RENDER INPUT EMULATOR...
# Renders INPUT with the renderer built for another target, under its
# emulator, and with the native one, both as float WAV, and compares the
# files byte for byte: same engine, same samples on every target. Then the
# same for INPUT at 8 kHz, which goes through the resampler both ways.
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
sox "$input" -r 8000 "$work/phone.wav"
for in in "$input" "$work/phone.wav"; do
  "$native" "$in" -o "$work/native.wav" "${args[@]}"
  "$@" "$target" "$in" -o "$work/target.wav" "${args[@]}"
  if ! cmp "$work/native.wav" "$work/target.wav"; then
    echo "$(basename "$target") under $1 renders other samples than the native build from $(basename "$in")" >&2
    exit 1
  fi
  echo "same samples from $(basename "$in"): $(stat -c %s "$work/target.wav") bytes"
done
