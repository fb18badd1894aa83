#!/bin/sh
# Instructions per stereo frame of every voice on an ARM build, counted under
# qemu-user by the plugin beside this script, between the marks that the
# driver sets around its render (preparation and input generation are left
# out, as with callgrind on x86_64).
#
#   devkit/qemu-insn/instructions-per-frame.sh arm|aarch64 CPU PATH/TO/instructions_per_frame [LOOP [FRAMES [RATE [BLOCK]]]]
#
# LOOP: baseline, vfpv4 or "auto" (what prepare picks on CPU). Prints one line
# per voice, and voice 0 once more with Rasp off. The plugin is compiled with
# the host's C compiler into a temporary folder.
set -eu

arch=${1:?usage: $0 arm|aarch64 CPU DRIVER [LOOP [FRAMES [RATE [BLOCK]]]]}
cpu=${2:?cpu}
driver=${3:?driver}
loop=${4:-auto}
frames=${5:-22050}
rate=${6:-44100}
block=${7:-256}
if [ ! -x "$driver" ]; then
  echo "$driver not built: configure the ARM build with the benchmarks on" \
       "(cmake --preset $arch -DGRAVEMAW_BENCH=ON; the preset of arm is armhf) and build instructions_per_frame" >&2
  exit 1
fi
case "$arch" in
  arm) sysroot=/usr/arm-linux-gnueabihf ;;
  aarch64) sysroot=/usr/aarch64-linux-gnu ;;
  *) echo "unknown arch $arch" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM
. "$here/counter.sh"

count() {  # voice rasp -> instructions between the marks
    if [ "$loop" = auto ]; then extra=""; else extra=$loop; fi
    marked "$driver" "$1" "$frames" "$rate" "$block" "$2" $extra
}

printf '%s frames at %s Hz, blocks of %s, qemu-%s -cpu %s, %s loop\n' "$frames" "$rate" "$block" "$arch" "$cpu" "$loop"
. "$here/../per-frame-table.sh"
print_per_frame_table
