#!/usr/bin/env bash
# `cmake --install` of the build tree into a throw-away home, with HOME set
# to it: a prefix of $HOME or $HOME/.local puts the plug-ins where hosts look
# (~/.vst, ~/.lv2, ~/.clap, ~/.vst3) and the programs into ~/.local/bin; any other prefix gets
# the system layout under it. For each: exactly those files, and the
# installed renderer finds the installed plug-in by itself and renders what
# the build renders; for the home, lilv's default folders hold the bundle.
# Then the uninstall script removes every file and the bundle folder. The
# build tree's own install_manifest.txt (what the user's `--target uninstall`
# reads) is never written: the install runs the build's install script with
# its manifest going into the throw-away folder.
# Usage: user-install.sh BUILD_DIR ARCH_NAME PROGRAMS INPUT UNINSTALL_SCRIPT
#   PROGRAMS: the installed programs, separated by ';'.
set -euo pipefail
build=$1 arch_name=$2 programs=${3//;/ } input=$4 uninstall=$5
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tmp=$(realpath "$tmp")
home=$tmp/home
# The build's install script, its manifest written beside the throw-away folder.
manifest_before=$(cksum "$build/install_manifest.txt" 2>/dev/null || echo none)
script=$(<"$build/cmake_install.cmake")
write_line="file(WRITE \"$build/\${CMAKE_INSTALL_MANIFEST}\""
[[ $script == *"$write_line"* ]] || { echo "FAIL: $build/cmake_install.cmake does not write its manifest as expected"; exit 1; }
printf '%s\n' "${script//"$write_line"/"file(WRITE \"$tmp/\${CMAKE_INSTALL_MANIFEST}\""}" >"$tmp/cmake_install.cmake"
settings=(--voice "Hell Priest" --set crypt=80 --tail 0.5 -q)
"$build/tools/render/gravemaw-render" "$input" -o "$tmp/built.wav" --plugin "$build/plugins/vst2/gravemaw-$arch_name.so" "${settings[@]}"

# files VST_DIR LV2_DIR BIN_DIR MAN_DIR CLAP_DIR VST3_DIR: the installed files, relative to the throw-away folder.
files() {
  printf '%s\n' "$1/gravemaw-$arch_name.so" "$2/gravemaw.lv2/gravemaw.so" "$2/gravemaw.lv2/gravemaw.ttl" \
    "$2/gravemaw.lv2/gate.ttl" "$2/gravemaw.lv2/manifest.ttl" "$2/gravemaw.lv2/presets.ttl" "$5/gravemaw.clap"
  printf '%s\n' "$6/gravemaw.vst3/Contents/$(uname -m)-linux/gravemaw.so"
  for p in $programs; do printf '%s\n' "$3/$p" "$4/man1/$p.1.gz"; done
}

# prefix | plug-in folders | program and manual folders (relative to $tmp)
cases=(
  "home|home/.vst home/.lv2 home/.clap home/.vst3|home/.local/bin home/.local/share/man"
  "home/.local|home/.vst home/.lv2 home/.clap home/.vst3|home/.local/bin home/.local/share/man"
  "home/.local/|home/.vst home/.lv2 home/.clap home/.vst3|home/.local/bin home/.local/share/man"
  "opt/gravemaw|opt/gravemaw/lib/vst opt/gravemaw/lib/lv2 opt/gravemaw/lib/clap opt/gravemaw/lib/vst3|opt/gravemaw/bin opt/gravemaw/share/man"
)
for c in "${cases[@]}"; do
  IFS='|' read -r prefix plugin_dirs program_dirs <<<"$c"
  read -r vst lv2 clap vst3 <<<"$plugin_dirs"
  read -r bin man <<<"$program_dirs"
  echo "== cmake --install --prefix \$TMP/$prefix"
  rm -rf "$home" "$tmp/opt"
  mkdir -p "$home"
  env HOME="$home" cmake -D CMAKE_INSTALL_PREFIX="$tmp/$prefix" -P "$tmp/cmake_install.cmake" >"$tmp/install.log" ||
    { cat "$tmp/install.log"; bad "$prefix: cmake --install failed"; continue; }
  grep 'for one user' "$tmp/install.log" | sed 's/^/   /' || true
  diff -u <(files "$vst" "$lv2" "$bin" "$man" "$clap" "$vst3" | LC_ALL=C sort) \
          <(cd "$tmp" && find home opt -type f 2>/dev/null | LC_ALL=C sort) >"$tmp/diff" ||
    { cat "$tmp/diff"; bad "$prefix: installed files"; }

  run() { env -u GRAVEMAW_PLUGIN -u LV2_PATH HOME="$home" "$@"; }
  listed=$(run "$tmp/$bin/gravemaw-render" --list) || { bad "$prefix: gravemaw-render --list failed"; continue; }
  grep -qxF "  $tmp/$vst/gravemaw-$arch_name.so" <<<"$listed" ||
    bad "$prefix: the renderer did not take $tmp/$vst: $(sed -n 2p <<<"$listed")"
  rm -f "$tmp/installed.wav"
  run "$tmp/$bin/gravemaw-render" "$input" -o "$tmp/installed.wav" "${settings[@]}" || bad "$prefix: render failed"
  cmp -s "$tmp/installed.wav" "$tmp/built.wav" || bad "$prefix: the installed render differs from the build's"
  if [ "$lv2" = home/.lv2 ]; then
    info=$(run lv2info urn:hollowquill:gravemaw) || bad "$prefix: lilv's default folders have no Gravemaw"
    grep -q "Binary: *file://$tmp/$lv2/gravemaw.lv2/gravemaw.so" <<<"$info" || bad "$prefix: lilv did not take ~/.lv2"
  fi
  # The removal leaves no installed file and no bundle folder behind.
  cmake -D MANIFEST="$tmp/install_manifest.txt" -P "$uninstall" >"$tmp/uninstall.log" ||
    { cat "$tmp/uninstall.log"; bad "$prefix: uninstall failed"; continue; }
  left=$(cd "$tmp" && find home opt \( -type f -o -name gravemaw.lv2 -o -name gravemaw.vst3 \) 2>/dev/null || true)
  [ -z "$left" ] || bad "$prefix: uninstall left $left"
done
[ "$(cksum "$build/install_manifest.txt" 2>/dev/null || echo none)" = "$manifest_before" ] ||
  bad "the build tree's install_manifest.txt was written"
exit $fail
