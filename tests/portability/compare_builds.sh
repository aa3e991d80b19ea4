#!/usr/bin/env bash
# Writes the reference exports with this build and with another one and
# compares them byte for byte.
#   compare_builds.sh THIS_PROGRAM OTHER_PROGRAM
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/this" "$work/other"
"$1" "$work/this"
"$2" "$work/other"
status=0
for file in "$work"/this/*.pdf; do
  name="$(basename "$file")"
  if ! cmp -s "$file" "$work/other/$name"; then
    echo "differs: $name"
    status=1
  fi
done
[ "$(ls "$work/this" | wc -l)" -eq "$(ls "$work/other" | wc -l)" ] || { echo "file counts differ"; status=1; }
[ "$status" -eq 0 ] && echo "all $(ls "$work/this" | wc -l) files identical"
exit "$status"
