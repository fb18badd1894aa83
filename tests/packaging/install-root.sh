#!/usr/bin/env bash
# Installs the native packages with dpkg into a throw-away root with a
# database of its own (never the machine's), which knows this machine's
# entries for the packages' dependencies, so that dpkg checks them. From
# there: the installed renderer finds the installed plug-in by itself and
# renders what the build's renderer and library render; lilv finds the
# installed LV2 bundle. Then dpkg removes both packages and nothing is left.
# Usage: install-root.sh PLUGINS_DEB TOOLS_DEB ARCH_NAME BUILD_RENDER BUILD_LIBRARY INPUT
set -euo pipefail
plugins_deb=$1 tools_deb=$2 arch_name=$3 build_render=$4 build_library=$5 input=$6
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root db=$tmp/db home=$tmp/home
mkdir -p "$root" "$db/info" "$db/updates" "$db/triggers" "$home"
: >"$db/status"
: >"$db/available"
root=$(realpath "$root")
arch=$(dpkg-deb -f "$plugins_deb" Architecture)

# The dependencies' entries, as installed on this machine.
for deb in "$plugins_deb" "$tools_deb"; do dpkg-deb -f "$deb" Depends; done | tr ',|' '\n\n' |
  sed 's/^ *//; s/[ (].*//' | grep -v '^gravemaw-' | sort -u | while read -r dep; do
  [ -n "$dep" ] || continue
  pkg=$(dpkg-query -W -f='${binary:Package}' "$dep:$arch" 2>/dev/null) || continue
  dpkg-query -s "$pkg" >>"$db/status"
  echo >>"$db/status"
  : >"$db/info/$pkg.list"
done

# dpkg wants ldconfig and start-stop-daemon on the PATH; as a user, fakeroot
# stands in for root.
export PATH=$PATH:/usr/sbin:/sbin
dpkg=(dpkg --admindir="$db" --instdir="$root" --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg=(fakeroot "${dpkg[@]}")
status() { dpkg-query --admindir="$db" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true; }

echo "== dpkg -i"
"${dpkg[@]}" -i "$plugins_deb" "$tools_deb"
for p in gravemaw-plugins gravemaw-tools; do
  [ "$(status $p)" = "ii " ] || bad "$p is '$(status $p)' after installing, not 'ii'"
done
find "$root" -mindepth 1 | sed "s|^$root||" | LC_ALL=C sort | sed 's/^/   /'

# The VST3 bundle where hosts scan, with this processor's binary.
vst3_binary=$root/usr/lib/vst3/gravemaw.vst3/Contents/$(uname -m)-linux/gravemaw.so
[ -f "$vst3_binary" ] || bad "no VST3 binary at $vst3_binary"

# The renderer finds the library installed beside it, in a home of nothing.
library=$root/usr/lib/vst/gravemaw-$arch_name.so
run() { env -u GRAVEMAW_PLUGIN -u LV2_PATH HOME="$home" "$@"; }
listed=$(run "$root/usr/bin/gravemaw-render" --list) || bad "installed gravemaw-render --list failed"
grep -qxF "  $library" <<<"$listed" || bad "the installed renderer did not take $library: $(sed -n 2p <<<"$listed")"
settings=(--voice Ferryman --set possession=70 --tail 0.5 -q)
run "$root/usr/bin/gravemaw-render" "$input" -o "$tmp/installed.wav" "${settings[@]}" ||
  bad "the installed renderer failed"
run "$build_render" "$input" -o "$tmp/built.wav" --plugin "$build_library" "${settings[@]}"
if cmp -s "$tmp/installed.wav" "$tmp/built.wav"; then
  echo "== installed render: $(stat -c %s "$tmp/installed.wav") bytes, the same as the build's"
else
  bad "the installed render differs from the build's"
fi

# lilv, pointed at the root's LV2 folder, finds the bundle there.
info=$(env HOME="$home" LV2_PATH="$root/usr/lib/lv2" lv2info urn:hollowquill:gravemaw) || bad "lv2info did not find the plug-in"
grep -q "Binary: *file://$root/usr/lib/lv2/gravemaw.lv2/gravemaw.so" <<<"$info" || bad "lv2info: no binary in the root"
grep -Eq "^[[:space:]]*Name:[[:space:]]*Gravemaw$" <<<"$info" || bad "lv2info: no plug-in named Gravemaw"
grep -m 3 -E "^[[:space:]]*(Name|Binary|Bundle):" <<<"$info" | sed -E 's/^[[:space:]]*/   lv2info: /'
gate=$(env HOME="$home" LV2_PATH="$root/usr/lib/lv2" lv2info urn:hollowquill:gravemaw:gate) || bad "lv2info did not find the gate"
grep -q "Binary: *file://$root/usr/lib/lv2/gravemaw.lv2/gravemaw.so" <<<"$gate" || bad "lv2info: the gate is not in the same binary"
grep -Eq "^[[:space:]]*Name:[[:space:]]*Gravemaw Gate$" <<<"$gate" || bad "lv2info: no plug-in named Gravemaw Gate"

echo "== dpkg -r"
"${dpkg[@]}" -r gravemaw-tools gravemaw-plugins
for p in gravemaw-plugins gravemaw-tools; do
  case "$(status $p)" in "" | "un " | "pn ") ;; *) bad "$p is '$(status $p)' after removing" ;; esac
done
left=$(find "$root" -mindepth 1)
[ -z "$left" ] || bad "left behind in the root: $left"
left=$(find "$db/info" -name 'gravemaw-*')
[ -z "$left" ] || bad "left behind in the database: $left"
exit $fail
