#!/usr/bin/env bash
# Runs the end-to-end suite of the release build (tool_tests; the torture
# tests are not part of it) once on each of xfs, btrfs, NTFS (ntfs-3g) and
# ext4 with 128-byte inodes, whose times are whole seconds, and the tests of
# versions saved during a run on vfat (two-second times, and none of the
# owners, modes and links the rest of the suite needs), with its scratch
# directories on a small sparse image made for the run and loop-mounted; the
# image is unmounted and removed afterwards, whatever happened. A file system
# that cannot be mounted here (not root, no loop device, no driver) is passed
# over with a message; a test that fails on any of them fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ cmake make libgtest-dev xfsprogs btrfs-progs ntfs-3g e2fsprogs dosfstools \
    acl attr

# The suite and the tool it runs.
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

work=$(mktemp -d)
chmod 755 "$work" # the ownership tests run the tool as other users
mnt=$work/mnt
cleanup() {
    # A suite killed midway can leave a test's own tmpfs mounted inside.
    if mountpoint -q "$mnt"; then umount -R "$mnt" || umount -l "$mnt"; fi
    rm -rf "$work"
}
trap cleanup EXIT

failed=()
# run_on NAME TYPE SIZE MOUNT-OPTIONS MKFS...: the suite on a fresh image;
# `tests=FILTER run_on ...` runs the tests the filter names alone.
run_on() {
    local name=$1 type=$2 size=$3 options=$4 start=$SECONDS status=0
    shift 4
    local image=$work/$name.img
    truncate -s "$size" "$image" # sparse: only what is written takes room
    "$@" "$image" >"$work/mkfs.log" 2>&1 || { cat "$work/mkfs.log"; return 1; }
    mkdir "$mnt"
    if ! mount -t "$type" -o "loop,$options" "$image" "$mnt" 2>"$work/mount.log"; then
        echo "== $name: cannot be mounted here, passed over: $(tr '\n' ' ' <"$work/mount.log")"
        rmdir "$mnt"
        rm -f "$image"
        return 0
    fi
    # Like /tmp: open to the other users the tests run as (vfat: by its
    # mount options, as it keeps no modes).
    [ "$type" = vfat ] || chmod 1777 "$mnt"
    echo "== tool_tests ${tests:+$tests }on $name ($size image)"
    TMPDIR=$mnt VRXPORT_TOOL=$PWD/build/vrxport build/tests/tool_tests --gtest_brief=1 \
        --gtest_filter="${tests:-*}" || status=$?
    umount "$mnt"
    rmdir "$mnt"
    rm -f "$image"
    [ "$status" -eq 0 ] || failed+=("$name")
    echo "== $name: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
}

# The largest test holds a 64 MiB file and its converted copy at once, about
# 135 MiB. mkfs.xfs takes nothing under 300 MB and keeps a large log, and xfs
# allocates ahead of growing files: 384 MiB leaves it room.
run_on xfs xfs 384M defaults mkfs.xfs -q
run_on btrfs btrfs 300M defaults mkfs.btrfs -q
# permissions: ntfs-3g then keeps modes and owners, so read-only files exist.
run_on ntfs ntfs-3g 256M permissions mkntfs -q -F -f
# Times to the second: a save in place within the second of a file's last
# change leaves its stamp as it was.
run_on ext4-coarse ext4 256M defaults mkfs.ext4 -q -F -I 128
tests='ConcurrencyTest.AVersion*' run_on vfat vfat 256M umask=0 mkfs.vfat

[ ${#failed[@]} -eq 0 ] || { echo "tool_tests failed on: ${failed[*]}" >&2; exit 1; }
