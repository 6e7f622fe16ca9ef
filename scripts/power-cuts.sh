#!/usr/bin/env bash
# Power cuts: every state a power cut could leave the disk in while the tool
# converts a data set up and back down, checked on ext4, xfs and btrfs.
#
# The test machine (tests/machine/guest.sh) runs the tool on a disk seen
# through the kernel's log-writes target, which logs every write, flush and
# FUA write that reaches the disk, with marks where each run starts and ends
# (tests/machine/jobs/power-cuts.sh). On the host, tests/log_replay rebuilds
# from the log and a copy of the starting image every state to check: at each
# flush and FUA write, just before each flush, in the middle of each span
# between flushes and at the marks; then, per span, with single writes of the
# span lost and with random subsets of them lost, as a disk's write cache may
# lose them. Each state is loop-mounted, which lets its journal recover, and
# checked:
#   - every data file is wholly its old or wholly its new content, and none is
#     missing or empty;
#   - nothing else is there but temp.vrx;
#   - once a run has ended with status 0, every file is new and nothing else
#     is there (and before the first run, every file is old).
# Controls must be caught, that is, a state that breaks these rules found: the
# tool with every fsync made a no-op (-nofsync), and with the data files'
# fsync skipped but the directory's kept (-nofilesync), through the preload
# library tests/failing_calls.cpp. ext4 hides the latter by itself: it writes
# a file's data before a rename that replaces another file commits, unless
# mounted with noauto_da_alloc.
# Last, the simple cut: qemu killed at a random moment of a run, the image
# mounted on the host and checked the same way.
#
# Usage: scripts/power-cuts.sh [--full] [--tool PATH] [--cuts N] [--disks NAMES] [--keep]
#   (default)   ext4 with 20 files, xfs and btrfs with 4, every state; the
#               controls ext4-nofsync and xfs-nofilesync; 2 cuts. 3 to 10
#               minutes on 2 shared cores
#   --full      ext4, xfs and btrfs with 225 files each, every state, more
#               random subsets; ext4 mounted with data=writeback, nodelalloc
#               and noauto_da_alloc, 20 files; every control on each file
#               system, checked whole; 12 cuts. One to two hours
#   --tool PATH the tool to test (build/vrxport, built here)
#   --cuts N    qemu kills
#   --disks "NAME..."  record only these: ext4, xfs, btrfs, ext4.writeback,
#               ext4.nodelalloc, ext4.noautodaalloc, each optionally followed
#               by -nofsync or -nofilesync (20 files, unless the run's own
#               table says otherwise)
#   --keep      keep the work directory (images, logs, plans, bad states)
# POWERCUT_SEED fixes the random subsets. Needs root (loop mounts). Exits 1
# if any state is bad, a control is not caught or a cut leaves a bad image.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh g++ cmake make libgtest-dev e2fsprogs xfsprogs btrfs-progs

full=0
tool=$root/build/vrxport
cuts=
keep=0
only=
while [ $# -gt 0 ]; do
    case $1 in
    --full) full=1; shift ;;
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --disks) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n 's/^# Usage: //p' "$0" >&2; exit 2 ;;
    esac
done

# What is recorded, by disk name (FS[.MOUNT-OPTION][-CONTROL], as above), and
# the number of files of each set.
declare -A files
if [ "$full" -eq 1 ]; then
    disks="ext4 xfs btrfs ext4.writeback ext4.nodelalloc ext4.noautodaalloc"
    disks+=" ext4-nofsync xfs-nofsync btrfs-nofsync"
    disks+=" ext4.noautodaalloc-nofilesync xfs-nofilesync btrfs-nofilesync"
    files=([ext4]=225 [xfs]=225 [btrfs]=225)
    subsets=16
    cuts=${cuts:-12}
else
    disks="ext4 xfs btrfs ext4-nofsync xfs-nofilesync"
    files=([ext4]=20 [xfs]=4 [btrfs]=4 [xfs-nofilesync]=4)
    subsets=4
    cuts=${cuts:-2}
fi
[ -z "$only" ] || disks=$only
for name in $disks; do files[$name]=${files[$name]:-20}; done
seed=${POWERCUT_SEED:-$RANDOM}
cut_files=20

