#!/usr/bin/env bash
# Checks the documents unpacked from one release artifact, as a user finds
# them. GUIDE is the user's guide, MANUAL the manual page (.1 or rendered
# .html), OTHER any further text shipped beside them; each may be gzipped.
# An OTHER that is a manual page too (.7, or rendered .html) is checked as
# MANUAL is.
# - The guide is vrxport's, and holds no build or test command and no path
#   into the sources, which the artifact does not hold.
# - Each manual page carries the release's date, DATE (YYYY-MM-DD).
# - Every line of every document ends as LINE_END says: crlf (Windows) or lf.
# - Every link in a document (Markdown or HTML) leads to a file beside it, or
#   to an anchor of its own: nothing that the artifact does not hold.
# - The guide and the manual are the edition for the artifact's platform,
#   Windows for crlf and Linux for lf: no platform mark is left in them, and
#   neither carries the other platform's detail: the Windows ones name no
#   signal, no /proc, no head, no ext4 or vfat clock, no FIFO and no record
#   lock; the Linux ones no DACL, junction, named mutex, cmd.exe or
#   PowerShell, and say nothing of what happens "on Windows" (the download
#   table names the Windows files, as a release holds them). The Windows
#   guide checks the download with certutil, which every Windows has.
# - Statements once found false stay fixed: the guide promises no ACL back
#   as it was after two members' round trip; the manual does not say that
#   temp.vrx exists only while a file is converted; a find loop's name
#   pattern is the one its prose names; a sudo install has a way without.
# Usage: shipped_documents.sh crlf|lf DATE GUIDE MANUAL [OTHER...]
set -euo pipefail
line_end=$1 date=$2 guide=$3 manual=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "$1: $2" >&2
    failures=$((failures + 1))
}
# The text of a document, unpacked if gzipped.
text() { gzip -dcf "$1"; }

text "$guide" >"$scratch/guide"
head -n 1 "$scratch/guide" | grep -qE '^(# )?vrxport\>' || fail "$guide" "not vrxport's user's guide"
if grep -nE '(^|[^[:alnum:]_.-])(scripts|docs|bench|src|tests|cmake)/|\<(cmake|ctest)\>' "$scratch/guide"; then
    fail "$guide" "build commands or paths into the sources (above)"
fi

# The manual pages: MANUAL, and every OTHER that is one.
manuals=("$manual")
for document in "${@:5}"; do
    case $document in
    *.[1-9] | *.[1-9].gz | *.html) manuals+=("$document") ;;
    esac
done
for page in "${manuals[@]}"; do
    case $page in
    *.html*) shown_date=$(text "$page" | sed -n 's|.*<td class="foot-date">\([^<]*\)</td>.*|\1|p') ;;
    *) shown_date=$(text "$page" | sed -n '1s/^\.TH [^ ]* [^ ]* \([^ ]*\) .*/\1/p') ;;
    esac
    [ "$shown_date" = "$date" ] || fail "$page" "dated '$shown_date', not the release's $date"
done

# The words of a document as a reader sees them: an HTML page without its
# style sheet and tags.
words() {
    case $1 in
    *.html*) text "$1" | sed -e '/<style>/,/<\/style>/d' -e 's/<[^>]*>//g' ;;
    *) text "$1" ;;
    esac
}
n=0
for page in "${manuals[@]}"; do
    n=$((n + 1))
    words "$page" >"$scratch/manual-words.$n"
done
for document in "$scratch/guide" "$scratch"/manual-words.*; do
    name=$guide
    case $document in
    */manual-words.*) name=${manuals[$((${document##*.} - 1))]} ;;
    esac
    if grep -nE 'for (Linux|Windows) only: (from here|up to here)' "$document"; then
        fail "$name" "platform marks left in it (above)"
    fi
    if [ "$line_end" = crlf ] &&
        grep -nE '\<SIG[A-Z]+\>|/proc\>|\<head\>|echo \$\?|\<(ext4|vfat|FIFOs?|record lock)\>|\<[Oo]n Linux\>' "$document"; then
        fail "$name" "Linux matters in a Windows text (above)"
    fi
    if [ "$line_end" = lf ] &&
        grep -nE '\<(DACL|icacls|junction|named mutex|cmd\.exe|PowerShell|Ctrl-Break)\>|\<[Oo]n Windows\>' "$document"; then
        fail "$name" "Windows matters in a Linux text (above)"
    fi
done
if [ "$line_end" = crlf ]; then
    grep -q 'certutil -hashfile' "$scratch/guide" || fail "$guide" "no download check that works on every Windows"
else
    grep -q 'sha256sum' "$scratch/guide" || fail "$guide" "no download check"
fi
if grep -n 'ACL back as it was' "$scratch/guide"; then
    fail "$guide" "promises the ACL back as it was after a round trip, which it is not (above)"
fi
if cat "$scratch"/manual-words.* | tr '\r\n' '  ' | grep -oE 'exists +only +while +a +file +is +(being +)?converted'; then
    fail "$manual" "says temp.vrx exists only while a file is converted; a run holds it for its whole pass"
fi
while IFS= read -r pattern; do
    grep -qF "\`$pattern\`" "$scratch/guide" ||
        fail "$guide" "a loop looks for '$pattern', which its prose does not name"
done < <(sed -n "s/.*find .* -name '\([^']*\)'.*/\1/p" "$scratch/guide")
if grep -q '^sudo install' "$scratch/guide" && ! grep -q '^install .*~/\.local/bin' "$scratch/guide"; then
    fail "$guide" "installs the tarball with sudo only, with no way for a user without it"
fi

# The Windows guide reads as plain text in Notepad.
if [ "$line_end" = crlf ]; then
    bash "$(dirname "$0")/plain_text.sh" "$scratch/guide" "$guide" || fail "$guide" "not plain text (above)"
fi

shift 2
for document in "$@"; do
    text "$document" >"$scratch/document"
    [ -s "$scratch/document" ] || fail "$document" "empty"
    case $line_end in
    crlf) lines_wrong=$(grep -c -v $'\r$' "$scratch/document" || true) ;;
    lf) lines_wrong=$(grep -c $'\r' "$scratch/document" || true) ;;
    *) echo "line end crlf or lf, not $line_end" >&2; exit 2 ;;
    esac
    [ "$lines_wrong" -eq 0 ] || fail "$document" "$lines_wrong lines do not end in $line_end"

    # Markdown targets and HTML href and src attributes.
    targets=$( (grep -oE '\]\([^)]*\)' "$scratch/document" | sed 's/^](\(.*\))$/\1/'
        grep -oE '(href|src)="[^"]*"' "$scratch/document" | sed 's/^[a-z]*="\(.*\)"$/\1/') || true)
    while IFS= read -r target; do
        [ -n "$target" ] || continue
        case $target in
        \#*) grep -qF "id=\"${target#\#}\"" "$scratch/document" ||
            fail "$document" "link to $target, an anchor it does not have" ;;
        *:*) fail "$document" "link to $target, outside the artifact" ;;
        *) [ -e "$(dirname "$document")/${target%%#*}" ] ||
            fail "$document" "link to $target, which the artifact does not hold" ;;
        esac
    done <<<"$targets"
done
[ "$failures" -eq 0 ] || exit 1
echo "documents: the guide, the manual of $date, $line_end line ends, no link out: $*"
