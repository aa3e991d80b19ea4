#!/usr/bin/env bash
# What a 32-bit Windows host relies on in the built DLL, read from its headers:
# a PE32 DLL for i386, exactly the five entry points exported under their plain
# names, and imports from KERNEL32, the C runtime (msvcrt) and CNG (bcrypt, for
# random bytes) only, all parts of Windows, so that it loads on a Windows machine
# with nothing else installed.
#   check_dll.sh VR8PDF.del
set -euo pipefail
dll="$1"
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

[ "$status" -eq 0 ] && echo "$dll: PE32 i386 DLL, exports $(echo $exports), imports $(echo $imports)"
exit "$status"
