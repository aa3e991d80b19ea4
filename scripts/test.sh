#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: a normal build and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

jobs="$(nproc)"

# The quick checks first: the sources' formatting, then static analysis.
scripts/check-format.sh
scripts/lint.sh

run_suite() {
  local dir="$1"; shift
  echo "== configure $dir ($*)"
  # Every option the suites rely on is set here, whatever an earlier configure
  # of the same folder left in its cache.
  cmake -S . -B "$dir" -DVR8PDF_WERROR=ON -DVR8PDF_TESTS=ON -DVR8PDF_FUZZ=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --output-junit junit.xml
  scripts/slowest-tests.py "$dir/junit.xml"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR8PDF_BENCH=ON -DVR8PDF_SANITIZE=OFF -DVR8PDF_TSAN=OFF \
  -DVR8PDF_PYTHON=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVR8PDF_SANITIZE=ON -DVR8PDF_TSAN=OFF -DVR8PDF_BENCH=OFF \
  -DVR8PDF_PYTHON=OFF
# The plug-in is made for 32-bit hosts: the whole suite again for i386, and its
# files compared byte for byte with the 64-bit build's.
run_suite build-i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR8PDF_BENCH=OFF \
  -DVR8PDF_SANITIZE=OFF -DVR8PDF_TSAN=OFF -DVR8PDF_PYTHON=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake \
  -DVR8PDF_COMPARE_WITH="$PWD/build/tests/portability/reference_exports"
# Exports side by side, Flate on several threads, and the command reading a
# page ahead of the plug-in, under ThreadSanitizer.
echo "== configure build-tsan"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR8PDF_TSAN=ON -DVR8PDF_SANITIZE=OFF \
  -DVR8PDF_TESTS=ON -DVR8PDF_FUZZ=OFF -DVR8PDF_BENCH=OFF -DVR8PDF_PYTHON=OFF
cmake --build build-tsan -j "$jobs" --target VR8PDF parallel_test parallel_flate_test command_parallel_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --no-tests=error -R '^Parallel[./]' \
  --output-junit junit.xml
scripts/slowest-tests.py build-tsan/junit.xml

# Bounded fuzzing of the nine targets (scripts/fuzz.sh): the append path, the
# option readers, the PNG output, the checks of carried JPEG, CCITT, PNG and JPEG 2000 data,
# the image readers and the walker of a Windows host's option map.
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" scripts/fuzz.sh

# The plug-in as it ships: the 32-bit Windows DLL, cross-built, its exports and
# imports checked, run under Wine by a Windows test host, and its files compared
# byte for byte with the 64-bit Linux build's.
VR8PDF_LINUX_BUILD=build scripts/test-windows.sh
echo "== all suites passed"
