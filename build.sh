#!/usr/bin/env bash
# Builds the three plug-in libraries and the renderer for each target in
# Release and puts them in dist/, then renders the demo gallery.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-deps.sh
jobs=$(nproc)
mkdir -p dist
for preset in x86_64 aarch64 armhf; do
  cmake --preset "$preset" -DGRAVEMAW_TESTS=OFF -DGRAVEMAW_BENCH=OFF >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target gravemaw gravemaw-render
done
cp build/x86_64/host/gravemaw-x86_64.so build/aarch64/host/gravemaw-arm64.so \
   build/armhf/host/gravemaw-armhf.so dist/
# Each renderer finds the library of its own target beside it.
cp build/x86_64/tools/render/gravemaw-render dist/gravemaw-render-x86_64
cp build/aarch64/tools/render/gravemaw-render dist/gravemaw-render-arm64
cp build/armhf/tools/render/gravemaw-render dist/gravemaw-render-armhf
echo "Plug-ins and renderers in $(pwd)/dist:"
ls -l dist/

# The demo: the project's voice through every voice of the native library.
demo/render-gallery.sh "$(pwd)/dist/gravemaw-render-x86_64" "$(pwd)/demo/out"
