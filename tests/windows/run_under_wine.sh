#!/usr/bin/env bash
# Runs the Windows test host under Wine, with libjpeg's SIMD code and with it
# switched off (JSIMD_FORCENONE=1), and compares every file it writes byte for
# byte with those of a Linux build, and with the recorded digests; qpdf and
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
rm -rf "$out" "$out-nosimd"
mkdir -p "$out" "$out-nosimd" "$work/linux"

# Runs the test host, its files into folder $1, with the environment's
# variables that follow.
run_host() {
  local into="$1" log="$work/host-$(basename "$1").log" status=0
  shift
  echo "== run $build/reference_host.exe under Wine${*:+ with $*}"
  env "$@" wine "$build/reference_host.exe" "$(windows_path "$build/VR8PDF.del")" \
    "$(windows_path "$into")" >"$log" 2>&1 || status=$?
  grep -E '^(ok|FAILED|all checks|some checks)' "$log" || true
  # A crash under Wine can end the host with status 0: only its last line
  # tells that it went through.
  if [ "$status" -ne 0 ] || ! grep -q '^all checks held' "$log"; then
    echo "the test host failed (status $status):"
    cat "$log"
    exit 1
  fi
}

started="$(date +%s.%N)"
run_host "$out"
# libjpeg's C code in place of its SIMD code, as on a processor without it. Its
# float transform rounds otherwise than the SIMD code, on Linux too: these files
# must equal those of the Linux build with the same code switched off.
run_host "$out-nosimd" JSIMD_FORCENONE=1
wine_seconds="$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }')"

echo "== run $build/filter_kernels_check.exe under Wine"
if ! wine "$build/filter_kernels_check.exe" >"$work/filters.log" 2>&1; then
  echo "FAILED: the row filter kernels differ from the portable loops:"
  cat "$work/filters.log"
  exit 1
fi
grep -E '^row filter kernels' "$work/filters.log" || true

failed=0
mkdir -p "$work/linux-nosimd"
"$linux_program" "$work/linux"
JSIMD_FORCENONE=1 "$linux_program" "$work/linux-nosimd"
# Each Wine folder against the Linux folder of the same name's ending.
for folder in "$out" "$out-nosimd"; do
  linux="$work/linux${folder#"$out"}"
  for file in "$linux"/*.pdf; do
    name="$(basename "$file")"
    if ! cmp -s "$file" "$folder/$name"; then
      echo "FAILED: $(basename "$folder")/$name differs from the Linux build's $(basename "$linux")/$name"
      failed=1
    fi
  done
  [ "$(ls "$folder" | wc -l)" -eq "$(ls "$linux" | wc -l)" ] ||
    { echo "FAILED: file counts differ in $(basename "$folder")"; failed=1; }
done
(cd "$out" && sha256sum --quiet --check "$digests") || { echo "FAILED: files differ from the recorded digests"; failed=1; }

# What poppler says when a JPEG 2000 stream is a bare codestream, not a JP2
# file: it tries the one, then the other. Nothing else may come on its
# standard error, and the image count below tells that it decoded the stream.
j2k_fallback=(
  'Syntax Error: Malformed JP2 file format: first box must be JPEG 2000 signature box<0a>'
  'Syntax Warning: Unable to read header'
  'Syntax Warning: Did no succeed opening JPX Stream as JP2, trying as J2K.'
)
for file in "$out"/*.pdf; do
  name="$(basename "$file")"
  # Encrypted references open with the user password; the others ignore it.
  if ! qpdf --password=user --check "$file" >"$work/qpdf.log" 2>&1; then
    echo "FAILED: qpdf --check $name"; cat "$work/qpdf.log"; failed=1
  fi
  pages="$(pdfinfo -upw user "$file" 2>/dev/null | awk '/^Pages:/ { print $2 }')"
  mkdir -p "$work/images/$name"
  if ! pdfimages -upw user -png "$file" "$work/images/$name/page" 2>"$work/pdfimages.log" ||
     grep -Fvx -f <(printf '%s\n' "${j2k_fallback[@]}") "$work/pdfimages.log" >/dev/null; then
    echo "FAILED: pdfimages $name"; cat "$work/pdfimages.log"; failed=1
  fi
  # A page's soft mask is an image of its own: one painted image a page.
  masks="$(pdfimages -upw user -list "$file" 2>/dev/null | awk 'NR > 2 && $3 == "smask"' | wc -l)"
  images="$(( $(ls "$work/images/$name" | wc -l) - masks ))"
  if [ -z "$pages" ] || [ "$images" -ne "$pages" ]; then
    echo "FAILED: $name has ${pages:-no} pages but pdfimages decoded $images images"; failed=1
  fi
done

[ "$failed" -eq 0 ] || exit 1
echo "== all $(ls "$out" | wc -l) Wine exports, with libjpeg's SIMD code and without, equal the Linux build's and the recorded digests; qpdf and pdfimages read them (Wine runs ${wine_seconds} s)"
