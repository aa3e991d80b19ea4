#!/usr/bin/env bash
# Cross-builds libpng, libjpeg-turbo (libjpeg 6b interface), libtiff, Nettle
# (AES and SHA-2), libdeflate (Flate on threads) and OpenJPEG (the check of
# carried JPEG 2000 data) as static 32-bit Windows libraries from the Debian
# source packages pinned in
# windows-libraries.versions. The build is kept in a cache folder outside the
# checkout, named after the pinned versions, the cross tools and this recipe:
# a later run finds it there and downloads and builds nothing. zlib is Debian's
# own static mingw-w64 build (libz-mingw-w64-dev).
#
# Prints the folder to build against (include/ and lib/) on standard output;
# everything else goes to standard error.
#
#   VR8PDF_WINDOWS_CACHE   the cache root (default ~/.cache/vr8pdf/windows-libraries)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
toolchain="$root/cmake/i686-w64-mingw32.cmake"
manifest="$here/windows-libraries.versions"
cache="${VR8PDF_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vr8pdf/windows-libraries}"
mingw_root=/usr/i686-w64-mingw32
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

log() { echo "windows-libraries: $*" >&2; }
fail() { log "$*"; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

pinned() {
  local version
  version="$(awk -v package="$1" '!/^#/ && $1 == package { print $2 }' "$manifest")"
  [ -n "$version" ] || fail "no version of $1 in $manifest"
  echo "$version"
}

# 1:2.1.5-2 -> 2.1.5
upstream_of() {
  local version="${1#*:}"
  echo "${version%-*}"
}

without_epoch() { echo "${1#*:}"; }

package_version() { dpkg-query -W -f='${Version}' "$1"; }

# ---- Where the build lives ----------------------------------------------------

png_pinned="$(pinned libpng1.6)"
jpeg_pinned="$(pinned libjpeg-turbo)"
tiff_pinned="$(pinned tiff)"
nettle_pinned="$(pinned nettle)"
deflate_pinned="$(pinned libdeflate)"
openjpeg_pinned="$(pinned openjpeg2)"
zlib_version="$(package_version libz-mingw-w64-dev)"
# A new compiler, runtime or recipe makes a new folder; an old one stays valid
# for the checkouts that still use it.
recipe="$( { cat "$0" "$toolchain"
             dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-i686-win32 \
               g++-mingw-w64-i686-win32 mingw-w64-i686-dev nasm; } | sha256sum | cut -c1-12)"
name="png-$(without_epoch "$png_pinned")_jpeg-$(without_epoch "$jpeg_pinned")"
name+="_tiff-$(without_epoch "$tiff_pinned")_zlib-$(without_epoch "$zlib_version")_$recipe"
name+="_nettle-$(without_epoch "$nettle_pinned")"
name+="_deflate-$(without_epoch "$deflate_pinned")_openjpeg-$(without_epoch "$openjpeg_pinned")"
prefix="$cache/$name"

if [ -f "$prefix/built-from.txt" ]; then
  log "cached: $prefix"
  sed 's/^/windows-libraries:   /' "$prefix/built-from.txt" >&2
  echo "$prefix"
  exit 0
fi

# ---- Sources ----------------------------------------------------------------------

# grep reads everything: with -q it could end the pipe early and fail it.
has_source_records() { apt-cache showsrc "$1" 2>/dev/null | grep '^Package:' >/dev/null; }

# deb-src entries for every Debian entry of this machine's suite, taken from the
# machine's own apt configuration so that the sources come from where its
# binary packages come from.
source_entries() {
  local codename="$1" file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '
      function flush(   n, i, s, keep) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
          n = split(suites, s, " ")
          keep = ""
          for (i = 1; i <= n; i++)
            if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep (keep == "" ? "" : " ") s[i]
          if (keep != "") {
            printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, keep, components
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
          }
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, ""); value = $0
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") components = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '
      $1 == "deb" {
        suite = $0; sub(/^deb +(\[[^]]*\] +)?[^ ]+ +/, "", suite); sub(/ .*/, "", suite)
        if (suite == codename || index(suite, codename "-") == 1) { sub(/^deb/, "deb-src"); print }
      }' "$file"
  done
}

