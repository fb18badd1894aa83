#!/usr/bin/env bash
# Reads back one target's Debian packages: control fields, the file list
# with owners and modes, the ELF files inside (architecture, stripped, and
# the plug-in binaries' ABI check), the changelog and manual pages, and
# lintian with no error or warning.
# Usage: check-debs.sh DEB_ARCH ARCH_NAME VERSION PROGRAMS CHECK_LIBRARY PLUGINS_DEB TOOLS_DEB [SYSROOT]
#   PROGRAMS: the programs of the tools package, separated by ';'.
#   SYSROOT: the sysroot of devkit/scripts/make-sysroot.sh a program was linked against.
set -euo pipefail
arch=$1 arch_name=$2 version=$3 programs=${4//;/ } check_library=$5 plugins_deb=$6 tools_deb=$7 sysroot=${8:-}
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case "$arch" in
  amd64) elf_class=ELF64 elf_machine="Advanced Micro Devices X86-64" vst3_arch=x86_64-linux ;;
  arm64) elf_class=ELF64 elf_machine="AArch64" vst3_arch=aarch64-linux ;;
  armhf) elf_class=ELF32 elf_machine="ARM" vst3_arch=armv7l-linux ;;
  *) echo "unknown architecture $arch"; exit 2 ;;
esac

field() { dpkg-deb -f "$1" "$2"; }
# Package names of a Depends field, with their version constraints.
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' || true; }

# ---------------------------------------------------------------- fields
for deb in "$plugins_deb" "$tools_deb"; do
  name=$(field "$deb" Package)
  echo "== $(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(field "$deb" Installed-Size) KiB"
  dpkg-deb -f "$deb" | sed 's/^/   /'
  [ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] || bad "$deb: file name is not ${name}_${version}_${arch}.deb"
  for kv in "Version=$version" "Architecture=$arch" "Section=sound" "Priority=optional" "Source=gravemaw"; do
    [ "$(field "$deb" "${kv%%=*}")" = "${kv#*=}" ] || bad "$name: ${kv%%=*} is '$(field "$deb" "${kv%%=*}")', not '${kv#*=}'"
  done
  [[ "$(field "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>\ ]+@[^@\>\ ]+\>$ ]] || bad "$name: Maintainer '$(field "$deb" Maintainer)'"
  # (sed, not head: a reader that stops early fails the pipe under pipefail)
  synopsis=$(field "$deb" Description | sed -n 1p)
  [ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || bad "$name: synopsis '$synopsis'"
  [ "$(field "$deb" Description | wc -l)" -ge 3 ] || bad "$name: no long description"
  # Every computed dependency (the ones with a version, from the libraries'
  # symbols files) names a package of this architecture that this machine
  # has, or that the sysroot holds: the cross builds looked up the multiarch
  # libraries or the sysroot's packages, not the cross toolchain's copies.
  while IFS= read -r dep; do
    dep_name=${dep%% *}
    case "$dep" in gravemaw-*|*" | "*) continue ;; *"("*) ;; *) continue ;; esac
    case "$dep_name" in *-cross|*:*) bad "$name: dependency on $dep_name"; continue ;; esac
    dpkg-query -W "$dep_name:$arch" >/dev/null 2>&1 ||
      { [ -n "$sysroot" ] && grep -q "^package $dep_name " "$sysroot/record"; } ||
      bad "$name: $dep_name is no $arch package of this system or of the sysroot"
  done < <(depends "$deb")
done

# The plug-ins need the C library alone, at most the version they are built for.
plugin_depends=$(field "$plugins_deb" Depends)
if [[ "$plugin_depends" =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]]; then
  [ "$(printf '%s\n2.27\n' "${BASH_REMATCH[1]}" | sort -V | tail -1)" = 2.27 ] ||
    bad "gravemaw-plugins needs libc6 ${BASH_REMATCH[1]}, above 2.27"
else
  bad "gravemaw-plugins Depends: '$plugin_depends', not libc6 alone"
fi
tools_depends=$(depends "$tools_deb")
grep -qx "gravemaw-plugins (= $version)" <<<"$tools_depends" || bad "gravemaw-tools does not depend on gravemaw-plugins (= $version)"
tools_libs=(libc6 libsndfile1)
[[ " $programs " != *" gravemaw-mic "* ]] || tools_libs+=(libpipewire-0.3-0 libwebsockets17 liblo7 libqrencode4)
for lib in "${tools_libs[@]}"; do
  grep -q "^$lib (" <<<"$tools_depends" || bad "gravemaw-tools: no computed dependency on $lib"
done

