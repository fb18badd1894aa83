#!/usr/bin/env bash
# Makes, or checks and keeps, the sysroot one ARM target's gravemaw-mic is
# cross-built against: Debian 12's own packages of that architecture (the
# -dev packages of what the microphone links and everything they depend on),
# downloaded by apt with a private configuration and state, and unpacked with
# dpkg-deb. Nothing is installed into this machine's dpkg.
#
# Usage: make-sysroot.sh ARCH DEST [PACKAGE...]
#   ARCH   arm64 or armhf
#   DEST   the sysroot folder, e.g. build/sysroot-arm64
#   PACKAGE...  the packages asked for (their dependencies come with them);
#               by default the microphone's development packages.
# Environment: GRAVEMAW_SYSROOT_MIRROR and GRAVEMAW_SYSROOT_SECURITY, the
# archive and its security archive (Debian's by default);
# GRAVEMAW_SYSROOT_VALID_UNTIL=off for a snapshot of them, whose signed
# Release files are past their validity (the signatures are still checked).
#
# DEST holds, when complete:
#   root/            every package unpacked into one tree: the --sysroot
#   pkgs/NAME/       each package on its own with its control area in DEBIAN/
#                    (its shlibs and symbols files, which dpkg-shlibdeps reads)
#   debs/            the downloaded archives
#   record           what was asked for, and per package its version, the
#                    SHA256 of its archive and of what was unpacked from it
# and DEST.apt/ apt's private configuration, lists and download cache.
#
# apt verifies the archive's signed Release file and each archive's SHA256
# against it; the archive is checked again against the signed index before
# it is unpacked. The sysroot is made in a temporary folder beside DEST and
# renamed into place complete, so a build never sees half of one. A DEST that
# exists is checked against its record (every archive and every unpacked
# tree): one that differs stops the build with a line naming the package.
# A download that fails stops it the same way.
set -euo pipefail
umask 022
export LC_ALL=C

me=make-sysroot.sh
die() { echo "$me: $*" >&2; exit 1; }
[ $# -ge 2 ] || { echo "usage: $me ARCH DEST [PACKAGE...]" >&2; exit 2; }
arch=$1 dest=$2
shift 2
case "$arch" in
  arm64) triple=aarch64-linux-gnu ;;
  armhf) triple=arm-linux-gnueabihf ;;
  *) echo "$me: no sysroot for the architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
