#!/bin/sh
# The ARM side-by-side figure: instructions per stereo frame of the chain of
# Debian's LADSPA effects closest to Gravemaw (bench/ladspa_chain.h) and of
# every voice, both counted under qemu-user by devkit/qemu-insn's counter on
# the same input, at 44.1 kHz in blocks of 256 by default; the chain net of
# the host loop's own cost. Prints the table and the ratio for the dearest
# voice other than voice 0.
#
#   bench/chain-ratio.sh arm64|armhf BUILD_DIR [LOOP [FRAMES [RATE [BLOCK]]]]
#
# BUILD_DIR is the target's build configured with -DGRAVEMAW_BENCH=ON (for
# example build/aarch64). The target's swh-plugins and tap-plugins packages
# are fetched with apt-get download (the architecture must be one dpkg knows:
# dpkg --add-architecture) and unpacked into BUILD_DIR/bench/ladspa, not
# installed. arm64 runs on a Cortex-A53, armhf on a Cortex-A15 (VFPv4 and
# NEON) unless GRAVEMAW_CPU names another.
set -eu

usage="usage: $0 arm64|armhf BUILD_DIR [LOOP [FRAMES [RATE [BLOCK]]]]"
package_arch=${1:?$usage}
build=${2:?$usage}
loop=${3:-auto}
frames=${4:-22050}
rate=${5:-44100}
block=${6:-256}
case "$1" in
  arm64) arch=aarch64 sysroot=/usr/aarch64-linux-gnu cpu=${GRAVEMAW_CPU:-cortex-a53} ;;
  armhf) arch=arm sysroot=/usr/arm-linux-gnueabihf cpu=${GRAVEMAW_CPU:-cortex-a15} ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
bench=$build/bench
for program in instructions_per_frame ladspa_chain_count; do
  if [ ! -x "$bench/$program" ]; then
    echo "$bench/$program not built: configure $build with -DGRAVEMAW_BENCH=ON and build it" >&2
    exit 1
  fi
done

ladspa=$bench/ladspa/$package_arch
if [ ! -e "$ladspa/usr/lib/ladspa/tap_echo.so" ]; then
  mkdir -p "$ladspa/debs"
  (cd "$ladspa/debs" && apt-get download "swh-plugins:$package_arch" "tap-plugins:$package_arch")
  for deb in "$ladspa"/debs/*.deb; do dpkg-deb -x "$deb" "$ladspa"; done
fi

here=$(cd "$(dirname "$0")/../devkit/qemu-insn" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM
. "$here/counter.sh"

chain=$(marked "$bench/ladspa_chain_count" "$ladspa/usr/lib/ladspa" chain "$frames" "$rate" "$block")
host=$(marked "$bench/ladspa_chain_count" "$ladspa/usr/lib/ladspa" host "$frames" "$rate" "$block")
# The voices, counted by the same counter on the same input.
"$here/instructions-per-frame.sh" "$arch" "$cpu" "$bench/instructions_per_frame" "$loop" "$frames" "$rate" "$block" |
  tee "$out/table"
awk -v c="$chain" -v h="$host" -v f="$frames" \
    'BEGIN { printf "chain %.1f per frame (%.1f with the host loop, which costs %.1f)\n", (c - h) / f, c / f, h / f }'
awk -v c="$chain" -v h="$host" -v f="$frames" '
  ($2 == "on" || $2 == "off") && $1 != 0 && $4 > worst { worst = $4; voice = $1 }
  END { printf "the chain costs %.2f times the dearest voice other than 0 (voice %d, %.1f per frame)\n", (c - h) / f / worst, voice, worst }' "$out/table"
