#!/usr/bin/env bash
# Builds the 32-bit Windows DLL and its test host into build-windows/ (the DLL
# at build-windows/VR8PDF.del), warnings as errors. Installs the cross tools
# and Wine when they are missing (scripts/install-deps.sh windows) and
# cross-builds its libraries once per machine
# (scripts/windows-libraries.sh); says how long each step took.
#   VR8PDF_WINDOWS_BUILD   the build folder (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${VR8PDF_WINDOWS_BUILD:-build-windows}"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

seconds_since() { awk -v from="$1" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }'; }

started="$(date +%s.%N)"
scripts/install-deps.sh windows
setup="$(seconds_since "$started")"

started="$(date +%s.%N)"
prefix="$(scripts/windows-libraries.sh)"
libraries="$(seconds_since "$started")"

started="$(date +%s.%N)"
# The libraries' folder is named after the toolchain file and the recipe: a
# build folder set up against another one keeps that one's compiler flags and
# library paths in its cache, so it is configured afresh.
cached="$(sed -n 's/^VR8PDF_WINDOWS_PREFIX:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)"
if [ -n "$cached" ] && [ "$cached" != "$prefix" ]; then
  echo "== $dir was set up against $cached: configuring it afresh"
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
echo "== configure $dir (against $prefix)"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
  -DVR8PDF_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DVR8PDF_WERROR=ON
cmake --build "$dir" -j "$jobs"
build="$(seconds_since "$started")"

[ -f "$dir/VR8PDF.del" ] && [ -f "$dir/reference_host.exe" ] || { echo "the build made no DLL or test host"; exit 1; }
printf 'setup %s s\nlibraries %s s\nbuild %s s\n' "$setup" "$libraries" "$build" >"$dir/timings.txt"
echo "== built $dir/VR8PDF.del and $dir/reference_host.exe (setup ${setup} s, libraries ${libraries} s, DLL and test host ${build} s)"
