#!/usr/bin/env bash
# reproducible-debs.sh SOURCE_DIR BUILD_DIR DEB...
# Builds the same sources again in other folders (a copy of the tree under
# another name, a build folder of its own) with this build's options, and
# compares the Debian packages byte for byte with DEB...: nothing of either
# folder may reach a package. On a difference, names the files inside that
# differ.
set -euo pipefail
src=$1 build=$2
shift 2
work=$(mktemp -d /tmp/gravemaw-again-XXXXXX)
trap 'rm -rf "$work"' EXIT
copy=$work/elsewhere/gravemaw-sources

# The sources as they are now, without any build output.
mkdir -p "$copy"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
    tar --null -T - -cf -) | tar -C "$copy" -xf -
else
  tar -C "$src" --exclude=./build --exclude=./dist -cf - . | tar -C "$copy" -xf -
fi

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
options=(-DGRAVEMAW_TESTS=OFF -DGRAVEMAW_BENCH=OFF "-DCMAKE_BUILD_TYPE=$(cached CMAKE_BUILD_TYPE)"
         "-DGRAVEMAW_ARCH_NAME=$(cached GRAVEMAW_ARCH_NAME)" "-DGRAVEMAW_WERROR=$(cached GRAVEMAW_WERROR)")
toolchain=$(cached CMAKE_TOOLCHAIN_FILE)
[ -z "$toolchain" ] || options+=("-DCMAKE_TOOLCHAIN_FILE=$copy/${toolchain#"$src"/}")
# The same sysroot (a download, not a source).
sysroot=$(cached GRAVEMAW_MIC_SYSROOT)
[ -z "$sysroot" ] || options+=("-DGRAVEMAW_MIC_SYSROOT=$sysroot")
cmake -S "$copy" -B "$work/b" "${options[@]}" >/dev/null
cmake --build "$work/b" -j 4 --target gravemaw_debs >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }

status=0
for deb in "$@"; do
  again=$work/b/deb/$(basename "$deb")
  if cmp -s "$deb" "$again"; then
    echo "$(basename "$deb"): the same $(stat -c %s "$deb") bytes from $copy"
    continue
  fi
  status=1
  echo "$(basename "$deb") differs when built in another folder" >&2
  mkdir -p "$work/x/a" "$work/x/b"
  dpkg-deb -R "$deb" "$work/x/a" && dpkg-deb -R "$again" "$work/x/b"
  diff -rq "$work/x/a" "$work/x/b" >&2 || true
  rm -rf "$work/x"
done
exit $status
