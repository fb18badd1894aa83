#!/usr/bin/env bash
# The ARM microphone on the target's own PipeWire: the daemon and WirePlumber
# from Debian's packages of that architecture (a sysroot of their own,
# build/sysroot-<arch>-daemons, made by make-sysroot.sh), the target's
# gravemaw-mic and LV2 bundle, all under qemu-user, driven by the native
# microphone test (tests/mic/live_test.py) with this machine's pw-play,
# pw-record, pw-link and pw-dump as the clients. The recording is compared,
# bit for bit, with the offline render of the x86_64 LV2 plug-in, as the
# x86_64 microphone's is.
#
# Opt-in, not part of ./test.sh: the daemons' sysroot is as large again as the
# build's, and the emulated graph is slow enough that the run takes minutes.
# Usage: mic-under-qemu.sh ARCH [live_test.py options...]   (ARCH: arm64 or armhf)
#   --keep keeps the test's folder with the daemons' logs.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 ARCH [--keep]" >&2; exit 2; }
arch=$1
shift
case "$arch" in
  arm64) preset=aarch64 qemu=(qemu-aarch64 -cpu cortex-a53) ;;
  armhf) preset=armhf qemu=(qemu-arm -cpu cortex-a9) ;;
  *) echo "$0: no emulated microphone for '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac

sysroot=$PWD/build/sysroot-$arch-daemons
devkit/scripts/make-sysroot.sh "$arch" "$sysroot" pipewire-bin wireplumber libpipewire-0.3-modules \
  libspa-0.2-modules libwebsockets17 liblo7 libqrencode4
devkit/scripts/make-sysroot.sh "$arch" "build/sysroot-$arch"
cmake --preset x86_64 >/dev/null
cmake --build --preset x86_64 -j 4 --target mic_offline_match gravemaw_lv2_bundle >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 4 --target gravemaw-mic gravemaw_lv2_bundle >/dev/null

# Each target program runs under the emulator with the daemons' sysroot as
# its root (-L): its loader, C library, PipeWire's plug-ins, modules and
# configuration are all the target's own Debian packages, none mixed with the
# cross toolchain's. The daemon and the microphone look for LV2 plug-ins in
# the target's bundle whatever LV2_PATH the test gives (the test's is the
# x86_64 one, for the offline render it compares with).
root=$sysroot/root
triple=$(sed -n 's/^arch [^ ]* //p' "$sysroot/record")
# A 32-bit guest under qemu-user reads no entries from a folder of a file
# system whose directory offsets need 64 bits (ext4's hashes): glibc's
# readdir() gives up on them. So what the guests list (the LV2 bundles,
# WirePlumber's scripts, the test's configuration folders) is on tmpfs.
shm=/dev/shm
[ "$(stat -f -c %T "$shm" 2>/dev/null)" = tmpfs ] || shm=/tmp
work=$(mktemp -d "$shm/gravemaw-qemu-XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin" "$work/lv2"
cp -r "build/$preset/lv2/bundles/gravemaw.lv2" "$work/lv2/"
cp -r "$root/usr/share/wireplumber" "$work/wireplumber"
# The target's libraries come from its sysroot alone, never from this
# machine's multiarch folders (which qemu's -L falls back to); the folders
# PipeWire and WirePlumber look up with stat() are named in full, as
# qemu-arm does not take a 32-bit guest's statx() into the -L root. Each
# start is counted in ran.log.
dirs="LD_LIBRARY_PATH=$root/lib/$triple:$root/usr/lib/$triple SPA_PLUGIN_DIR=$root/usr/lib/$triple/spa-0.2"
dirs="$dirs PIPEWIRE_MODULE_DIR=$root/usr/lib/$triple/pipewire-0.3"
dirs="$dirs WIREPLUMBER_MODULE_DIR=$root/usr/lib/$triple/wireplumber-0.4 WIREPLUMBER_DATA_DIR=$work/wireplumber"
for daemon in pipewire wireplumber; do
  printf '#!/bin/sh\necho %s >>%s/ran.log\nLV2_PATH=%s %s exec %s -L %s %s/usr/bin/%s "$@"\n' \
    "$daemon" "$bin" "$work/lv2" "$dirs" "${qemu[*]}" "$root" "$root" "$daemon" >"$bin/$daemon"
done
printf '#!/bin/sh\necho gravemaw-mic >>%s/ran.log\nLV2_PATH=%s %s exec %s -L %s %s "$@"\n' \
  "$bin" "$work/lv2" "$dirs" "${qemu[*]}" "$root" "$PWD/build/$preset/tools/mic/gravemaw-mic" >"$bin/gravemaw-mic"
chmod 755 "$bin"/*

echo "== $arch: PipeWire $(dpkg-deb -f "$sysroot"/debs/pipewire-bin_*.deb Version)," \
     "WirePlumber $(dpkg-deb -f "$sysroot"/debs/wireplumber_*.deb Version) and gravemaw-mic under ${qemu[*]}"
status=0
TMPDIR=$work PATH=$bin:$PATH python3 tests/mic/live_test.py --mic "$bin/gravemaw-mic" \
  --matcher build/x86_64/tests/mic/mic_offline_match --bundle build/x86_64/lv2/bundles/gravemaw.lv2 "$@" || status=$?
echo "== $arch under qemu: $(sort "$bin/ran.log" 2>/dev/null | uniq -c | awk '{printf "%s %s times, ", $2, $1}')exit $status"
exit $status