cmake --preset release >/dev/null
cmake --build --preset release --target vrxport log_replay failing_calls >/dev/null
replay=$root/build/tests/log_replay
[ -x "$tool" ] || { echo "power-cuts: no tool at $tool" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/power-cuts.XXXXXX")
mnt=$work/mnt
states=$work/states # the state images, on a tmpfs of their own
mkdir -p "$mnt" "$states"
mount -t tmpfs -o size=2g power-cuts "$states"
cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    umount "$states" || umount -l "$states"
    if [ "$keep" -eq 1 ]; then echo "power-cuts: work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
begin=$SECONDS
echo "== power cuts: tool $tool, seed $seed$([ "$full" -eq 1 ] && echo ", full run")"

# The data sets, in the three forms a file can have: before the upgrade, after
# it, and after the downgrade. The tool under test makes the expected forms.
# make_set DIR COUNT: VER200 files of sizes from 400 bytes to 20 KiB (some
# small enough for btrfs to keep them inline), with bare LF line ends that the
# upgrade turns into CR LF, so that a file cut or mixed anywhere is seen.
make_set() {
    mkdir -p "$1"
    awk -v dir="$1" -v count="$2" 'BEGIN {
        filler = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        for (n = 0; n < count; ++n) {
            file = sprintf("%s/vuro%03d.vrx", dir, n)
            printf "200\r\n%d\r\n", n * 7919 - 500000 >file
            lines = 10 + (n * 37) % 400
            for (line = 0; line < lines; ++line)
                printf "file %d line %d %s\n", n, line, substr(filler, 1, (n * 13 + line * 7) % 61) >file
            close(file)
        }
    }'
}
refs=$work/refs
for count in $(printf '%s\n' "${files[@]}" "$cut_files" 4 | sort -un); do # 4: the checker's own check
    sets=$refs/$count
    make_set "$sets/old" "$count"
    cp -a "$sets/old" "$sets/up"
    (cd "$sets/up" && "$tool" >/dev/null)
    cp -a "$sets/up" "$sets/down"
    (cd "$sets/down" && "$tool" -r >/dev/null)
    for form in old up down; do (cd "$sets/$form" && md5sum vuro*.vrx) >"$sets/$form.sums"; done
done

# check_state DIR COUNT FORM...: prints what is wrong with the data set of
# COUNT files in DIR, one line each, if each file must have one of the FORMs
# (old, up, down). temp.vrx may be there only while a run is under way, where
# two forms are allowed. Files are told apart by their MD5 sums: fast, and
# nothing here tries to forge one.
check_state() {
    local dir=$1 sets=$refs/$2 form
    shift 2
    {
        for form in "$@"; do sed "s/^/$form /" "$sets/$form.sums"; done
        echo --
        find "$dir" -mindepth 1 -maxdepth 1 -printf '%y %s %f\n'
        echo --
        (cd "$dir" && find . -maxdepth 1 -type f -name 'vuro*.vrx' -exec md5sum {} +)
    } | awk -v forms="$*" -v temp_allowed=$(($# > 1)) '
        $0 == "--" { ++part; next }
        part == 0 { allowed[$3 " " $2] = 1; expected[$3] = 1; next }
        part == 1 { type[$3] = $1; size[$3] = $2; next }
        { sub(/^\.\//, "", $2); hash[$2] = $1 }
        END {
            for (name in expected)
                if (!(name in type)) print name " is missing"
            for (name in type) {
                if (!(name in expected)) {
                    if (name != "temp.vrx" || !temp_allowed) print "stray " name
                } else if (type[name] != "f") {
                    print name " is not a regular file"
                } else if (size[name] == 0) {
                    print name " is empty"
                } else if (!((name " " hash[name]) in allowed)) {
                    print name " is not wholly " forms " (" size[name] " bytes)"
                }
            }
        }' | sort
}

# The checker must see each kind of fault, and pass a sound set: a set half
# converted, with temp.vrx, in a run; then each fault made in a copy of it.
checker_fault() { # NAME FORMS EXPECTED-LINE COMMAND...: the fault COMMAND makes in the set
    local name=$1 forms=$2 expected=$3 found
    shift 3
    rm -rf "$work/checker" && cp -a "$refs/4/old" "$work/checker"
    cp "$refs/4/up/vuro001.vrx" "$refs/4/up/vuro003.vrx" "$work/checker/"
    echo partial >"$work/checker/temp.vrx"
    (cd "$work/checker" && "$@")
    # shellcheck disable=SC2086 # the forms, one word each
    found=$(check_state "$work/checker" 4 $forms)
    if [ "$found" != "$expected" ]; then
        echo "power-cuts: the checker is wrong on a set with $name: it says '$found'," \
            "not '$expected'" >&2
        exit 1
    fi
}
checker_fault "nothing wrong" "old up" "" true
checker_fault "an empty file" "old up" "vuro002.vrx is empty" truncate -s 0 vuro002.vrx
size() { stat -c %s "$refs/4/$1"; }
checker_fault "a file cut short" "old up" "vuro003.vrx is not wholly old up (4000 bytes)" \
    truncate -s 4000 vuro003.vrx
checker_fault "two forms in one file" "old up" \
    "vuro003.vrx is not wholly old up ($(size up/vuro003.vrx) bytes)" \
    dd if=../refs/4/old/vuro003.vrx of=vuro003.vrx bs=1000 count=1 conv=notrunc status=none
checker_fault "a file missing" "old up" "vuro000.vrx is missing" rm vuro000.vrx
checker_fault "a stray file" "old up" "stray vuro004.vrx" cp vuro000.vrx vuro004.vrx
checker_fault "a directory for a file" "old up" "vuro002.vrx is not a regular file" \
    eval 'rm vuro002.vrx && mkdir vuro002.vrx'
checker_fault "temp.vrx after a run" "up" "$(printf '%s\n' 'stray temp.vrx' \
    "vuro000.vrx is not wholly up ($(size old/vuro000.vrx) bytes)" \
    "vuro002.vrx is not wholly up ($(size old/vuro002.vrx) bytes)")" true

# The forms allowed after the last mark: none yet, a run under way or ended.
forms_after() {
    case $1 in
    -) echo old ;;
    up-start) echo old up ;;
    up-end) echo up ;;
    down-start) echo up down ;;
    *) echo down ;; # down-end, then the target's own mark when it is removed
    esac
}

