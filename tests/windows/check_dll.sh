#!/usr/bin/env bash
# What a 32-bit Windows host relies on in the built DLL, read from its headers:
# a PE32 DLL for i386, exactly the five entry points exported under their plain
# names, and imports from KERNEL32, the C runtime (msvcrt) and CNG (bcrypt, for
# random bytes) only, all parts of Windows, so that it loads on a Windows machine
# with nothing else installed. Its TLS directory holds only what the compiler's
# runtime puts there: no thread-local data and no TLS callback of the plug-in or
# its libraries, whose every thread a host would otherwise pay for. The DLL is
# stripped; its link map names what the directory points to.
#   check_dll.sh VR8PDF.del VR8PDF.map
set -euo pipefail
dll="$1"
map="$2"
[ -f "$map" ] || { echo "FAILED: no link map $map"; exit 1; }
headers="$(i686-w64-mingw32-objdump -p "$dll")"
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

grep -q "file format pei-i386" <<<"$headers" || fail "not a PE image for i386"
grep -Eq "^Magic[[:space:]]+010b[[:space:]]+\(PE32\)" <<<"$headers" || fail "not PE32 (optional header magic 010b)"
awk '/^Characteristics/ { on = 1; next } on && /^$/ { exit } on' <<<"$headers" | grep -qx $'\tDLL' ||
  fail "not marked as a DLL"

exports="$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                on && /^[[:space:]]*\[/ { print $NF; next }
                on { exit }' <<<"$headers" | sort)"
expected="$(printf '%s\n' VRXDLbegin_write VRXDLend_write VRXDLget_ext VRXDLget_ver VRXDLwrite_block)"
[ "$exports" = "$expected" ] || fail "exports are not the five entry points: $(echo $exports)"
grep -Eq "Export Address Table[[:space:]]+00000005" <<<"$headers" || fail "the export table does not hold five entries"

imports="$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort -u)"
[ -n "$imports" ] || fail "no import table"
for library in $imports; do
  case "${library,,}" in
    kernel32.dll | msvcrt.dll | bcrypt.dll) ;;
    *) fail "imports from $library" ;;
  esac
done

# ---- TLS directory ----

# Input sections of the link map as "name address size file", one a line (a
# long name stands on a line of its own, the rest on the next).
sections="$(awk '
  /^ [.][^ ]*$/ { name = $1; next }
  name != "" && /^ +0x[0-9a-f]+ +0x[0-9a-f]+ / { print name, $1, $2, $3; name = ""; next }
  /^ [.][^ ]+ +0x[0-9a-f]+ +0x[0-9a-f]+ / { print $1, $2, $3, $4 }
  { name = "" }' "$map")"

# The compiler's own runtime: the mingw-w64 C runtime, libgcc and libstdc++.
from_runtime() {
  grep -Eq '(^|/)(libmingw32|libmingwex|libmsvcrt|libgcc|libgcc_eh|libstdc\+\+)\.a\(|(^|/)(dll)?crt2\.o$' <<<"$1"
}

# COUNT little-endian 32-bit words of the image from virtual address START, in hex.
words() {
  i686-w64-mingw32-objdump -s --start-address="$1" --stop-address="$(($1 + 4 * $2))" "$dll" |
    awk '/^ [0-9a-f]+ / { n = split(substr($0, 11, 35), w, " "); for (i = 1; i <= n; i++) print w[i] }' |
    sed -E 's/^(..)(..)(..)(..)$/\4\3\2\1/' | head -n "$2"
}

# The input section of the map that holds ADDRESS: "name file".
section_at() {
  awk -v at="$(($1))" '
    function hex(text,   i, n) {
      n = 0
      for (i = 3; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return n
    }
    { start = hex($2); size = hex($3)
      if (size > 0 && at >= start && at < start + size) { print $1, $4; exit } }' <<<"$sections"
}

# Thread-local data is native (.tls sections) or emulated: every access to an
# emulated variable calls __emutls_get_address, which the map's cross-reference
# table lists with each file that calls it.
while read -r name address size file; do
  from_runtime "$file" || fail "thread-local data $name from $file"
done < <(grep -E '^[.]tls' <<<"$sections")
grep -q '^Cross Reference Table' "$map" || fail "the link map has no cross-reference table (-Wl,--cref)"
while read -r file; do
  from_runtime "$file" || fail "thread-local variables in $file"
done < <(awk '/^[^ ]/ { symbol = $1; first = 1 }
              symbol == "__emutls_get_address" { if (!first) print $1; first = 0 }' \
           "$map" | sed 's/^ *//' | grep -v '^$' || true)

image_base="0x$(awk '/^ImageBase/ { print $2 }' <<<"$headers")"
tls_rva=0
read -r tls_rva _ < <(awk '/Thread Storage Directory/ { print "0x" $3, "0x" $4 }' <<<"$headers") || true
callback_names=""
if [ "$((tls_rva))" -ne 0 ]; then
  mapfile -t tls < <(words "$((image_base + tls_rva))" 6)
  [ "${#tls[@]}" -eq 6 ] || fail "the TLS directory cannot be read"
  [ "$((0x${tls[4]:-1}))" -eq 0 ] || fail "the TLS template asks for zero fill"
  if [ "$((0x${tls[3]:-0}))" -ne 0 ]; then
    # The callbacks: addresses up to the first zero.
    for callback in $(words "$((0x${tls[3]}))" 16); do
      [ "$((0x$callback))" -eq 0 ] && break
      read -r section file < <(section_at "0x$callback") || true
      if [ -z "${file:-}" ] || ! from_runtime "$file"; then
        fail "TLS callback at 0x$callback is not the runtime's (${file:-nowhere in the map})"
      else
        callback_names+=" $(basename "$file")"
      fi
      file=""
    done
  fi
fi

[ "$status" -eq 0 ] && echo "$dll: PE32 i386 DLL, exports $(echo $exports), imports $(echo $imports), TLS callbacks only the runtime's:${callback_names:- none}"
exit "$status"
