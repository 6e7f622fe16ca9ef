#!/usr/bin/env bash
# deb_releases.sh GUIDE DEB...
# Each Debian package installs on every release the guide names for it. The
# guide's download table has a row per package, its "for" column naming
# releases ("Debian 12, Ubuntu 24.04 or later"), or "the same" as the row
# above. A package's Depends may name only the C library, whose version bound
# must be met by the C library of each named release: apt refuses the
# package where it is not. A release this table does not know, or a
# dependency other than libc6, fails the check until it is added here.
set -euo pipefail
guide=$1
shift

# The C library of each release, as its archive has it.
declare -A libc=([Debian 11]=2.31 [Debian 12]=2.36 [Ubuntu 20.04]=2.31 [Ubuntu 22.04]=2.35
    [Ubuntu 24.04]=2.39)

failed=0
for deb in "$@"; do
    arch=$(dpkg-deb --field "$deb" Architecture)
    depends=$(dpkg-deb --field "$deb" Depends)
    # The "for" column of this package's row, or of the row above when it says "the same".
    cell=$(awk -F'|' -v name="_$arch.deb\`" '
        index($2, name) { print (previous != "" && $3 ~ /^ *the same/) ? previous : $3; exit }
        /^\| `/ { previous = $3 }' "$guide")
    mapfile -t releases < <(grep -oE '(Debian [0-9]+|Ubuntu [0-9]+\.[0-9]+)' <<<"$cell")
    if [ ${#releases[@]} -eq 0 ]; then
        echo "$deb: the guide names no release for it (its row: '$cell')" >&2
        failed=1
        continue
    fi
    bound=""
    IFS=',' read -ra clauses <<<"$depends"
    for clause in "${clauses[@]}"; do
        clause=$(xargs <<<"$clause")
        if [[ $clause =~ ^libc6\ \(\>=\ ([^\)]+)\)$ ]]; then
            bound=${BASH_REMATCH[1]}
        else
            echo "$deb: depends on '$clause', which this check cannot compare with the releases" >&2
            failed=1
        fi
    done
    [ -n "$bound" ] || { echo "$deb: no libc6 version bound in '$depends'" >&2; failed=1; continue; }
    for release in "${releases[@]}"; do
        if [ -z "${libc[$release]:-}" ]; then
            echo "$deb: the guide names $release, whose C library this check does not know" >&2
            failed=1
        elif dpkg --compare-versions "${libc[$release]}" ge "$bound"; then
            echo "$deb: libc6 (>= $bound): installs on $release (${libc[$release]})"
        else
            echo "$deb: libc6 (>= $bound): does NOT install on $release (${libc[$release]}), which the guide names" >&2
            failed=1
        fi
    done
done
exit "$failed"