packages=("$@")
# The microphone's libraries: PipeWire, the page's and OSC's, and CLI11's
# headers (all of one architecture, so nothing of this machine's is mixed in).
[ ${#packages[@]} -gt 0 ] || packages=(libpipewire-0.3-dev libwebsockets-dev liblo-dev libqrencode-dev libcli11-dev)
for p in "${packages[@]}"; do
  [[ "$p" =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || { echo "$me: '$p' is no Debian package name" >&2; exit 2; }
done
mirror=${GRAVEMAW_SYSROOT_MIRROR:-http://deb.debian.org/debian}
security=${GRAVEMAW_SYSROOT_SECURITY:-http://deb.debian.org/debian-security}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || die "no $keyring to check Debian's signatures with (package debian-archive-keyring)"

mkdir -p "$(dirname "$dest")"
dest=$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")
apt_dir=$dest.apt
# What was asked for: a different list (or suite) makes a new sysroot.
request=$(printf '%s\n' "format 1" "arch $arch" "archive $mirror bookworm bookworm-updates" \
  "security $security bookworm-security" $(printf '%s\n' "${packages[@]}" | sort -u) | sha256sum | cut -d' ' -f1)

# The SHA256 of everything below a folder: each file's content, each link's
# target, each name (an added, removed or changed file changes it).
tree_sum() {
  (cd "$1" && {
    find . -type f -print0 | sort -z | xargs -0 -r sha256sum
    find . -type l -printf '%p -> %l\n' | sort
    find . -type d | sort
  } | sha256sum | cut -d' ' -f1)
}

# Checks a complete DEST against its record: 0 when it matches; otherwise
# prints the one line that says what differs and returns 1.
check_dest() {
  local d=$1 line name version deb_sum tree
  [ -f "$d/record" ] && grep -q '^package ' "$d/record" && grep -q '^root ' "$d/record" ||
    { echo "$me: $d has no complete record: a sysroot left half-made (remove $d to make it again)"; return 1; }
  while read -r line; do
    case "$line" in
      "package "*)
        read -r _ name version deb_sum tree <<<"$line"
        local debs=("$d"/debs/"${name}"_*.deb)
        [ -f "${debs[0]}" ] && [ ${#debs[@]} -eq 1 ] ||
          { echo "$me: $arch: the archive of $name $version is missing from $d/debs (remove $d to fetch it again)"; return 1; }
        [ "$(sha256sum <"${debs[0]}" | cut -d' ' -f1)" = "$deb_sum" ] ||
          { echo "$me: $arch: the hash of $name $version changed ($(basename "${debs[0]}")); remove $d to fetch it again"; return 1; }
        [ -d "$d/pkgs/$name" ] && [ "$(tree_sum "$d/pkgs/$name")" = "$tree" ] ||
          { echo "$me: $arch: what was unpacked from $name $version changed in $d/pkgs/$name; remove $d to unpack it again"; return 1; }
        ;;
      "root "*)
        [ -d "$d/root" ] && [ "$(tree_sum "$d/root")" = "${line#root }" ] ||
          { echo "$me: $arch: the merged tree $d/root changed; remove $d to make it again"; return 1; }
        ;;
    esac
  done <"$d/record"
}

exec 9>"$dest.lock"
flock 9
# Under the lock, a temporary folder is what a run that was killed left.
rm -rf "$dest".tmp.*

if [ -e "$dest" ]; then
  if [ -f "$dest/record" ] && [ "$(sed -n 's/^request //p' "$dest/record")" != "$request" ]; then
    echo "$me: $arch: the packages asked for changed: making the sysroot again"
    rm -rf "$dest"
  else
    check_dest "$dest" >&2 || exit 1
    echo "$me: $arch: $dest checked, $(grep -c '^package ' "$dest/record") packages"
    exit 0
  fi
fi

# ---------------------------------------------------------------- download
mkdir -p "$apt_dir"/etc/apt.conf.d "$apt_dir"/etc/preferences.d "$apt_dir"/etc/sources.list.d \
         "$apt_dir"/lists/partial "$apt_dir"/archives/partial "$apt_dir"/log
: >"$apt_dir/status"
cat >"$apt_dir/etc/sources.list" <<EOF
deb [signed-by=$keyring] $mirror bookworm main
deb [signed-by=$keyring] $mirror bookworm-updates main
deb [signed-by=$keyring] $security bookworm-security main
EOF
# Every folder apt reads or writes is below apt_dir; the status file is empty,
# so apt takes nothing for installed and computes the whole dependency closure.
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc "$apt_dir/etc";
Dir::Etc::sourcelist "$apt_dir/etc/sources.list";
Dir::Etc::sourceparts "$apt_dir/etc/sources.list.d";
Dir::Etc::parts "$apt_dir/etc/apt.conf.d";
Dir::Etc::preferences "$apt_dir/etc/preferences";
Dir::Etc::preferencesparts "$apt_dir/etc/preferences.d";
Dir::Etc::Trusted "$apt_dir/etc/trusted.gpg";
Dir::Etc::TrustedParts "$apt_dir/etc/trusted.gpg.d";
Dir::State "$apt_dir";
Dir::State::lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir";
Dir::Cache::archives "$apt_dir/archives";
Dir::Log "$apt_dir/log";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
Acquire::Retries "3";
Debug::NoLocking "true";
EOF
[ "${GRAVEMAW_SYSROOT_VALID_UNTIL:-on}" != off ] || echo 'Acquire::Check-Valid-Until "false";' >>"$apt_dir/apt.conf"
apt() { APT_CONFIG="$apt_dir/apt.conf" "$@"; }

# The lists: any index that cannot be fetched or whose signature does not
# check is an error (apt warns and goes on with old lists otherwise). apt
# run as root downloads as its own user where that user can write, and says
# so where it cannot (a private build folder): that warning alone is no fault.
out=$(apt apt-get update -q 2>&1) && ! grep -v 'Download is performed unsandboxed' <<<"$out" | grep -q '^[WE]:' ||
  die "$arch: Debian's package lists could not be fetched or checked: $(grep -v 'Download is performed unsandboxed' <<<"$out" | grep -m1 '^[WE]:' || tail -n1 <<<"$out")"

# The closure: what apt would install into an empty system, each package
# with its version.
out=$(apt apt-get install -q -y -s "${packages[@]}" 2>&1) ||
  die "$arch: apt cannot resolve ${packages[*]}: $(grep -m1 '^E:' <<<"$out" || tail -n1 <<<"$out")"
mapfile -t wanted < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' <<<"$out" | sort)
[ ${#wanted[@]} -gt 0 ] || die "$arch: apt found nothing to fetch for ${packages[*]}"

# Fetching: apt checks each archive's SHA256 against the signed index.
if ! out=$(apt apt-get install -q -y --download-only "${packages[@]}" 2>&1); then
  line=$(grep -m1 'Failed to fetch ' <<<"$out" || true)
  if [ -n "$line" ]; then
    url=${line#*Failed to fetch } url=${url%% *}
    file=$(basename "$url" | sed 's/%3a/:/g; s/%2b/+/g')
    reason=$(sed 's/^ *//; s/ *\[IP: [^]]*\]//' <<<"${line#*"$url"}")
    die "$arch: the download of ${file%%_*} failed ($file): ${reason:-no reason given}"
  fi
  die "$arch: the download failed: $(grep -m1 '^E:' <<<"$out" || tail -n1 <<<"$out")"
fi

# ---------------------------------------------------------------- unpack
tmp=$(mktemp -d "$dest.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/root" "$tmp/pkgs" "$tmp/debs"
record=$tmp/record.new
printf '%s\n' "gravemaw-sysroot 1" "request $request" "arch $arch $triple" >"$record"
for entry in "${wanted[@]}"; do
  name=${entry%% *} version=${entry#* }
  file=
  for f in "$apt_dir"/archives/"${name}_${version//:/%3a}"_*.deb; do [ -f "$f" ] && file=$(basename "$f"); done
  [ -n "$file" ] || die "$arch: the archive of $name $version is missing after the download"
  # The archive against the signed index once more, before anything of it is used.
  expected=$(apt apt-cache show --no-all-versions "$name=$version" 2>/dev/null | sed -n 's/^SHA256: //p' | head -n1)
  actual=$(sha256sum <"$apt_dir/archives/$file" | cut -d' ' -f1)
  [ -n "$expected" ] || die "$arch: $name $version is not in the signed index"
  [ "$actual" = "$expected" ] || die "$arch: the hash of $name $version changed: $actual, the index says $expected"
  ln "$apt_dir/archives/$file" "$tmp/debs/$file" 2>/dev/null || cp "$apt_dir/archives/$file" "$tmp/debs/$file"
  pkg=$tmp/pkgs/$name
  dpkg-deb -x "$tmp/debs/$file" "$pkg"
  dpkg-deb -e "$tmp/debs/$file" "$pkg/DEBIAN"
  # A link to an absolute path points into this machine, not the sysroot:
  # made relative, it stays inside the tree.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    rel=$(realpath -m -s --relative-to="$(dirname "/${link#"$pkg"/}")" "$target")
    ln -sfn "$rel" "$link"
  done < <(find "$pkg" -path "$pkg/DEBIAN" -prune -o -type l -lname '/*' -print0)
  echo "package $name $version $actual $(tree_sum "$pkg")" >>"$record"
done
# The merged tree: hard links to the packages' files (no second copy).
for pkg in "$tmp"/pkgs/*; do
  for item in "$pkg"/*; do
    [ "$(basename "$item")" = DEBIAN ] || cp -al "$item" "$tmp/root/" ||
      die "$arch: $(basename "$pkg") holds a file another package of the sysroot holds too"
  done
done
echo "root $(tree_sum "$tmp/root")" >>"$record"
mv "$record" "$tmp/record"
trap - EXIT
mv "$tmp" "$dest"
echo "$me: $arch: $dest made, $(grep -c '^package ' "$dest/record") packages, $(du -sh "$dest/debs" | cut -f1) of archives"
