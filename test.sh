#!/usr/bin/env bash
# Builds and runs the whole suite: native, native under ASan and UBSan, and
# both ARM builds under qemu-user. Ends with CTest's summary of all four.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh
jobs=$(nproc)
presets=(x86_64 sanitize aarch64 armhf)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" -DGRAVEMAW_TESTS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# One CTest run over the four build trees, so one summary covers them all.
mkdir -p build/all
{
  for preset in "${presets[@]}"; do echo "subdirs(\"$(pwd)/build/$preset\")"; done
} > build/all/CTestTestfile.cmake
ctest --test-dir build/all --output-on-failure -j "$jobs" "$@"
