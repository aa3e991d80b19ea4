#!/usr/bin/env bash
# The Windows step of the test command: builds the DLL and its test host
# (scripts/build-windows.sh), checks what the DLL exports and imports, then
# runs the test host under Wine and compares every file it writes byte for
# byte with the Linux build's reference exports.
#   VR8PDF_LINUX_BUILD   the Linux build to compare with (default build; its
#                        reference_exports program is built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."

linux="${VR8PDF_LINUX_BUILD:-build}"
windows="${VR8PDF_WINDOWS_BUILD:-build-windows}"

scripts/build-windows.sh
echo "== check $windows/VR8PDF.del"
tests/windows/check_dll.sh "$windows/VR8PDF.del" "$windows/VR8PDF.map"

if [ ! -x "$linux/tests/portability/reference_exports" ]; then
  echo "== build the Linux reference exports in $linux"
  scripts/install-deps.sh test
  cmake -S . -B "$linux" -DVR8PDF_TESTS=ON
  cmake --build "$linux" -j 8 --target reference_exports
fi
tests/windows/run_under_wine.sh "$windows" "$linux/tests/portability/reference_exports"
