#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose:
#   install-deps.sh build   what the plug-in and the vr8pdf command need to build
#   install-deps.sh test    that, and everything the test command runs
#   install-deps.sh windows the cross toolchain of the Windows DLL and Wine to run
#                           its test host (scripts/build-windows.sh)
set -euo pipefail

purpose="${1:-test}"

packages=(
  cmake g++ make pkg-config
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev liblcms2-dev nettle-dev libdeflate-dev
  # The command's GIF and WebP readers (libwebp-dev holds the demuxer and, for
  # the tests, the muxer).
  libgif-dev libwebp-dev
  # OpenJPEG: the check of carried JPEG 2000 data.
  libopenjp2-7-dev
  # The Python package vr8pdf, for Debian's python3.
  python3 python3-dev pybind11-dev
)
foreign_architecture=""
case "$purpose" in
  build) ;;
  test)
    packages+=(
      clang libclang-rt-14-dev libgtest-dev python3
      # scripts/check-format.sh and scripts/lint.sh: the versions of clang 14.
      clang-format-14 clang-tidy-14 cppcheck
      qpdf poppler-utils mupdf-tools ghostscript groff-base
      imagemagick libimage-exiftool-perl
      # localedef and the German locale source, for the decimal-comma tests.
      locales
      # The Python package's tests; Dask and img2pdf for the batch and its benchmark.
      python3-pybind11 python3-pytest python3-numpy python3-pil
      python3-dask python3-distributed python3-img2pdf
      # The package built and installed by pip (pip install --no-build-isolation),
      # its stubs checked by mypy.
      python3-pip python3-setuptools python3-wheel python3-mypy git
    )
    # vr8pdf.batch and its tests: a local Dask cluster, generated pictures.
    packages+=(python3-dask python3-distributed python3-numpy python3-pil python3-pytest)
    # The 32-bit build: multiarch i386 development packages.
    foreign_architecture=i386
    packages+=(
      g++-multilib
      zlib1g-dev:i386 libpng-dev:i386 libjpeg62-turbo-dev:i386 libtiff-dev:i386 liblcms2-dev:i386
      libgtest-dev:i386 nettle-dev:i386
      libdeflate-dev:i386
      libgif-dev:i386 libwebp-dev:i386
      libopenjp2-7-dev:i386
    )
    ;;
  windows)
    # libpng, libjpeg and libtiff are cross-built from their Debian sources
    # (scripts/windows-libraries.sh); wine32 runs the 32-bit test host.
    foreign_architecture=i386
    packages=(
      cmake make dpkg-dev xz-utils
      gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32 binutils-mingw-w64-i686
      libz-mingw-w64-dev nasm
      wine wine32:i386
      qpdf poppler-utils
    )
    ;;
  *)
    echo "usage: install-deps.sh [build|test|windows]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# The tests read pages with pdf.js, under node. A node from elsewhere may bring
# its own npm, which Debian's npm package would clash with: look for the commands.
if [ "$purpose" = test ]; then
  for program in node:nodejs npm:npm; do
    if ! command -v "${program%%:*}" >/dev/null; then missing+=("${program#*:}"); fi
  done
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if [ -n "$foreign_architecture" ] &&
     ! dpkg --print-foreign-architectures | grep -qx "$foreign_architecture"; then
    $sudo dpkg --add-architecture "$foreign_architecture"
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$purpose" = test ] || exit 0

# pdfjs-dist at the version package.json pins, in the checkout's node_modules.
# Its optional canvas packages only draw pages; the tests read decoded images.
cd "$(dirname "$0")/.."
pinned="$(node -p 'require("./package.json").dependencies["pdfjs-dist"]')"
installed="$(node -p 'try { require("./node_modules/pdfjs-dist/package.json").version } catch { "" }')"
if [ "$installed" != "$pinned" ]; then
  echo "installing pdfjs-dist $pinned"
  npm install --no-package-lock --omit=optional --no-audit --no-fund --loglevel=error
fi
