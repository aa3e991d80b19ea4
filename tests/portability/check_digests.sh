#!/usr/bin/env bash
# Writes the reference exports and checks them against the recorded digests, so
# that no change of the code alters a byte of output unnoticed. A change that
# means to alter the output records the new digests in the same commit.
#   check_digests.sh REFERENCE_EXPORTS DIGESTS
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$1" "$work"
cd "$work"
if ! sha256sum --quiet --check "$2"; then
  echo "the reference exports differ from $2; now:"
  sha256sum -- *.pdf
  exit 1
fi
[ "$(ls | wc -l)" -eq "$(wc -l < "$2")" ] || { echo "file count differs from $2"; exit 1; }
echo "all $(ls | wc -l) reference exports as recorded"