# make_image NAME FS COUNT: a file system image with the set in set/.
make_image() {
    local image=$work/$1.img
    case $2 in
    ext4) truncate -s 64M "$image" && mkfs.ext4 -q -F "$image" ;;
    xfs) truncate -s 300M "$image" && mkfs.xfs -q -f "$image" ;; # no smaller xfs
    btrfs) truncate -s 128M "$image" && mkfs.btrfs -q -f "$image" >/dev/null ;;
    esac
    mount -o loop "$image" "$mnt"
    cp -a "$refs/$3/old" "$mnt/set"
    umount "$mnt"
}

# 1. Record: one boot of the test machine, one disk pair per name.
qemu_disks=()
index=0
for name in $disks; do
    make_image "$name" "${name%%[.-]*}" "${files[$name]}"
    # The guest writes to the image; the replays start from this copy.
    cp --sparse=always "$work/$name.img" "$work/$name.start"
    truncate -s 1G "$work/$name.log"
    for kind in data log; do
        file=$work/$name.img
        [ "$kind" = log ] && file=$work/$name.log
        qemu_disks+=(--qemu -drive --qemu "file=$file,if=none,id=$kind-$name,format=raw,cache=unsafe"
            --qemu -device --qemu "virtio-blk-pci,drive=$kind-$name,serial=$kind$index")
    done
    index=$((index + 1))
done
start=$SECONDS
if ! bash tests/machine/guest.sh --results "$work/recording" --env "POWERCUT_DISKS=$disks" \
    --env "POWERCUT_TOOL=$tool" "${qemu_disks[@]}" power-cuts >"$work/recording.console" 2>&1; then
    cat "$work/recording.console"
    echo "power-cuts: FAILED: the recording did not finish" >&2
    exit 1
fi
sed 's/^/   /' "$work/recording/runs"
echo "== recorded in $((SECONDS - start)) s"

