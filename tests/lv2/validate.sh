#!/usr/bin/env bash
# Validates an LV2 bundle's description against LV2's own vocabularies that
# Debian installs: every error fails; the warnings are printed. Each plug-in
# named must be in the manifest with the bundle's binary and a description
# file of its own, which describes it as a plug-in with ports. The two
# properties of MOD's vocabulary it uses, which Debian does not install, are
# declared for the validator in mod-vocabulary.ttl beside this script.
# Usage: validate.sh LV2_VALIDATE SORDI BUNDLE PLUGIN_URI...
set -euo pipefail
validate=$1 sordi=$2 bundle=$3
shift 3
here=$(dirname "$(realpath "$0")")
out=$(LV2_PATH="$(dirname "$bundle"):/usr/lib/lv2" "$validate" "$here/mod-vocabulary.ttl" "$bundle"/*.ttl 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -q "Found 0 errors" <<<"$out"

base="file://$(realpath "$bundle")/"
triples() { "$sordi" -i turtle -o ntriples "$1" "$base$(basename "$1")"; }
manifest=$(triples "$bundle/manifest.ttl")
lv2=http://lv2plug.in/ns/lv2core#
fail=0
for uri in "$@"; do
  grep -qxF "<$uri> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <${lv2}Plugin> ." <<<"$manifest" ||
    { echo "FAIL: $uri is not a plug-in of the manifest"; fail=1; continue; }
  binary=$(sed -n "s|^<$uri> <${lv2}binary> <\(.*\)> \.$|\1|p" <<<"$manifest")
  [ -n "$binary" ] && [ -f "${binary#file://}" ] || { echo "FAIL: $uri has no binary in the bundle ($binary)"; fail=1; }
  file=$(sed -n "s|^<$uri> <http://www.w3.org/2000/01/rdf-schema#seeAlso> <file://\(.*\)> \.$|\1|p" <<<"$manifest")
  [ -n "$file" ] && [ -f "$file" ] || { echo "FAIL: $uri has no description file"; fail=1; continue; }
  described=$(triples "$file")
  ports=$(grep -c "^<$uri> <${lv2}port> " <<<"$described" || true)
  [ "$ports" -gt 0 ] || { echo "FAIL: $(basename "$file") gives $uri no ports"; fail=1; }
  echo "$uri: $(basename "$file"), $ports ports"
done
exit $fail
