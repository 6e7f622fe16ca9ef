#!/usr/bin/env bash
# Times vrxport against the safe-rewrite floor (bench/rewrite_floor.cpp) in
# the test machine, on the guest's own tmpfs and through NFSv3, NFSv4.2 and
# SMB 3.1.1 mounts of it (tests/machine/shares.sh), and counts the calls that
# reach the server per file. Run on the host; it boots the machine and runs
# itself there as the job. See bench/README.md.
#
#   bench/shares.sh [--files N] [--size SIZE] [--rounds N] [--vrxport PATH]... [--trace]
#     --files N       files in the set (60)
#     --size SIZE     bytes per file, K/M suffixes allowed (64K)
#     --rounds N      timed runs of each command on each mount (5)
#     --vrxport PATH  time this binary (the guest reaches the host's files);
#                     given more than once, each in turn in the same boot,
#                     named by the folder it lies in
#     --trace         also trace one run on each share over 3 files: which
#                     system call sent which request (trace-PROTOCOL.txt)
# packages: nfs-kernel-server nfs-common samba cifs-utils iproute2 perl
set -euo pipefail

files=60
size=64K
rounds=5
vrxports=()
trace=0
while [ $# -gt 0 ]; do
    case $1 in
    --files) files=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --vrxport) vrxports+=("$(realpath "$2")"); shift 2 ;;
    --trace) trace=1 trace_option=(--trace); shift ;;
    *) sed -n '8,17s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-bench

