#!/usr/bin/env bash
# Validates an LV2 bundle's description against LV2's own vocabularies that
# Debian installs: every error fails; the warnings are printed.
# Usage: validate.sh LV2_VALIDATE BUNDLE
set -euo pipefail
validate=$1 bundle=$2
out=$(LV2_PATH="$(dirname "$bundle"):/usr/lib/lv2" "$validate" "$bundle"/*.ttl 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -q "Found 0 errors" <<<"$out"