# 2. Replay and check. check_recording NAME: every state of its plan; a
# control stops at the first bad one, but in the full run.
failed=()
summary=()
check_recording() {
    local name=$1 count=${files[$1]} log=$work/$1.log control=0 checked=0 bad=0 start=$SECONDS
    local label mark span_start end skipped at=0 problems
    [[ $name == *-no*sync ]] && control=1
    "$replay" list "$log" >"$work/$name.entries"
    for mark in up-start up-end down-start down-end; do
        if ! grep -q " mark 0 0 $mark\$" "$work/$name.entries"; then
            echo "power-cuts: FAILED: $name: the log has no mark $mark" >&2
            failed+=("$name")
            return
        fi
    done
    "$replay" plan "$log" --subsets "$subsets" --seed "$seed" >"$work/$name.plan"
    cp --sparse=always "$work/$name.start" "$states/master.img"
    while read -r -u 3 label mark span_start end skipped; do
        if [ "$span_start" -ne "$at" ]; then
            "$replay" apply "$log" "$states/master.img" "$at" "$span_start"
            at=$span_start
        fi
        cp --sparse=always "$states/master.img" "$states/state.img"
        # shellcheck disable=SC2086 # the entries left out, one word each
        "$replay" apply "$log" "$states/state.img" "$span_start" "$end" $skipped
        checked=$((checked + 1))
        if ! problems=$(mount -t "${name%%[.-]*}" -o loop "$states/state.img" "$mnt" 2>&1); then
            problems="cannot be mounted: $problems"
        else
            # shellcheck disable=SC2046 # the forms, one word each
            problems=$(check_state "$mnt/set" "$count" $(forms_after "$mark"))
            umount "$mnt"
        fi
        rm -f "$states/state.img"
        if [ -n "$problems" ]; then
            bad=$((bad + 1))
            echo "$label (after mark $mark): $problems" >>"$work/$name.bad"
            [ "$control" -eq 1 ] && [ "$full" -eq 0 ] && break
        fi
    done 3<"$work/$name.plan"
    local entries flushes
    entries=$(wc -l <"$work/$name.entries")
    flushes=$(grep -c -E '^[0-9]+ [a-z,]*(flush|fua)' "$work/$name.entries" || true)
    local line="$name: $count files, $entries log entries, $flushes flush/FUA; $checked states checked, $bad bad, $((SECONDS - start)) s"
    summary+=("$line")
    echo "== $line"
    if [ "$control" -eq 1 ]; then
        if [ "$bad" -eq 0 ]; then
            echo "   FAILED: the control (fsync skipped) was not caught" >&2
            failed+=("$name")
        else
            echo "   caught, as it must be, first at: $(head -n 2 "$work/$name.bad" | tr '\n' ' ')"
        fi
    elif [ "$bad" -gt 0 ]; then
        head -n 20 "$work/$name.bad" | sed 's/^/   BAD /' >&2
        failed+=("$name")
    fi
}
for name in $disks; do check_recording "$name"; done

# 3. The simple cut: qemu killed outright while the tool runs, again and
# again on a fresh image; its writes to the image file survive, as they would
# in a host's page cache. cut N FS
cut() {
    local n=$1 fs=$2 name=cut-$1 results=$work/cut-$1 delay guest problems
    make_image "$name" "$fs" "$cut_files"
    bash tests/machine/guest.sh --results "$results" --env "POWERCUT_FS=$fs" --env "POWERCUT_TOOL=$tool" \
        --qemu -drive --qemu "file=$work/$name.img,if=none,id=cut,format=raw" \
        --qemu -device --qemu "virtio-blk-pci,drive=cut,serial=data-cut" \
        power-cut-kill >"$work/$name.console" 2>&1 &
    guest=$!
    local waited=0
    while [ ! -f "$results/converting" ] && [ "$waited" -lt 1200 ] && kill -0 "$guest" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
    done
    delay=$((RANDOM % 4000))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    if [ ! -f "$results/converting" ] || ! kill -KILL "$(cat "$results/qemu.pid")" 2>/dev/null; then
        wait "$guest" || true
        cat "$work/$name.console"
        echo "power-cuts: FAILED: cut $n: the guest was not converting when it was to be killed" >&2
        failed+=("$name")
        return
    fi
    wait "$guest" || true # guest.sh reports the killed guest as a failure
    if ! problems=$(mount -t "$fs" -o loop "$work/$name.img" "$mnt" 2>&1); then
        problems="cannot be mounted: $problems"
    else
        # A run up from the old form or from the down form, or a run down.
        problems=$(check_state "$mnt/set" "$cut_files" old up)
        [ -n "$problems" ] && problems=$(check_state "$mnt/set" "$cut_files" up down)
        umount "$mnt"
    fi
    local line="cut $n: $fs, killed ${delay} ms into round $(($(cat "$results/rounds" 2>/dev/null || echo 0) + 1))"
    if [ -n "$problems" ]; then
        echo "== $line: BAD: $problems" >&2
        failed+=("$name")
    else
        echo "== $line: sound"
    fi
    summary+=("$line: $([ -n "$problems" ] && echo BAD || echo sound)")
    rm -f "$work/$name.img"
}
fs_list=(ext4 xfs btrfs)
for ((n = 1; n <= cuts; ++n)); do cut "$n" "${fs_list[$(((n - 1) % 3))]}"; done

echo "== power cuts, seed $seed, $((SECONDS - begin)) s in all:"
printf '   %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "power-cuts: FAILED: ${failed[*]}" >&2
    exit 1
fi
