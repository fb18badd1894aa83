#!/bin/sh
# One short round of bench/lv2_chain at two block lengths: at each, every
# part has its line of figures and the two ratios their summary, and every
# part its cost at the second length against the first; and with no effects
# on LV2_PATH the command names the package to install and fails. Exit 77 (skipped) when the chain's
# effects are not installed here.
#
#   bench/lv2-chain-smoke.sh PATH/TO/lv2_chain
set -eu

bench=${1:?usage: $0 PATH/TO/lv2_chain}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; cat "$out/stdout" "$out/stderr" >&2; exit 1; }

status=0
"$bench" --rounds 1 --frames 4096 --block 64,16 >"$out/stdout" 2>"$out/stderr" || status=$?
[ "$status" -ne 3 ] || { cat "$out/stderr"; exit 77; }
[ "$status" -eq 0 ] || fail "exit status $status"
number='[0-9][0-9]*\.[0-9][0-9]*'
twice() { [ "$(grep -c "$1" "$out/stdout")" -eq 2 ] || fail "$2"; }
twice "^chain D  *$number  *$number" "not two lines for chain D"
percent='[+-][0-9][0-9]*\.[0-9]%'
for voice in 0 1 2 3 4 5 6 7 8 9 10 11; do
  # min, median, then the ratio's median, min, max, spread and ratio at the minima
  twice "^voice $voice  *$number  *$number  *$number  *$number  *$number  *$number%  *$number" \
    "not two lines of figures for voice $voice"
  grep -q "^voice $voice  *$percent  *$percent  *$percent  *$percent" "$out/stdout" ||
    fail "no cost against the first block length for voice $voice"
done
twice "^chain D / dearest of voices 1-11 (voice [0-9]*): $number" "not two ratios for the dearest voice"
twice "^chain D / voice 0: $number" "not two ratios for voice 0"

empty="$out/no-effects"
mkdir "$empty"
status=0
LV2_PATH=$empty "$bench" --rounds 1 --frames 256 >"$out/stdout" 2>"$out/stderr" || status=$?
[ "$status" -eq 3 ] || fail "exit status $status without the effects, not 3"
grep -q "install the Debian package swh-lv2" "$out/stderr" || fail "the missing package is not named"
echo "lv2_chain: figures for the chain and every voice; a missing effect names its package"