# On the host: build, then boot the machine with this script as its job.
if [ -z "${MACHINE_RESULTS:-}" ]; then
    bash "$root/scripts/deps.sh" cmake make g++ perl
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVRXPORT_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target vrxport rewrite_floor >/dev/null
    [ ${#vrxports[@]} -gt 0 ] || vrxports=("$build/vrxport")
    tools=()
    for vrxport in "${vrxports[@]}"; do tools+=(--vrxport "$vrxport"); done
    exec bash "$root/tests/machine/guest.sh" --results "$root/build/machine/shares-bench" \
        "$0" --files "$files" --size "$size" --rounds "$rounds" "${tools[@]}" \
        ${trace_option[@]+"${trace_option[@]}"}
fi

# In the guest, as the machine's job.
# shellcheck source=tests/machine/shares.sh
source "$root/tests/machine/shares.sh"
floor=$build/bench/rewrite_floor
start_shares
MOUNTS=(tmpfs nfs3 nfs4 smb3)

set_dir=/tmp/bench-set
mkdir -p "$set_dir"
perl "$here/make_set.pl" "$set_dir" "$(numfmt --from=iec "$size")" "$files" clean 64
# Each build timed is named by the folder it lies in; the first is the one
# whose output is checked and traced.
declare -A tool_of
commands=()
for vrxport in "${vrxports[@]}"; do
    name=$(basename "$(dirname "$vrxport")")
    [ ${#vrxports[@]} -gt 1 ] || name=vrxport
    tool_of[$name]=$vrxport
    commands+=("$name")
    echo "== $name: $vrxport"
done
vrxport=${vrxports[0]}
commands+=(floor)
echo "== $files files of $size, $rounds rounds"

# fresh MOUNT: puts the VER200 set in a new directory on the server, as
# another machine would, so that no client has it in its caches, and names
# it in `dir` as the mount reaches it (the tmpfs itself for tmpfs).
runs=0
fresh() {
    runs=$((runs + 1))
    cp -r "$set_dir/v200" "$SHARE_EXPORT/$runs"
    if [ "$1" = tmpfs ]; then dir=$SHARE_EXPORT/$runs; else dir=/mnt/$1-a/$runs; fi
}

# timed COMMAND...: seconds the command takes in `dir`.
timed() {
    local start=$EPOCHREALTIME
    (cd "$dir" && "$@" >/dev/null)
    awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN {printf "%.4f", end - start}'
}

# run NAME: one run of the build NAME, or of the floor.
run() {
    if [ "$1" = floor ]; then "$floor" vuro*.vrx; else "${tool_of[$1]}"; fi
}

: >/tmp/times.tsv
for round in $(seq "$rounds"); do
    # The commands take turns in a new order each round: a run that always
    # came after another would carry what that one left behind.
    shift_by=$(((round - 1) % ${#commands[@]}))
    order=("${commands[@]:shift_by}" "${commands[@]:0:shift_by}")
    for mount in "${MOUNTS[@]}"; do
        for command in "${order[@]}"; do
            fresh "$mount"
            seconds=$(timed run "$command")
            printf '%s\t%s\t%s\n' "$mount" "$command" "$seconds" >>/tmp/times.tsv
        done
    done
    # The output of the last upgrade on each mount is what the local build makes.
    for mount in "${MOUNTS[@]}"; do
        for vrxport in "${vrxports[@]}"; do
            fresh "$mount"
            (cd "$dir" && "$vrxport" >/dev/null)
            diff -r "$dir" "$set_dir/up" >/dev/null ||
                { echo "$vrxport's output on $mount differs from the expected files" >&2; exit 1; }
        done
    done
    vrxport=${vrxports[0]}
    echo "   round $round of $rounds done"
done
cp /tmp/times.tsv "$MACHINE_RESULTS/times.tsv"

median() {
    awk -F'\t' -v m="$1" -v c="$2" '$1 == m && $2 == c {print $3}' /tmp/times.tsv | sort -g |
        awk '{t[NR] = $1} END {print NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2}'
}

echo
echo "Medians of $rounds runs, $files files of $size (seconds):"
printf '  %-6s %-16s %9s %9s %8s\n' mount build time floor "/ floor"
for mount in "${MOUNTS[@]}"; do
    base=$(median "$mount" floor)
    for command in "${commands[@]}"; do
        [ "$command" != floor ] || continue
        up=$(median "$mount" "$command")
        awk -v m="$mount" -v c="$command" -v up="$up" -v base="$base" \
            'BEGIN {printf "  %-6s %-16s %9.3f %9.3f %8.2f\n", m, c, up, base, up / base}'
    done
done | tee "$MACHINE_RESULTS/ratios.txt"

# Calls that reach the server, per file, for one run of each command: the NFS
# client's count of each operation it sent (/proc/self/mountstats), the SMB
# client's count of each request it sent (/proc/fs/cifs/Stats).
nfs_ops() {
    awk -v mnt="$1" '
        $1 == "device" { inside = ($5 == mnt) }
        inside && /per-op statistics/ { ops = 1; next }
        inside && ops && NF > 1 && $1 ~ /:$/ { sub(":", "", $1); if ($2 > 0) print $1, $2 }
    ' /proc/self/mountstats
}
smb_ops() {
    # The client's count of requests by command, one table a connection,
    # summed over both mounts (the second does nothing here). The counters
    # by name further down count some requests under the wrong name.
    awk 'BEGIN { split("NEGOTIATE SESSION_SETUP LOGOFF TREE_CONNECT TREE_DISCONNECT CREATE " \
                       "CLOSE FLUSH READ WRITE LOCK IOCTL CANCEL ECHO QUERY_DIRECTORY " \
                       "CHANGE_NOTIFY QUERY_INFO SET_INFO OPLOCK_BREAK", name, " ") }
        /SMB3 CMD/ { table = 1; next }
        table && NF == 0 { table = 0 }
        table && $1 ~ /^[0-9]+$/ { count[name[$1 + 1]] += $2 }
        END { for (command in count) if (count[command] > 0) print command, count[command] }
    ' /proc/fs/cifs/Stats
}
ops() { if [ "$1" = smb3 ]; then smb_ops; else nfs_ops "/mnt/$1-a"; fi; }

# per_file BEFORE AFTER: each operation's count per file, the nonzero ones.
per_file() {
    join -a2 -e0 -o 0,1.2,2.2 <(sort "$1") <(sort "$2") |
        awk -v n="$files" '$3 > $2 { d = ($3 - $2) / n; t += d; printf " %s %.1f", $1, d }
                           END { printf " | total %.1f\n", t }'
}

echo
echo "Calls reaching the server per file, one run each:"
for mount in nfs3 nfs4 smb3; do
    for command in "${commands[@]}"; do
        fresh "$mount"
        sync
        ops "$mount" >/tmp/before
        (cd "$dir" && run "$command" >/dev/null)
        ops "$mount" >/tmp/after
        printf '  %-5s %-16s%s\n' "$mount" "$command" "$(per_file /tmp/before /tmp/after)"
    done
done | tee "$MACHINE_RESULTS/calls.txt"

# trace_run MOUNT: one run on 3 files, with the system calls it makes and the
# requests that go out while each is under way (requests the client sends
# from a worker thread, such as NFS's WRITE, RENAME and OPEN, do not show).
trace_run() {
    local tracing=/sys/kernel/tracing event
    mountpoint -q "$tracing" || mount -t tracefs nodev "$tracing"
    fresh "$1"
    find "$dir" -name 'vuro*.vrx' ! -name 'vuro00[0-2].vrx' -delete
    echo 0 >"$tracing/tracing_on"
    : >"$tracing/trace"
    : >"$tracing/set_event"
    for event in 'syscalls:*' sunrpc:rpc_request cifs:smb3_enter cifs:smb3_cmd_enter; do
        echo "$event" >>"$tracing/set_event"
    done
    (cd "$dir" && echo "$BASHPID" >"$tracing/set_event_pid" && echo 1 >"$tracing/tracing_on" &&
        exec "$vrxport" >/dev/null)
    echo 0 >"$tracing/tracing_on"
    : >"$tracing/set_event_pid"
    grep -v -E 'sys_exit|sys_(mmap|mprotect|brk|rt_sig|munmap|arch_prctl|set_tid|rseq|prlimit|set_robust|getrandom|pread64|access|execve)' \
        "$tracing/trace" | sed -E 's/^ *[^ ]+ +\[[0-9]+\] [^ ]+ +[0-9.]+: //' >"$MACHINE_RESULTS/trace-$1.txt"
}

if [ "$trace" -eq 1 ]; then
    for mount in nfs3 nfs4 smb3; do trace_run "$mount"; done
    echo "Traces of one run over 3 files: trace-nfs3.txt, trace-nfs4.txt, trace-smb3.txt in the results"
fi
