#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang libclang-rt-14-dev
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev
  libgtest-dev libbenchmark-dev
  qpdf poppler-utils mupdf-tools ghostscript
)

# The 32-bit build: multiarch i386 development packages.
packages+=(
  g++-multilib
  zlib1g-dev:i386 libpng-dev:i386 libjpeg62-turbo-dev:i386 libtiff-dev:i386 libgtest-dev:i386
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# pdf.js runs under node. A node from elsewhere may bring its own npm, which
# Debian's npm package would clash with: look for the commands.
for program in node:nodejs npm:npm; do
  if ! command -v "${program%%:*}" >/dev/null; then missing+=("${program#*:}"); fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pdfjs-dist at the version package.json pins, in the checkout's node_modules.
# Its optional canvas packages only draw pages; the tests read decoded images.
cd "$(dirname "$0")/.."
pinned="$(node -p 'require("./package.json").dependencies["pdfjs-dist"]')"
installed="$(node -p 'try { require("./node_modules/pdfjs-dist/package.json").version } catch { "" }')"
if [ "$installed" != "$pinned" ]; then
  echo "installing pdfjs-dist $pinned"
  npm install --no-package-lock --omit=optional --no-audit --no-fund --loglevel=error
fi
