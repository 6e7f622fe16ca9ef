#!/usr/bin/env bash
# Every schedule of runs at once, within a bound of preemptions: the real
# tool, two or three runs in one small directory, each stopped by the preload
# library tests/schedule_points.cpp before every call on shared state (names,
# contents, attributes, locks) while tests/explore/ picks who goes next,
# with the clocks the tool reads made virtual. Depth first, every schedule
# with at most K preemptions is run from scratch and checked: each data file
# wholly its old content or its own conversion, an edit made meanwhile lost
# only in the window rename leaves (after the last look of the run that
# replaced the file, before its rename), nothing left behind but what a
# killed run or an untouched leftover leaves, runs that meet staying out of
# each other (each refuses before it lists anything or goes through every
# file) while somebody goes through, each run's listing and status true to
# what it did, no run hung.
#
# Scenarios (explore --list): two upgrades; an upgrade and a downgrade; a
# leftover temp.vrx of each kind (writable, read-only, symbolic link, FIFO,
# directory, held by a reader's read lock); a third process that edits a data
# file in place or saves a new version over it by rename, with stamps to the
# nanosecond or on a file system's tick of 1 s or 2 s; run A killed at any
# point; calls that take time, so that a sleeper's deadline passes; two
# upgrades of one file; three runs.
#
# Controls, each of which must be caught with a replayable schedule, or the
# job fails:
#   - the tool as of commit f3d504d, built here from the history, with a
#     leftover link temp.vrx -> nowhere: a run installs another's empty file
#     (three preemptions, tried only before unlink, rename, flock and
#     getdents64 to keep the search short);
#   - the tool of --tool with every record lock and flock reporting success
#     without locking (the preload library's skip-locks): runs mix their work;
#   - the planted faults of tests/mutants/, each a slip in the claim, its
#     primitives or the change check, built from this tree and explored on
#     the scenarios that reach it (scripts/mutants.sh).
#
# Known faults (`known` below, none today): scenarios that break the
# invariant on the tool as it is, reported with their schedules but failing
# the job only with --strict, each with its reason beside it.
#
# On shares (--share): the same explorer inside the test machine, run A in
# one client mount of an NFS or SMB export and run B in the other mount of
# the same export, at the default attribute caching and at its extremes, and
# the planted faults of tests/mutants/share/ as controls
# (tests/machine/jobs/explore-share.sh; docs/development.md, "On shares").
#
# Usage: scripts/explore.sh [--tool PATH] [--full] [--strict] [--no-controls] [-- EXPLORE-OPTIONS...]
#        scripts/explore.sh --share nfs3,nfs4,smb [--caches default,noac,long] [--tool PATH]
#                           [--full] [--no-controls] [--editor a|b] [-- EXPLORE-OPTIONS...]
#   (default)     K=1 for every two-run scenario, K=1 schedules drawn at
#                 random for three runs and K=2 ones for two, K=3 before
#                 lstat, unlink, rename and flock for the leftovers nobody
#                 holds, K=3 before fcntl and rename on one file, K=2
#                 before close and flock with calls that take time, K=2
#                 before fcntl on a writable leftover where flock is refused
#                 on files, and the controls
#   --full        K=2 exhaustively for every two-run scenario, K=1 for the
#                 three-run ones, and the controls: hours
#   --tool PATH   the tool to explore (build/vrxport, built here)
#   --strict      the known faults fail the job too
#   --no-controls leave the controls out
#   --share P,P   in the test machine, on these shares (nfs3, nfs4, nfs4-hosts, smb):
#                 the bounded share plan (6 to 7 minutes), --full all of it
#                 (hours); --caches picks the cache settings; with `--`,
#                 --editor a|b has the editor work through that client
#                 mount (the server's own path otherwise)
#   -- ...        passed to the explorer as they stand, in place of the
#                 default plan: e.g. -- --scenario leftover-symlink --bound 2,
#                 or -- --scenario two-upgrades --replay 'A4 B102 +A9 B13 A43'
# Exits 1 when a schedule breaks the invariant or a control is not caught,
# and 3 when the explorer itself fails (any status of it but 0 and 1: a
# crash, a schedule it lost track of), which is said so and never counted
# as a schedule broken or a control caught.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh g++ cmake make

