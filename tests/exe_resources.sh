#!/usr/bin/env bash
# vrxport.exe carries its version resource and its application manifest, and
# no debug section. Reads the .exe with wrestool (icoutils) and objdump.
# Usage: exe_resources.sh EXE VERSION OBJDUMP   (VERSION as MAJOR.MINOR.PATCH)
set -euo pipefail
exe=$1 version=$2 objdump=$3
command -v wrestool >/dev/null || { echo "skipped: wrestool (icoutils) is not installed"; exit 77; }
fail() { echo "$exe: $*" >&2; exit 1; }

# A 32-bit number as the four little-endian bytes of a resource, in hex.
le32() {
    local hex
    hex=$(printf '%08x' "$1")
    echo "${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}"
}

echo "== version resource"
resource=$(wrestool -x --raw --type=16 "$exe" | od -An -tx1 -v | tr -d ' \n')
IFS=. read -r major minor patch <<<"$version"
# VS_FIXEDFILEINFO: signature, structure version, then the file version and
# the product version, each as two numbers of two 16-bit parts.
fixed="bd04effe00000100$(le32 $((major << 16 | minor)))$(le32 $((patch << 16)))"
fixed+="$(le32 $((major << 16 | minor)))$(le32 $((patch << 16)))"
[[ $resource == *"$fixed"* ]] || fail "no fixed version $version in the version resource"
# The strings are UTF-16: with the NUL bytes taken out, each name runs into its value.
strings=$(wrestool -x --raw --type=16 "$exe" | tr -d '\000')
copyright=$(grep -m 1 '^Copyright ' "$(dirname "$0")/../LICENSE")
for pair in "FileVersion$version" "ProductVersion$version" "ProductNamevrxport" \
    "FileDescriptionVURO data file header converter" "LegalCopyright$copyright" \
    "OriginalFilenamevrxport.exe"; do
    [[ $strings == *"$pair"* ]] || fail "the version resource lacks '$pair'"
    echo "$pair"
done

echo "== application manifest"
manifest=$(wrestool -x --raw --type=24 --name=1 "$exe")
[ -n "$manifest" ] || fail "no application manifest"
for line in '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' \
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' \
    '>true</longPathAware>'; do
    grep -qF -- "$line" <<<"$manifest" || fail "the manifest lacks $line"
    echo "$line"
done

echo "== sections"
sections=$("$objdump" -h "$exe" | awk '$1 ~ /^[0-9]+$/ {print $2}')
echo $sections
! grep -q '^\.debug' <<<"$sections" || fail "debug sections are left in"
grep -qx '\.rsrc' <<<"$sections" || fail "no resource section"
echo "$exe: version $version, manifest, no debug section"
