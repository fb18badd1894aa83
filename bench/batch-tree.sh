#!/usr/bin/env bash
# A batch of folders: a tree of 1000 short files (ten folders of ten of
# ten) rendered with -r at the default --jobs (the CPUs this process may
# use), timed; then the same command with --skip-existing, which must write
# nothing.
#
#   bench/batch-tree.sh [GRAVEMAW_RENDER] [FILES_PER_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
render=${1:-build/x86_64/tools/render/gravemaw-render}
per=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox demo/voice.flac -r 48000 "$work/clip.wav" trim 0 1
for a in $(seq 1 10); do
  for b in $(seq 1 10); do
    mkdir -p "$work/in/$a/$b"
    for c in $(seq 1 "$per"); do cp "$work/clip.wav" "$work/in/$a/$b/take-$c.wav"; done
  done
done
files=$(find "$work/in" -type f | wc -l)
start=$(date +%s.%N)
"$render" -r "$work/in" --out-dir "$work/out" --format flac --tail 0 -q
first=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{print e-s}')
written=$(find "$work/out" -type f | wc -l)
touch "$work/marker"
sleep 0.01
start=$(date +%s.%N)
"$render" -r "$work/in" --out-dir "$work/out" --format flac --tail 0 --skip-existing -q
second=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{print e-s}')
again=$(find "$work/out" -newer "$work/marker" | wc -l)
printf '%d files, %d written in %.2f s; again with --skip-existing: %d written in %.2f s\n' \
       "$files" "$written" "$first" "$again" "$second"
[ "$again" -eq 0 ]
