#!/usr/bin/env bash
# Checks the documents unpacked from one release artifact, as a user finds
# them. GUIDE is the user's guide, MANUAL the manual page (.1 or rendered
# .html), OTHER any further text shipped beside them; each may be gzipped.
# - The guide is vrxport's, and holds no build or test command and no path
#   into the sources, which the artifact does not hold.
# - The manual page carries the release's date, DATE (YYYY-MM-DD).
# - Every line of every document ends as LINE_END says: crlf (Windows) or lf.
# - Every link in a document (Markdown or HTML) leads to a file beside it, or
#   to an anchor of its own: nothing that the artifact does not hold.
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
head -n 1 "$scratch/guide" | grep -q '^# vrxport' || fail "$guide" "not vrxport's user's guide"
if grep -nE '(^|[^[:alnum:]_.-])(scripts|docs|bench|src|tests|cmake)/|\<(cmake|ctest)\>' "$scratch/guide"; then
    fail "$guide" "build commands or paths into the sources (above)"
fi

text "$manual" >"$scratch/manual"
case $manual in
*.html*) shown_date=$(sed -n 's|.*<td class="foot-date">\([^<]*\)</td>.*|\1|p' "$scratch/manual") ;;
*) shown_date=$(sed -n '1s/^\.TH [^ ]* [^ ]* \([^ ]*\) .*/\1/p' "$scratch/manual") ;;
esac
[ "$shown_date" = "$date" ] || fail "$manual" "dated '$shown_date', not the release's $date"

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
