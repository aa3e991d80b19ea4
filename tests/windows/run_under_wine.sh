#!/usr/bin/env bash
# Runs the Windows test host under Wine and compares every file it writes byte
# for byte with those of a Linux build, and with the recorded digests; qpdf and
# pdfimages read each one. The row filters' kernels are checked against the
# portable loops there too. Wine gets a private prefix in a temporary folder,
# writes to files only, and the wineserver of that prefix is ended before the
# folder goes.
#   run_under_wine.sh WINDOWS_BUILD LINUX_REFERENCE_EXPORTS
set -euo pipefail
build="$(cd "$1" && pwd)"
linux_program="$2"
digests="$(cd "$(dirname "$0")/../portability" && pwd)/reference_exports.sha256"

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
end_wine() {
  if [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap end_wine EXIT

windows_path() { local path="$1"; echo "Z:${path//\//\\}"; }

out="$build/wine-exports"
rm -rf "$out"
mkdir -p "$out" "$work/linux"

echo "== run $build/reference_host.exe under Wine"
started="$(date +%s.%N)"
status=0
wine "$build/reference_host.exe" "$(windows_path "$build/VR8PDF.del")" "$(windows_path "$out")" \
  >"$work/host.log" 2>&1 || status=$?
wine_seconds="$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }')"
grep -E '^(ok|FAILED|all checks|some checks)' "$work/host.log" || true
if [ "$status" -ne 0 ]; then
  echo "the test host failed (status $status):"
  cat "$work/host.log"
  exit 1
fi

echo "== run $build/filter_kernels_check.exe under Wine"
if ! wine "$build/filter_kernels_check.exe" >"$work/filters.log" 2>&1; then
  echo "FAILED: the row filter kernels differ from the portable loops:"
  cat "$work/filters.log"
  exit 1
fi
grep -E '^row filter kernels' "$work/filters.log" || true

failed=0
"$linux_program" "$work/linux"
for file in "$work"/linux/*.pdf; do
  name="$(basename "$file")"
  if ! cmp -s "$file" "$out/$name"; then
    echo "FAILED: $name differs from the Linux build's"
    failed=1
  fi
done
[ "$(ls "$out" | wc -l)" -eq "$(ls "$work/linux" | wc -l)" ] || { echo "FAILED: file counts differ"; failed=1; }
(cd "$out" && sha256sum --quiet --check "$digests") || { echo "FAILED: files differ from the recorded digests"; failed=1; }

for file in "$out"/*.pdf; do
  name="$(basename "$file")"
  # Encrypted references open with the user password; the others ignore it.
  if ! qpdf --password=user --check "$file" >"$work/qpdf.log" 2>&1; then
    echo "FAILED: qpdf --check $name"; cat "$work/qpdf.log"; failed=1
  fi
  pages="$(pdfinfo -upw user "$file" 2>/dev/null | awk '/^Pages:/ { print $2 }')"
  mkdir -p "$work/images/$name"
  if ! pdfimages -upw user -png "$file" "$work/images/$name/page" 2>"$work/pdfimages.log" ||
     [ -s "$work/pdfimages.log" ]; then
    echo "FAILED: pdfimages $name"; cat "$work/pdfimages.log"; failed=1
  fi
  images="$(ls "$work/images/$name" | wc -l)"
  if [ -z "$pages" ] || [ "$images" -ne "$pages" ]; then
    echo "FAILED: $name has ${pages:-no} pages but pdfimages decoded $images images"; failed=1
  fi
done

[ "$failed" -eq 0 ] || exit 1
echo "== all $(ls "$out" | wc -l) Wine exports equal the Linux build's and the recorded digests; qpdf and pdfimages read them (Wine run ${wine_seconds} s)"
