#!/usr/bin/env bash
# Checks that a document reads as plain text, as the Windows guide must in
# Notepad: no Markdown left in it (no ``` fence, no table row, no heading
# #, no HTML comment, no mark of the build's; in prose no link syntax and no
# ** or `code` marks) and no line longer than 80 columns. Prose is what
# starts within the first 4 columns; a command is indented 4 or more, and is
# kept whole so that it can be copied: each one longer is named, with its
# length.
# Usage: plain_text.sh FILE [NAME]
#   NAME: what to call FILE in messages (FILE itself by default).
set -euo pipefail
file=${2:-$1}
export LC_ALL=C.UTF-8 # columns are characters
text=$(mktemp)
trap 'rm -f "$text"' EXIT
tr -d '\r' <"$1" >"$text"
failures=0
# Fails with the lines of the document that match the pattern.
none() {
    local what=$1 pattern=$2
    if grep -nE -- "$pattern" "$text" >&2; then
        echo "$file: $what (above)" >&2
        failures=$((failures + 1))
    fi
}
none 'a code fence' '^ *```'
none 'a table row' '^ *\||^ *:?-+:? *\| *:?-+'
none 'Markdown link syntax' '^ {0,3}[^ ].*(\]\(|\]\[|<https?:)'
none 'a Markdown heading' '^#{1,6} '
none 'bold or code marks in prose' '^ {0,3}[^ ].*(\*\*[^* ]|`[^` ][^`]*`)'
none 'an HTML comment' '<!--'
none 'a mark of the build' "for (Linux|Windows) only:|user's guide: leave out"
none 'prose longer than 80 columns' '^ {0,3}[^ ].{80,}'
# The commands past 80 columns: " LINE (COLUMNS)" each.
long=$( (grep -nE '^ {4,}.{77,}' "$text" || true) | while IFS=: read -r number line; do
    printf ' %s (%s)' "$number" "${#line}"
done)
[ "$failures" -eq 0 ] || exit 1
count=$(wc -w <<<"$long")
echo "$file: plain text, $(wc -l <"$text") lines, prose within 80 columns${long:+; $((count / 2)) command lines kept whole past 80 columns, at line (columns)$long}"
