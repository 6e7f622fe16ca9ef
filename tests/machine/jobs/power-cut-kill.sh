#!/usr/bin/env bash
# Converts the data set on the disk with serial data-cut (a file system of
# type POWERCUT_FS, the set in its directory set/) up and down, again and
# again, until the host kills qemu at a moment of its choosing; the host then
# mounts the disk image and checks it (scripts/power-cuts.sh). The results
# get "converting" once the first run is under way. POWERCUT_TOOL names the
# tool (build/vrxport).
set -euo pipefail
tool=${POWERCUT_TOOL:-$MACHINE_ROOT/build/vrxport}

disk=
for block in /sys/block/vd*; do
    [ "$(cat "$block/serial" 2>/dev/null)" = data-cut ] && disk=/dev/${block##*/}
done
[ -n "$disk" ] || { echo "power-cut-kill: no disk with serial data-cut" >&2; exit 1; }
mkdir -p /mnt/cut
mount -t "$POWERCUT_FS" "$disk" /mnt/cut
cd /mnt/cut/set
echo converting >"$MACHINE_RESULTS/converting"
for ((round = 1; ; ++round)); do
    "$tool" >/dev/null
    "$tool" -r >/dev/null
    echo "$round" >"$MACHINE_RESULTS/rounds"
done