enable_source_packages() {
  has_source_records libpng1.6 && has_source_records libjpeg-turbo && has_source_records tiff &&
    has_source_records nettle && has_source_records libdeflate && has_source_records openjpeg2 &&
    return
  local codename list
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || fail "cannot tell this machine's Debian suite"
  list="$(source_entries "$codename")"
  [ -n "$list" ] || fail "no Debian entries for $codename in the apt configuration to take sources from"
  if printf '%s\n' "$list" | grep -q '^Types:'; then
    log "enabling deb-src for $codename (/etc/apt/sources.list.d/vr8pdf-deb-src.sources)"
    printf '%s\n' "$list" | grep -v '^deb-src ' |
      as_root tee /etc/apt/sources.list.d/vr8pdf-deb-src.sources >/dev/null
  fi
  if printf '%s\n' "$list" | grep -q '^deb-src '; then
    log "enabling deb-src for $codename (/etc/apt/sources.list.d/vr8pdf-deb-src.list)"
    printf '%s\n' "$list" | grep '^deb-src ' |
      as_root tee /etc/apt/sources.list.d/vr8pdf-deb-src.list >/dev/null
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
}

download_source() {
  apt-get source --download-only -qq "$1=$2" >/dev/null 2>&1
}

# Fetches and unpacks PACKAGE at its pinned VERSION or, when that source is no
# longer served, at the newest served revision of the same upstream version.
# Prints the version it took.
fetch_source() {
  local package="$1" version="$2" candidate
  if ! download_source "$package" "$version"; then
    local served
    served="$(apt-cache showsrc "$package" | awk '/^Version:/ { print $2 }' | sort -u |
              while read -r candidate; do
                [ "$(upstream_of "$candidate")" = "$(upstream_of "$version")" ] && echo "$candidate"
              done | sort -V -r)"
    version=""
    for candidate in $served; do
      if download_source "$package" "$candidate"; then
        version="$candidate"
        break
      fi
    done
    [ -n "$version" ] || fail "no source of $package $(upstream_of "$2") is served (pinned: $2)"
    log "notice: the source of $package $2 is not served; building $version instead"
  fi
  dpkg-source -x "${package}_$(without_epoch "$version").dsc" "src-$package" >/dev/null 2>&1 ||
    fail "cannot unpack $package $version"
  echo "$version"
}

# ---- Builds ---------------------------------------------------------------------

