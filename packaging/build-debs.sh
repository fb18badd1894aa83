#!/usr/bin/env bash
# Builds one target's Debian packages from a staged install of each
# component, as debhelper would: the copyright file and the changelog, ELF
# files stripped, Debian's permissions, the library dependencies computed
# from the binaries (dpkg-shlibdeps), the control file (dpkg-gencontrol),
# md5sums, and the archive (dpkg-deb, owned by root, files dated at the
# release).
# Usage: build-debs.sh BUILD_DIR WORK_DIR OUT_DIR DEB_ARCH VERSION NAME=COMPONENT...
#   WORK_DIR holds debian/control, debian/changelog and debian/copyright.
# Environment: CMAKE, CC and STRIP of the target (CC tells dpkg-architecture
# the cross compiler's system), SOURCE_DATE_EPOCH, and SHLIBS_SYSROOT, a
# sysroot of devkit/scripts/make-sysroot.sh some program was linked against.
set -euo pipefail
build=$1 work=$2 out=$3 arch=$4 version=$5
shift 5
: "${CMAKE:=cmake}" "${STRIP:=strip}" "${SOURCE_DATE_EPOCH:?}"
# A cross build: dpkg's tools take the target from DEB_HOST_ARCH, and then
# look for the target's libraries in Debian's multiarch folders
# (libsndfile1:arm64 and so on) and read them with the target's objdump.
export DEB_HOST_ARCH=$arch SOURCE_DATE_EPOCH
umask 022
mkdir -p "$out"
cd "$work"
rm -f debian/files

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }

for package in "$@"; do
  name=${package%%=*} component=${package#*=}
  stage=debian/$name
  rm -rf "$stage" "debian/$name.substvars"
  DESTDIR="$PWD/$stage" "$CMAKE" -DCMAKE_INSTALL_PREFIX=/usr -DCOMPONENT="$component" \
    -DGRAVEMAW_SYSTEM_LAYOUT=ON -P "$build/cmake_install.cmake" >/dev/null
  [ -d "$stage/usr" ] || { echo "build-debs.sh: the $component component installed nothing" >&2; exit 1; }

  doc=$stage/usr/share/doc/$name
  install -d "$doc"
  install -m 644 debian/copyright "$doc/copyright"
  gzip -9n <debian/changelog >"$doc/changelog.gz"

  install -d "$stage/DEBIAN"
  find "$stage" -type d -exec chmod 755 {} +
  find "$stage" -type f -exec chmod 644 {} +
  [ ! -d "$stage/usr/bin" ] || chmod 755 "$stage"/usr/bin/*

  elfs=()
  while IFS= read -r f; do
    if is_elf "$f"; then elfs+=("$f"); fi
  done < <(find "$stage" -type f | LC_ALL=C sort)
  for f in "${elfs[@]}"; do
    case "$f" in
      "$stage"/usr/bin/*) "$STRIP" --remove-section=.comment --remove-section=.note "$f" ;;
      *) "$STRIP" --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
    esac
  done
  # The libraries of the sysroot, each package in its own tree with its
  # control area (shlibs, symbols), are looked up first, as packages being
  # built beside this one: their symbols files give the dependencies.
  trees=()
  if [ -n "${SHLIBS_SYSROOT:-}" ]; then
    for tree in "$SHLIBS_SYSROOT"/pkgs/*/; do trees+=("-S${tree%/}"); done
  fi
  [ ${#elfs[@]} -eq 0 ] || dpkg-shlibdeps "${trees[@]}" -T"debian/$name.substvars" "${elfs[@]}"

  dpkg-gencontrol -p"$name" -cdebian/control -ldebian/changelog -T"debian/$name.substvars" \
    -P"$stage" -fdebian/files -v"$version"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs -r -d '\n' md5sum) >"$stage/DEBIAN/md5sums"
  chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

  deb=$out/${name}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb: $(stat -c %s "$deb") bytes, Depends: $(dpkg-deb -f "$deb" Depends)"
done
