#!/usr/bin/env bash
# Builds what the benchmark needs (a Release build), installs the converters it
# compares with when they are missing, and runs it. See bench/README.md.
#
#   bench/run.sh [--build-dir DIR] [--no-build] [--no-install] [bench.py options]
#   bench/run.sh --deep-only [--build-dir DIR] [deep.py options]
#
# bench.py options: --quick, --runs N, --only NAMES, --no-converters, --out DIR.
# --deep-only: the photo with alpha and at 16 bits (deep.py: --runs N, --size WxH).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
do_build=1
do_install=1
deep=0
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --build-dir=*) build="${1#*=}"; shift ;;
    --no-build) do_build=0; shift ;;
    --no-install) do_install=0; shift ;;
    --deep-only) deep=1; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) passed+=("$1"); shift ;;
  esac
done

# The converters people use instead of vr8pdf, gnuplot for the charts, and
# python3 for the driver; time for peak memory, qpdf and poppler-utils to
# check the files. Each is optional: a missing one shows as n/a.
install_peers() {
  local packages=(imagemagick libtiff-tools img2pdf gnuplot-nox python3 time qpdf poppler-utils)
  local missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    echo "bench: no apt-get; not installing ${missing[*]}" >&2
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "bench: installing ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    echo "bench: could not install ${missing[*]}; going on without" >&2
}

if [ "$do_install" -eq 1 ] && command -v dpkg-query >/dev/null; then
  install_peers
fi

if [ "$do_build" -eq 1 ]; then
  # Timings mean little from a debug build; a build folder of another type is
  # left as it is configured.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVR8PDF_TESTS=OFF -DVR8PDF_BENCH=ON
  fi
  cmake --build "$build" -j "${JOBS:-2}" --target VR8PDF bench_probe
  cmake --build "$build" -j "${JOBS:-2}" --target vr8pdf ||
    echo "bench: the vr8pdf command did not build; its column shows n/a" >&2
fi

if [ "$deep" -eq 1 ]; then
  exec python3 "$here/deep.py" --build-dir "$build" ${passed[@]+"${passed[@]}"}
fi

flags=""
if [ "${#passed[@]}" -gt 0 ]; then flags=" ${passed[*]}"; fi
exec python3 "$here/bench.py" --build-dir "$build" --flags "$flags" ${passed[@]+"${passed[@]}"}