configure_and_install() {
  local source="$1" build="$2"; shift 2
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR="$stage/lib" "$@" >"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; fail "configuring $(basename "$build") failed"; }
  { cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >>"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; fail "building $(basename "$build") failed"; }
}

zlib_options=(-DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include")

build_png() {
  configure_and_install "$work/src-libpng1.6" "$work/libpng" "${zlib_options[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_jpeg() {
  configure_and_install "$work/src-libjpeg-turbo" "$work/libjpeg-turbo" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF \
    -DWITH_JPEG7=OFF -DWITH_JPEG8=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON
}

# Only the codecs the plug-in codes with: CCITT Group 3 and 4, LZW and PackBits.
build_tiff() {
  configure_and_install "$work/src-tiff" "$work/tiff" \
    -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Dccitt=ON -Dlzw=ON -Dpackbits=ON \
    -Dthunder=OFF -Dnext=OFF -Dlogluv=OFF -Dmdi=OFF -Dzlib=OFF -Dlibdeflate=OFF -Dpixarlog=OFF \
    -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF
}

# Nettle's symmetric part only: its public-key part needs GMP, which the DLL does
# not use. Plain C (no assembly routines): the bytes are the same either way,
# and the C routines suit any i686. Its Makefile would run autoheader when
# dpkg-source leaves configure.ac newer than what was generated from it.
build_nettle() {
  local source="$work/src-nettle" log="$work/nettle.log"
  { cd "$source" &&
    touch -d @946684800 configure.ac aclocal.m4 &&
    ./configure --host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-win32 \
      --prefix="$stage" --libdir="$stage/lib" --disable-shared --enable-static \
      --disable-public-key --disable-assembler --disable-openssl --disable-documentation &&
    make -j "$jobs" libnettle.a && make install-headers install-static; } >"$log" 2>&1 ||
    { tail -40 "$log" >&2; fail "building nettle failed"; }
}

# libdeflate's own Makefile, the library only: on mingw it names its static
# archive libdeflatestatic.lib, installed here under the name the linker looks
# for. Its Makefile would take the compiler for the archiver, the compiler's
# name not ending in "gcc".
build_deflate() {
  local source="$work/src-libdeflate" log="$work/libdeflate.log"
  { cd "$source" &&
    make -j "$jobs" CC=i686-w64-mingw32-gcc-win32 AR=i686-w64-mingw32-ar libdeflatestatic.lib &&
    install -D -m 644 libdeflatestatic.lib "$stage/lib/libdeflate.a" &&
    install -D -m 644 libdeflate.h "$stage/include/libdeflate.h"; } >"$log" 2>&1 ||
    { tail -40 "$log" >&2; fail "building libdeflate failed"; }
}

# The library alone, without its programs and without threads: the DLL decodes
# carried JPEG 2000 data on the calling thread, and OpenJPEG's threads would
# bring their own thread start-up into the DLL.
build_openjpeg() {
  configure_and_install "$work/src-openjpeg2" "$work/openjpeg" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_JPIP=OFF \
    -DBUILD_DOC=OFF -DBUILD_TESTING=OFF -DBUILD_PKGCONFIG_FILES=OFF -DOPJ_USE_THREAD=OFF
}

command -v i686-w64-mingw32-gcc-win32 >/dev/null || fail "the mingw-w64 cross compiler is missing (scripts/install-deps.sh windows)"
command -v nasm >/dev/null || fail "nasm is missing (scripts/install-deps.sh windows)"
[ -f "$mingw_root/lib/libz.a" ] || fail "the static mingw-w64 zlib is missing (libz-mingw-w64-dev)"

mkdir -p "$cache"
work="$(mktemp -d "$cache/.build-XXXXXX")"
trap '[ -n "${VR8PDF_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
stage="$work/prefix"

enable_source_packages
cd "$work"
log "fetching sources"
png_version="$(fetch_source libpng1.6 "$png_pinned")"
jpeg_version="$(fetch_source libjpeg-turbo "$jpeg_pinned")"
tiff_version="$(fetch_source tiff "$tiff_pinned")"
nettle_version="$(fetch_source nettle "$nettle_pinned")"
deflate_version="$(fetch_source libdeflate "$deflate_pinned")"
openjpeg_version="$(fetch_source openjpeg2 "$openjpeg_pinned")"

log "building libpng $png_version, libjpeg-turbo $jpeg_version, libtiff $tiff_version, nettle $nettle_version,"
log "  libdeflate $deflate_version, openjpeg $openjpeg_version"
build_png & png=$!
build_jpeg & jpeg=$!
build_tiff & tiff=$!
build_nettle & nettle=$!
build_deflate & deflate=$!
build_openjpeg & openjpeg=$!
status=0
wait "$png" || status=1
wait "$jpeg" || status=1
wait "$tiff" || status=1
wait "$nettle" || status=1
wait "$deflate" || status=1
wait "$openjpeg" || status=1
[ "$status" -eq 0 ] || fail "a library build failed"

for library in libpng.a libjpeg.a libtiff.a libnettle.a libdeflate.a libopenjp2.a; do
  [ -f "$stage/lib/$library" ] || fail "$library was not built"
done
cat >"$stage/built-from.txt" <<EOF
libpng1.6 $png_version
libjpeg-turbo $jpeg_version
tiff $tiff_version
nettle $nettle_version
libdeflate $deflate_version
openjpeg2 $openjpeg_version
libz-mingw-w64-dev $zlib_version
EOF
# Another run may have finished the same build meanwhile; either copy serves.
if mv -T "$stage" "$prefix" 2>/dev/null; then
  log "built: $prefix"
else
  log "built by another run meanwhile: $prefix"
fi
echo "$prefix"
