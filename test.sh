#!/usr/bin/env bash
# Builds and runs the whole suite: native, native under ASan and UBSan, both
# ARM builds under qemu-user, the thread-sanitizer build and the short fuzz
# runs. Ends with CTest's summary of all of them.
set -euo pipefail
cd "$(dirname "$0")"

# Ardour only for the DAW session test: build.sh does not need it.
GRAVEMAW_EXTRA_PACKAGES="${GRAVEMAW_EXTRA_PACKAGES:-} ardour" devkit/scripts/install-deps.sh
# The ARM microphones' sysroots, as build.sh makes them.
for arch in arm64 armhf; do devkit/scripts/make-sysroot.sh "$arch" "build/sysroot-$arch"; done
jobs=$(nproc)
# tsan holds only the thread-overlap test; fuzz runs each libFuzzer harness
# for a few seconds (see fuzz/ for the long run).
presets=(x86_64 sanitize aarch64 armhf tsan fuzz)
# The presets alone decide the options, as in build.sh. A part of the suite
# left out for want of a package is named here and stays in the run as a
# skipped test, a failed one under CI=true.
for preset in "${presets[@]}"; do
  cmake --preset "$preset" | { grep "left out" || true; }
  cmake --build --preset "$preset" -j "$jobs"
done

# One CTest run over all the build trees, so one summary covers them all.
mkdir -p build/all
{
  for preset in "${presets[@]}"; do echo "subdirs(\"$(pwd)/build/$preset\")"; done
} > build/all/CTestTestfile.cmake
ctest --test-dir build/all --output-on-failure -j "$jobs" "$@"
