#!/bin/sh
# The test that stands for a part of the suite left out at configure time.
# $1: the part, $2: why. Skipped (77), or failed under CI=true.
echo "$1 left out: $2" >&2
if [ "${CI:-}" = true ]; then
  echo "CI=true: every dependency must be installed (devkit/scripts/install-deps.sh)" >&2
  exit 1
fi
exit 77
