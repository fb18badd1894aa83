#!/usr/bin/env bash
# Builds the three plug-in libraries in Release and puts them in dist/.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh
jobs=$(nproc)
mkdir -p dist
for preset in x86_64 aarch64 armhf; do
  cmake --preset "$preset" -DGRAVEMAW_TESTS=OFF -DGRAVEMAW_BENCH=OFF >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target gravemaw
done
cp build/x86_64/host/gravemaw-x86_64.so build/aarch64/host/gravemaw-arm64.so \
   build/armhf/host/gravemaw-armhf.so dist/
echo "Plug-ins in $(pwd)/dist:"
ls -l dist/*.so
