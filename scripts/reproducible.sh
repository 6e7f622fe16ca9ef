#!/usr/bin/env bash
# Builds the release artifacts of the last commit twice, from two clones in
# directories of different names and depths, at different times, with
# different umasks and time zones, and checks that both give the same
# SHA256SUMS: no time, owner, order or path of a build reaches an artifact.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
commit=$(git rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clones=("$work/one/vrxport" "$work/two/a/longer/path/to/vrxport-sources")
settings=("022 UTC" "077 America/New_York")
for index in 0 1; do
    clone=${clones[$index]}
    read -r mask zone <<<"${settings[$index]}"
    echo "== release.sh in $clone (umask $mask, TZ=$zone)"
    (
        umask "$mask"
        git clone -q --no-local "$PWD" "$clone"
        git -C "$clone" checkout -q "$commit"
        TZ=$zone bash "$clone/scripts/release.sh"
    ) >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
done
if ! diff -u "${clones[0]}/dist/SHA256SUMS" "${clones[1]}/dist/SHA256SUMS"; then
    echo "the two builds of $commit differ" >&2
    exit 1
fi
# The artifacts of this tree, when it is the commit itself, are the same too.
if [ -f dist/SHA256SUMS ] && [ -z "$(git status --porcelain)" ]; then
    diff -u dist/SHA256SUMS "${clones[0]}/dist/SHA256SUMS" ||
        { echo "dist/ of this tree differs from the clones' builds" >&2; exit 1; }
    echo "dist/ of this tree holds the same bytes"
fi
cat "${clones[0]}/dist/SHA256SUMS"
echo "the same bytes from both clones of $commit, in $((SECONDS - start)) s"