tool=$root/build/vrxport
full=0
controls=1
strict=0
known=
edits=edit-in-place,save-by-rename,edit-in-place-1s,save-by-rename-2s
passed=()
shares=
caches=default,noac,long
editor=-
while [ $# -gt 0 ]; do
    case $1 in
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --full) full=1; shift ;;
    --no-controls) controls=0; shift ;;
    --strict) strict=1; shift ;;
    --share) shares=$2; shift 2 ;;
    --caches) caches=$2; shift 2 ;;
    --editor) editor=$2; shift 2 ;;
    --) shift; passed=("$@"); break ;;
    *) echo "usage: $0 [--share P,P [--caches C,C]] [--tool PATH] [--full] [--strict] [--no-controls] [-- EXPLORE-OPTIONS...]" >&2; exit 2 ;;
    esac
done

# The explorer and the preload library, from this tree.
[ -f build/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build build -j2 --target explore schedule_points vrxport >/dev/null
explore=(build/tests/explore --preload build/tests/libschedule_points.so)

if [ -n "$shares" ]; then
    job=(--tool "$tool" --caches "$caches" --editor "$editor")
    [ $full = 0 ] || job+=(--full)
    for share in ${shares//,/ }; do
        case $share in
        nfs3 | nfs4 | nfs4-hosts) job+=("$share") ;;
        smb | smb3) job+=(smb3) ;;
        *) echo "explore.sh: no share $share (nfs3, nfs4, nfs4-hosts, smb)" >&2; exit 2 ;;
        esac
    done
    if [ $controls = 1 ] && [ ${#passed[@]} = 0 ]; then
        names=()
        for m in tests/mutants/share/*.mutant; do names+=("share/$(basename "$m" .mutant)"); done
        bash scripts/mutants.sh --build-only "${names[@]}" >/dev/null
        job+=(--controls)
    fi
    [ ${#passed[@]} = 0 ] || job+=(-- "${passed[@]}")
    timeout=1800
    [ $full = 0 ] || timeout=43200
    exec bash tests/machine/guest.sh --timeout $timeout --results build/machine/explore-share \
        explore-share "${job[@]}"
fi

# The runs' directory on a tmpfs where there is one: on a disk, their
# flushes and directory changes take half of each schedule's time.
scratch_in=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_in=/dev/shm; fi
scratch=$(mktemp -d $scratch_in/explore.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# explorer_failed STATUS WHAT: whether the explorer's STATUS is its own
# failure (anything but 0, every schedule held, and 1, one broke), said so.
explorer_failed() {
    [ "$1" != 0 ] && [ "$1" != 1 ] || return 1
    echo "explore.sh: THE EXPLORER ITSELF FAILED (status $1) $2: no schedule of it counts"
}

if [ ${#passed[@]} -gt 0 ]; then
    status=0
    "${explore[@]}" --tool "$tool" --scratch "$scratch/run" "${passed[@]}" || status=$?
    ! explorer_failed $status "on ${passed[*]}" || exit 3
    exit $status
fi

failed=0
own_failure=0
explore_with() {
    echo "== explore $*"
    local status=0
    "${explore[@]}" --tool "$tool" --scratch "$scratch/run" --except "$known" "$@" || status=$?
    if explorer_failed $status "on $*"; then own_failure=1; fi
    [ $status = 0 ] || failed=1
}
explore_known() {
    [ -n "$known" ] || return 0
    echo "== explore (known faults) $*"
    local status=0
    "${explore[@]}" --tool "$tool" --scratch "$scratch/run" --scenario "$known" "$@" || status=$?
    if explorer_failed $status "on the known faults"; then
        own_failure=1
        failed=1
    elif [ $status = 1 ]; then
        if [ $strict = 1 ]; then failed=1; else echo "known faults reported above (--strict fails on them)"; fi
    fi
}

start=$SECONDS
if [ $full = 1 ]; then
    explore_with --bound 2 --max-runs 2
    explore_known --bound 2
    explore_with --bound 1 --scenario three-upgrades,two-upgrades-one-downgrade
else
    explore_with --bound 1 --max-runs 2 --except "$known,$edits"
    # With an editor, K=1 where it decides: the runs preempted only before
    # their looks at a file and their renames, the editor before any call on
    # the edited file.
    explore_with --bound 1 --scenario "$edits" --preempt-at lstat,stat,fstat,read,rename
    explore_known --bound 1 --stop-at-first
    # Three runs: K=1 schedules drawn at random (--full: all).
    explore_with --bound 1 --random 200 --scenario three-upgrades,two-upgrades-one-downgrade
    # K=2: schedules drawn at random, their two preemptions anywhere.
    explore_with --bound 2 --random 150 --max-runs 2
fi
# K=3 where it is cheap: a leftover nobody holds, two runs, preemptions only
# before the calls that decide who takes it.
# The reader's leftover, whose runs pause between looks, has more of them
# than fit here: a minute, and the count of what it covered.
explore_with --bound 3 --scenario leftover-writable,leftover-read-locked \
    --preempt-at lstat,unlink,rename,flock --time-limit 60
# K=3 on one file before the holds and the renames: a run that holds, as a
# leftover, the file another has just made before that one holds it.
explore_with --bound 3 --scenario two-upgrades-one-file --preempt-at fcntl,rename
# K=2 with calls that take time, before closes and the mark: a run that
# starts between another's replacement and its next claim, and keeps it
# from that claim past the mark's wait unless it steps aside.
explore_with --bound 2 --scenario two-upgrades-slow-calls --preempt-at close,flock
# K=2 before the record locks where flock cannot be taken on a leftover, as
# on a share: two runs testing the same leftover, which each then holds as
# a reader would for a moment, look at it again.
explore_with --bound 2 --scenario leftover-writable --fault no-file-flock --preempt-at fcntl
echo "== explored in $((SECONDS - start)) s"

# A control is caught when the explorer reports a broken schedule (status 1)
# and the report holds `expected`.
control() {
    local name=$1 expected=$2
    shift 2
    echo "== control: $name"
    local status=0
    "${explore[@]}" --scratch "$scratch/control" --stop-at-first "$@" >"$scratch/control.log" 2>&1 ||
        status=$?
    cat "$scratch/control.log"
    if explorer_failed $status "on control $name"; then
        echo "control $name: NOT caught (the explorer failed)"
        own_failure=1
        failed=1
    elif [ $status = 1 ] && grep -q -- "$expected" "$scratch/control.log"; then
        echo "control $name: caught"
    else
        echo "control $name: NOT caught (status $status)"
        failed=1
    fi
}

if [ $controls = 1 ]; then
    control skip-locks "breaks the invariant" --tool "$tool" --fault skip-locks \
        --scenario two-upgrades --bound 2 --preempt-at unlink,rename,openat,fcntl,flock,statx,lstat
    old=build/explore-f3d504d
    if git cat-file -e 'f3d504d^{commit}' 2>/dev/null; then
        if [ ! -x $old/build/vrxport ]; then
            rm -rf $old
            mkdir -p $old/src
            git archive f3d504d | tar -x -C $old/src
            cmake -S $old/src -B $old/build -DCMAKE_BUILD_TYPE=Release -DVRXPORT_TESTS=OFF >/dev/null
            cmake --build $old/build -j2 --target vrxport >/dev/null
        fi
        # That tool removed a leftover link by design: the check that each run
        # meets it at its first file is left out, so that what is found is
        # the empty file.
        control leftover-link-f3d504d "(empty)" --tool $old/build/vrxport \
            --scenario leftover-symlink --bound 3 --preempt-at unlink,rename,flock,getdents64 \
            --any-leftover-removable
    else
        echo "control leftover-link-f3d504d: skipped, commit f3d504d is not in this clone's history"
    fi
    echo "== control: the planted faults (scripts/mutants.sh)"
    status=0
    bash scripts/mutants.sh || status=$?
    [ $status = 0 ] || failed=1
    [ $status != 3 ] || own_failure=1
fi
echo "== explore.sh took $((SECONDS - start)) s"
if [ $own_failure = 1 ]; then
    echo "explore.sh: the explorer itself failed (above): its failure is no finding"
    exit 3
fi
exit $failed
