#!/usr/bin/env bash
# Makes demo/voice.flac, the dry voice of the demo gallery: a short spoken
# line from espeak-ng, resampled to 44.1 kHz, levelled and trimmed by sox.
# The file is kept in the repository; run this only to make it anew.
set -euo pipefail
cd "$(dirname "$0")"
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-voice.sh needs $tool (apt-get install $tool)" >&2; exit 1; }
done
line="You have woken the ones who sleep below. There is no way back."
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
espeak-ng -v en-us+m3 -s 150 -p 38 -w "$tmp" "$line"
# 44.1 kHz mono 16-bit, silence trimmed at both ends, peak at -3 dBFS,
# a quarter second of air before and after.
sox "$tmp" -r 44100 -c 1 -b 16 voice.flac silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse \
  norm -3 pad 0.25 0.25
soxi voice.flac | grep -E 'Duration|Sample Rate|File Size'
