#!/usr/bin/env bash
# Records every write, flush and FUA write that reaches the disk while the
# tool converts a data set up and back down: for each name in POWERCUT_DISKS
# ("ext4 xfs btrfs ext4-nofsync"), the host attached a disk with serial
# data-NAME, which holds a file system of the type the name begins with and
# the data set in its directory set/, and an empty disk log-NAME. The data
# disk is used through the kernel's log-writes target, which writes the log to
# the log disk; marks name the moments each run starts and ends. A name that
# ends in -nofsync runs the tool with every fsync made a no-op (the preload
# library tests/failing_calls.cpp), the control the host's check must catch.
# The host replays the logs (scripts/power-cuts.sh). POWERCUT_TOOL names the
# tool (build/vrxport); each run's status, time and output go to the results.
set -euo pipefail
tool=${POWERCUT_TOOL:-$MACHINE_ROOT/build/vrxport}
preload=$MACHINE_ROOT/build/tests/libfailing_calls.so
results=$MACHINE_RESULTS

modprobe dm-log-writes

disk_with_serial() {
    local block
    for block in /sys/block/vd*; do
        [ "$(cat "$block/serial" 2>/dev/null)" = "$1" ] && { echo "/dev/${block##*/}"; return; }
    done
    echo "power-cuts: no disk with serial $1" >&2
    return 1
}

# run NAME DIRECTION: one run of the tool in the data set, between two marks.
run() {
    local name=$1 direction=$2 status=0 start end
    local args=() preloaded=()
    [ "$direction" = down ] && args=(-r)
    [[ $name == *-nofsync ]] && preloaded=(LD_PRELOAD="$preload" VRXPORT_FAIL=skip-fsync)
    dmsetup message "powercut-$name" 0 mark "$direction-start"
    start=$(date +%s%N)
    (cd "/mnt/$name/set" && env "${preloaded[@]}" "$tool" "${args[@]}") \
        >"$results/$name-$direction.out" 2>&1 || status=$?
    end=$(date +%s%N)
    echo "$name $direction status $status in $(((end - start) / 1000000)) ms" | tee -a "$results/runs"
    [ "$status" -eq 0 ] || return 1
    # Only now did the run promise that every file is new and durable.
    dmsetup message "powercut-$name" 0 mark "$direction-end"
}

for name in $POWERCUT_DISKS; do
    started=$SECONDS
    data=$(disk_with_serial "data-$name")
    log=$(disk_with_serial "log-$name")
    dmsetup create "powercut-$name" --table "0 $(blockdev --getsz "$data") log-writes $data $log"
    dmsetup mknodes "powercut-$name" # no udev here to make /dev/mapper/NAME
    mkdir -p "/mnt/$name"
    mount -t "${name%%-*}" "/dev/mapper/powercut-$name" "/mnt/$name"
    run "$name" up
    run "$name" down
    umount "/mnt/$name"
    # A log that ran out of room stops logging and says so here.
    if dmsetup status "powercut-$name" | grep -q logging_disabled; then
        echo "power-cuts: $name: the log disk is full; the log is incomplete" >&2
        exit 1
    fi
    # Removing the target logs what was left unflushed, then its own mark.
    dmsetup remove "powercut-$name"
    echo "$name: recorded in $((SECONDS - started)) s"
done
echo done >"$results/recorded"
