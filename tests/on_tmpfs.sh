#!/bin/sh
# Runs the end-to-end suite's cases that FILTER names once more with their
# scratch directories on a tmpfs made for the run (mode 1777, like /tmp),
# unmounted and removed afterwards: a file system whose files keep no
# extended attributes and whose root others may write, where a platform
# layer can store what it is given otherwise than on ext4. Needs root for
# the mount; skipped (77) without it.
# Usage: on_tmpfs.sh FILTER SUITE
set -eu
filter=$1 suite=$2
[ "$(id -u)" -eq 0 ] || { echo "not root: no tmpfs can be mounted, skipped"; exit 77; }
dir=$(mktemp -d)
cleanup() {
    umount "$dir" 2>/dev/null || true
    rmdir "$dir"
}
trap cleanup EXIT
# The largest case converts a 64 MiB file beside its copy.
mount -t tmpfs -o size=256m,mode=1777 tmpfs "$dir" || { echo "no tmpfs here, skipped"; exit 77; }
TMPDIR=$dir "$suite" --gtest_brief=1 --gtest_filter="$filter"
