#!/usr/bin/env bash
# Builds, for each target in Release, the VST 2.x library, the LV2 bundle,
# the CLAP plug-in, the VST3 bundle, the renderer, the virtual microphone and
# the Debian packages, puts them in dist/, then renders the demo gallery.
set -euo pipefail
cd "$(dirname "$0")"

devkit/scripts/install-deps.sh
# The ARM builds of the microphone link the target's own libraries: Debian's
# packages of that architecture, downloaded once into build/sysroot-<arch>
# and checked against their record at every run (a failed download or a
# changed package stops here, naming it).
for arch in arm64 armhf; do devkit/scripts/make-sysroot.sh "$arch" "build/sysroot-$arch"; done
jobs=$(nproc)
mkdir -p dist
# The build folders are configured as test.sh configures them (the presets
# alone decide the options), so neither reconfigures after the other; this
# script builds only what it ships. A part left out for want of a package
# says so here.
for preset in x86_64 aarch64 armhf; do
  cmake --preset "$preset" | { grep "left out" || true; }
  cmake --build --preset "$preset" -j "$jobs" --target gravemaw gravemaw_lv2_bundle gravemaw_clap gravemaw_vst3 \
    gravemaw-render gravemaw_debs
done
cp build/x86_64/plugins/vst2/gravemaw-x86_64.so build/aarch64/plugins/vst2/gravemaw-arm64.so \
   build/armhf/plugins/vst2/gravemaw-armhf.so dist/
# One LV2 folder per target, each holding its gravemaw.lv2 bundle: a folder
# to name in LV2_PATH.
for target in x86_64:x86_64 aarch64:arm64 armhf:armhf; do
  rm -rf "dist/lv2-${target#*:}"
  mkdir -p "dist/lv2-${target#*:}"
  cp -r "build/${target%%:*}/lv2/bundles/gravemaw.lv2" "dist/lv2-${target#*:}/"
  # And one CLAP folder per target, to name in CLAP_PATH.
  mkdir -p "dist/clap-${target#*:}"
  cp "build/${target%%:*}/clap/gravemaw.clap" "dist/clap-${target#*:}/"
done
# One VST3 bundle with every target's binary in its processor's folder, as
# hosts pick them (x86_64-linux, aarch64-linux, armv7l-linux).
rm -rf dist/gravemaw.vst3
mkdir -p dist/gravemaw.vst3/Contents
for preset in x86_64 aarch64 armhf; do
  cp -r "build/$preset/vst3/bundles/gravemaw.vst3/Contents/." dist/gravemaw.vst3/Contents/
done
# Each renderer finds the library of its own target beside it.
cp build/x86_64/tools/render/gravemaw-render dist/gravemaw-render-x86_64
cp build/aarch64/tools/render/gravemaw-render dist/gravemaw-render-arm64
cp build/armhf/tools/render/gravemaw-render dist/gravemaw-render-armhf
# The virtual microphones; each finds the bundle of its target in lv2-<arch>/ beside it.
cmake --build --preset x86_64 -j "$jobs" --target gravemaw-mic
cp build/x86_64/tools/mic/gravemaw-mic dist/gravemaw-mic-x86_64
cp build/aarch64/tools/mic/gravemaw-mic dist/gravemaw-mic-arm64
cp build/armhf/tools/mic/gravemaw-mic dist/gravemaw-mic-armhf
# The packages, named as Debian names them: name_version_architecture.deb.
rm -f dist/*.deb
cp build/x86_64/deb/*.deb build/aarch64/deb/*.deb build/armhf/deb/*.deb dist/
echo "Plug-ins, renderers and packages in $(pwd)/dist:"
ls -l dist/ dist/lv2-*/gravemaw.lv2 dist/clap-* dist/gravemaw.vst3/Contents/*

# The demo: the project's voice through every voice of the native library.
demo/render-gallery.sh "$(pwd)/dist/gravemaw-render-x86_64" "$(pwd)/demo/out"