# ---------------------------------------------------------------- files
# Where Debian's plug-in packages put them, owned by root, Debian's modes.
listing() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}' | LC_ALL=C sort; }
expect_plugins() {
  local d="drwxr-xr-x root/root" f="-rw-r--r-- root/root"
  printf '%s\n' "$d ./" "$d ./usr/" "$d ./usr/lib/" "$d ./usr/lib/lv2/" "$d ./usr/lib/lv2/gravemaw.lv2/" \
    "$f ./usr/lib/lv2/gravemaw.lv2/gravemaw.so" "$f ./usr/lib/lv2/gravemaw.lv2/gravemaw.ttl" \
    "$f ./usr/lib/lv2/gravemaw.lv2/gate.ttl" \
    "$f ./usr/lib/lv2/gravemaw.lv2/manifest.ttl" "$f ./usr/lib/lv2/gravemaw.lv2/presets.ttl" \
    "$d ./usr/lib/vst/" "$f ./usr/lib/vst/gravemaw-$arch_name.so" \
    "$d ./usr/lib/clap/" "$f ./usr/lib/clap/gravemaw.clap" \
    "$d ./usr/lib/vst3/" "$d ./usr/lib/vst3/gravemaw.vst3/" "$d ./usr/lib/vst3/gravemaw.vst3/Contents/" \
    "$d ./usr/lib/vst3/gravemaw.vst3/Contents/$vst3_arch/" "$f ./usr/lib/vst3/gravemaw.vst3/Contents/$vst3_arch/gravemaw.so" \
    "$d ./usr/share/" "$d ./usr/share/doc/" "$d ./usr/share/doc/gravemaw-plugins/" \
    "$f ./usr/share/doc/gravemaw-plugins/changelog.gz" "$f ./usr/share/doc/gravemaw-plugins/copyright"
}
expect_tools() {
  local d="drwxr-xr-x root/root" f="-rw-r--r-- root/root" x="-rwxr-xr-x root/root"
  printf '%s\n' "$d ./" "$d ./usr/" "$d ./usr/bin/" "$d ./usr/share/" "$d ./usr/share/doc/" \
    "$d ./usr/share/doc/gravemaw-tools/" "$f ./usr/share/doc/gravemaw-tools/changelog.gz" \
    "$f ./usr/share/doc/gravemaw-tools/copyright" "$d ./usr/share/man/" "$d ./usr/share/man/man1/"
  for p in $programs; do printf '%s\n' "$x ./usr/bin/$p" "$f ./usr/share/man/man1/$p.1.gz"; done
}
diff -u <(expect_plugins | LC_ALL=C sort) <(listing "$plugins_deb") >"$tmp/diff" || { cat "$tmp/diff"; bad "gravemaw-plugins: file list"; }
diff -u <(expect_tools | LC_ALL=C sort) <(listing "$tools_deb") >"$tmp/diff" || { cat "$tmp/diff"; bad "gravemaw-tools: file list"; }

# ---------------------------------------------------------------- inside
for deb in "$plugins_deb" "$tools_deb"; do
  name=$(field "$deb" Package)
  dir=$tmp/$name
  dpkg-deb -x "$deb" "$dir"
  elfs=0
  while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    elfs=$((elfs + 1))
    header=$(readelf -h "$f")
    rel=${f#"$dir"/}
    grep -Eq "Class: +$elf_class\$" <<<"$header" || bad "$rel: not $elf_class"
    grep -Eq "Machine: +$elf_machine\$" <<<"$header" || bad "$rel: machine is not $elf_machine"
    [ "$arch" != armhf ] || grep -q "hard-float ABI" <<<"$header" || bad "$rel: not hard-float"
    ! grep -q ' \.symtab ' <<<"$(readelf -S -W "$f")" || bad "$rel: not stripped"
    echo "   $rel: $(grep -E 'Class|Machine' <<<"$header" | sed 's/.*: *//' | paste -sd ' ')"
  done < <(find "$dir" -type f | LC_ALL=C sort)
  expected_elfs=4
  [ "$name" = gravemaw-plugins ] || expected_elfs=$(wc -w <<<"$programs")
  [ "$elfs" -eq "$expected_elfs" ] || bad "$name: $elfs ELF files, not $expected_elfs"

  zcat "$dir/usr/share/doc/$name/changelog.gz" >"$tmp/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$tmp/changelog" -SVersion)
  [ "$changelog_version" = "$version" ] || bad "$name: changelog at $changelog_version"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$dir/usr/share/doc/$name/copyright" || bad "$name: copyright file is not in Debian's format"
done

# The stripped plug-in binaries keep their ABI: one export, libc and libm, the GLIBC floor.
"$check_library" "$tmp/gravemaw-plugins/usr/lib/vst/gravemaw-$arch_name.so" "$arch_name" | sed 's/^/   vst: /' ||
  bad "packaged VST 2.x library"
"$check_library" "$tmp/gravemaw-plugins/usr/lib/lv2/gravemaw.lv2/gravemaw.so" "$arch_name" lv2_descriptor |
  sed 's/^/   lv2: /' || bad "packaged LV2 binary"
"$check_library" "$tmp/gravemaw-plugins/usr/lib/clap/gravemaw.clap" "$arch_name" clap_entry |
  sed 's/^/   clap: /' || bad "packaged CLAP binary"
"$check_library" "$tmp/gravemaw-plugins/usr/lib/vst3/gravemaw.vst3/Contents/$vst3_arch/gravemaw.so" "$arch_name" \
  GetPluginFactory,ModuleEntry,ModuleExit | sed 's/^/   vst3: /' || bad "packaged VST3 binary"

# Manual pages: each names its program, in section 1, with its options.
for p in $programs; do
  page=$tmp/gravemaw-tools/usr/share/man/man1/$p.1.gz
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$p")
  text=$(zcat "$page")
  grep -q "^\.TH $upper \"1\"" <<<"$text" || bad "$p.1: no title line for $p in section 1"
  grep -q '^\.SH OPTIONS' <<<"$text" || bad "$p.1: no options"
  grep -q -- '\\-\\-help' <<<"$text" || bad "$p.1: no --help option"
done

# ---------------------------------------------------------------- lintian
lintian=$(command -v lintian) || { echo "FAIL: lintian is not installed (devkit/scripts/install-deps.sh)"; exit 1; }
# Errors and warnings fail; the information tags are shown.
rc=0
"$lintian" --fail-on error,warning --display-info "$plugins_deb" "$tools_deb" >"$tmp/lintian" 2>&1 || rc=$?
echo "== lintian: exit $rc"
grep -v '^running with root privileges' "$tmp/lintian" | sed 's/^/   /' || true
[ "$rc" -eq 0 ] || bad "lintian reported errors or warnings"
exit $fail
