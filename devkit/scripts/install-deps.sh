#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing need, when it is
# missing. Runs apt through sudo when not root.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev
          g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user binutils
          valgrind locales clang libclang-rt-14-dev
          libsndfile1-dev libsoxr-dev libebur128-dev nettle-dev libcli11-dev sox jq ffmpeg espeak-ng
          lv2-dev liblilv-dev lilv-utils sordi
          libpipewire-0.3-dev pipewire pipewire-bin libpipewire-0.3-modules wireplumber python3
          libsndfile1-dev:arm64 libsndfile1-dev:armhf libsoxr-dev:arm64 libsoxr-dev:armhf
          libebur128-dev:arm64 libebur128-dev:armhf nettle-dev:arm64 nettle-dev:armhf
          libwebsockets-dev liblo-dev liblo-tools libqrencode-dev chromium python3-websocket python3-liblo
          swh-lv2 calf-plugins zam-plugins llvm qtractor)
[ "${GRAVEMAW_EXTRA_PACKAGES:-}" ] && read -r -a extra <<<"$GRAVEMAW_EXTRA_PACKAGES" && packages+=("${extra[@]}")
# The Debian packages: manual pages from --help, dpkg's build tools, lintian,
# fakeroot for the install test as a user, and the ARM C++ runtime (multiarch)
# from whose symbols the ARM packages' dependencies are computed.
packages+=(help2man dpkg-dev lintian fakeroot libstdc++6:arm64 libstdc++6:armhf)
# The ARM microphones' sysroots (devkit/scripts/make-sysroot.sh): Debian's
# keys to check the archive's signatures with.
packages+=(debian-archive-keyring)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# The ARM builds of the renderer link the ARM libsndfile, libsoxr, libebur128 and nettle: Debian multiarch.
for arch in arm64 armhf; do
  if [[ " ${missing[*]} " == *":$arch "* ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
done
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
