#!/usr/bin/env bash
# Records every write, flush and FUA write that reaches the disk while the
# tool converts a data set up and back down: for the Nth name in
# POWERCUT_DISKS ("ext4 xfs btrfs ext4-nofsync"), counting from 0, the host
# attached a disk with serial dataN, which holds a file system of the type the
# name begins with (ext4.writeback and ext4.nodelalloc: ext4 mounted with
# data=writeback or nodelalloc) and the data set in its directory set/, and an empty disk
# logN (a serial has at most 20 characters, too few for some names). The data
# disk is used through the kernel's log-writes target, which writes the log to
# the log disk; marks name the moments each run starts and ends. The names of
# the controls, which the host's check must catch, end in -nofsync (the tool
# with every fsync made a no-op by the preload library tests/failing_calls.cpp)
# or -nofilesync (only the data files' fsync skipped, the directory's kept).
# The host replays the logs (scripts/power-cuts.sh). POWERCUT_TOOL names the
# tool (build/vrxport); each run's status, time and output go to the results.
# packages: dmsetup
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
    case $name in
    *-nofsync) preloaded=(LD_PRELOAD="$preload" VRXPORT_FAIL=skip-fsync) ;;
    *-nofilesync) preloaded=(LD_PRELOAD="$preload" VRXPORT_FAIL=skip-file-fsync) ;;
    esac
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

index=0
for name in $POWERCUT_DISKS; do
    started=$SECONDS
    data=$(disk_with_serial "data$index")
    log=$(disk_with_serial "log$index")
    index=$((index + 1))
    dmsetup create "powercut-$name" --table "0 $(blockdev --getsz "$data") log-writes $data $log"
    dmsetup mknodes "powercut-$name" # no udev here to make /dev/mapper/NAME
    mkdir -p "/mnt/$name"
    options=defaults
    case $name in
    ext4.writeback*) options=data=writeback ;;
    ext4.nodelalloc*) options=nodelalloc ;;
    ext4.noautodaalloc*) options=noauto_da_alloc ;;
    esac
    mount -t "${name%%[.-]*}" -o "$options" "/dev/mapper/powercut-$name" "/mnt/$name"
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
