#!/usr/bin/env bash
# The Windows installer under Wine, in the Wine prefix the caller started
# (scripts/wine.sh): installed for the machine with msiexec /i /qn, it puts
# the files of the .zip in C:\Program Files\vrxport and that folder on the
# system Path, so that a new cmd.exe finds vrxport by name; run so, it does
# what the native build does (tests/same_as_native.sh). Removed with msiexec
# /x /qn, it leaves nothing behind: no folder, no Path entry, no entry among
# the installed programs.
# Usage: windows_installer.sh MSI ZIP_DIR NATIVE_TOOL SAMPLES_DIR
set -euo pipefail
msi=$1 zip_dir=$2 native_tool=$3 samples=$4
: "${WINEPREFIX:?start_wine first}"
folder="$WINEPREFIX/drive_c/Program Files/vrxport"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The system Path as the registry holds it, for the next program started.
system_path() { wine reg query "$environment" /v Path | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
# The entries of the installed programs that are vrxport's.
installed_entries() { wine reg query "$uninstall" /s | tr -d '\r' | grep -c 'DisplayName.*vrxport' || true; }

[ ! -e "$folder" ] || { echo "$folder is there before the installation" >&2; exit 1; }
path_before=$(system_path)

echo "== msiexec /i $(basename "$msi") /qn"
wine msiexec /i "$(winepath -w "$msi")" /qn
diff -u <(ls "$zip_dir") <(ls "$folder")
for file in "$zip_dir"/*; do
    cmp "$file" "$folder/${file##*/}"
done
[ "$(system_path)" = "$path_before;C:\\Program Files\\vrxport\\" ] ||
    { echo "system Path after the installation: $(system_path)" >&2; exit 1; }
[ "$(installed_entries)" -eq 1 ] || { echo "vrxport is not among the installed programs" >&2; exit 1; }
echo "the files of the .zip in C:\\Program Files\\vrxport, the folder at the end of the system Path"

echo "== vrxport by name from a new cmd.exe"
bash "$(dirname "$0")/same_as_native.sh" "$native_tool" "$samples" wine cmd /c vrxport | tail -n 1

echo "== msiexec /x $(basename "$msi") /qn"
wine msiexec /x "$(winepath -w "$msi")" /qn
[ ! -e "$folder" ] || { echo "$folder is left after the removal:" >&2; ls -la "$folder" >&2; exit 1; }
# Windows Installer takes the appended entry out with the separator it put
# before it; Wine's takes out the entry and a separator after it only, and
# keeps that one ';' (one more at each removal, under Wine alone).
path_after=$(system_path)
[ "${path_after%;}" = "$path_before" ] || { echo "system Path after the removal: $path_after" >&2; exit 1; }
[ "$(installed_entries)" -eq 0 ] || { echo "vrxport is still among the installed programs" >&2; exit 1; }
echo "removed: no folder, the system Path as before, no entry among the installed programs"
