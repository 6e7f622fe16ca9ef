#!/usr/bin/env bash
# The schedule explorer (tests/explore/) on real shares: run A works in
# one client mount of the export, run B in the other mount of the same
# export (tests/machine/shares.sh: two mounts a protocol, with their own
# caches and connections, as two client machines would have), the editor
# through one of them, and the explorer sets up and checks each schedule's
# directory on the server's own path. The clients' caches, the servers'
# locks and their stamps are real; the scheduler's points are the same as
# on a local file system. Each protocol is explored with the client's
# default attribute caching and at its two extremes:
#   default  the mount options of shares.sh
#   noac     no attribute cache (NFS: noac; SMB: actimeo=0)
#   long     attributes and lookups cached for a minute (NFS: actimeo=60,
#            lookupcache=all; SMB: actimeo=60), stale through a whole schedule
#
#   explore-share.sh [--tool PATH] [--full] [--caches C,C] [--editor a|b] [--controls]
#                    [--no-plan] [PROTOCOL...] [-- EXPLORE-OPTIONS...]
#     --tool PATH   the tool to explore (build/vrxport)
#     --full        the full plan (every scenario at K=1 on every cache
#                   setting): hours under emulation
#     --caches C,C  the cache settings (default,noac,long)
#     PROTOCOL      nfs3, nfs4, nfs4-hosts or smb3 (nfs3, nfs4 and smb3);
#                   nfs4 is one host's two mounts, one NFSv4 client to the
#                   server, nfs4-hosts two hosts' (shares.sh)
#     --controls    the planted faults of tests/mutants/share/ too, built by
#                   the host (scripts/mutants.sh --build-only share/NAME): each
#                   explored on its protocol, cache setting and editor's mount
#                   (`share: PROTOCOL [CACHE [a|b]]`) with its options
#                   (`explore:`), and caught when a schedule breaks, where
#                   the tool itself holds
#     --no-plan     the controls alone
#     --editor a|b  with `--`: the editor works through that mount (default:
#                   the server's path)
#     -- ...        passed to the explorer in place of the plan, on each
#                   protocol and cache setting given: e.g. to replay a
#                   schedule, -- --scenario two-upgrades --replay 'A40 B3 A9'
# Exits 1 when a schedule breaks the invariant.
# packages: nfs-kernel-server nfs-common samba cifs-utils iproute2
set -euo pipefail

tool=$PWD/build/vrxport
full=0
caches=default,noac,long
editor=-
controls=0
plan=1
protocols=()
passed=()
while [ $# -gt 0 ]; do
    case $1 in
    --tool) tool=$2; shift 2 ;;
    --full) full=1; shift ;;
    --caches) caches=$2; shift 2 ;;
    --editor) editor=$2; shift 2 ;;
    --controls) controls=1; shift ;;
    --no-plan) plan=0; shift ;;
    nfs3 | nfs4 | nfs4-hosts | smb3) protocols+=("$1"); shift ;;
    --) shift; passed=("$@"); break ;;
    *) echo "explore-share.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# shellcheck source=tests/machine/shares.sh
source tests/machine/shares.sh
[ ${#protocols[@]} -gt 0 ] || protocols=("${SHARES[@]}")
explore=("$PWD/build/tests/explore" --preload "$PWD/build/tests/libschedule_points.so" --tool "$tool")

# cache_options PROTOCOL SETTING: the client's options of the setting.
cache_options() {
    case $1:$2 in
    *:default) ;;
    nfs*:noac) echo noac ;;
    smb3:noac) echo actimeo=0 ;;
    nfs*:long) echo actimeo=60,lookupcache=all ;;
    smb3:long) echo actimeo=60 ;;
    *) echo "explore-share.sh: no cache setting $2" >&2; return 2 ;;
    esac
}

# The plan, one line an exploration: the cache settings it runs on ("all",
# one, or one of one protocol: smb3:long), the mount the editor works
# through (a or b; "-" without one), and the explorer's options.
# Preemptions are tried only before the calls where runs on two machines
# decide who goes: the claim's create and its looks, locks, renames and
# removals. A replayed schedule is a regression case of what a share
# exploration found.
DECIDING=openat,rename,unlink,flock,fcntl,lstat,statx
bounded_plan() {
    cat <<EOF
all	-	--scenario two-upgrades --bound 1 --preempt-at rename,unlink --random 2
all	-	--scenario two-upgrades-then-downgrade --bound 1 --preempt-at openat,rename,unlink,lstat --random 2
smb3:long	-	--scenario two-upgrades --replay A38,B1
default	-	--scenario upgrade-downgrade,one-killed --bound 1 --preempt-at openat,rename --random 2
noac	a	--scenario edit-in-place --bound 1 --preempt-at fstat,read,rename --random 2
long	-	--scenario leftover-writable,leftover-read-only --bound 1 --preempt-at unlink,rename --random 1
long	b	--scenario save-by-rename --bound 1 --preempt-at lstat,stat,rename --random 2
EOF
}
full_plan() {
    cat <<EOF
all	-	--scenario two-upgrades,two-upgrades-then-downgrade,upgrade-downgrade,one-killed --bound 1 --preempt-at $DECIDING
all	-	--scenario leftover-writable,leftover-read-only,leftover-directory,leftover-read-locked --bound 1 --preempt-at $DECIDING
all	a	--scenario edit-in-place,save-by-rename --bound 1 --preempt-at lstat,stat,fstat,read,rename
all	b	--scenario edit-in-place,save-by-rename --bound 1 --preempt-at lstat,stat,fstat,read,rename
EOF
}

# explore_on PROTOCOL CACHE EDITOR OPTION...: the explorer with run A in
# mount a of that setting, run B in mount b, the editor in mount EDITOR (or
# on the server's path: -), the directory on the server's path; its status.
explore_on() {
    local protocol=$1 cache=$2 editor=$3 top=explore-$1-$2 editing=()
    shift 3
    # samba serves the mount's user, root here, who may write any file, and
    # its client shows every file with the mount's mode: no leftover there is
    # read-only to a run.
    [ "$protocol" != smb3 ] || editing=(--except leftover-read-only)
    [ "$editor" = - ] || editing+=(--editor-through "/mnt/$protocol-$cache-$editor/$top")
    [ "$editor" = - ] || echo "   (the editor through mount $editor)"
    "${explore[@]}" --scratch "$SHARE_EXPORT/$top" "${editing[@]}" \
        --through "/mnt/$protocol-$cache-a/$top,/mnt/$protocol-$cache-b/$top" "$@"
}

# mount_setting PROTOCOL CACHE: the two mounts of that cache setting,
# /mnt/PROTOCOL-CACHE-a and -b, made once.
mount_setting() {
    local protocol=$1 cache=$2 side options
    options=$(cache_options "$protocol" "$cache")
    mkdir -p "$SHARE_EXPORT/explore-$protocol-$cache"
    for side in a b; do
        [ ! -e "/mnt/$protocol-$cache-$side" ] || continue
        if [ "$cache" != default ] || [ ! -e "/mnt/$protocol-$side" ]; then
            share_mount "$protocol" "/mnt/$protocol-$cache-$side" "$options"
        else
            ln -sfn "/mnt/$protocol-$side" "/mnt/$protocol-$cache-$side"
        fi
    done
}

# control_holds_on_tool PROTOCOL CACHE OPTION...: the exploration that
# caught a control, on the tool itself and drawing its first few schedules,
# where the caught one lies: it must hold there, so that the fault lies in
# the planted slip, not in the share. (A control's schedule is no schedule
# of the tool itself: their calls differ.)
control_holds_on_tool() {
    local status=0
    explore_on "$@" --random 3 >/tmp/tool.log 2>&1 || status=$?
    grep -v '^    ' /tmp/tool.log
    return $status
}

# The planted faults: each must be caught, with the schedule it reports.
run_controls() {
    local mutant name share protocol cache editor args status missed
    for mutant in tests/mutants/share/*.mutant; do
        name=$(basename "$mutant" .mutant)
        share=$(sed -n 's/^share: //p' "$mutant")
        args=$(sed -n 's/^explore: //p' "$mutant")
        read -r protocol cache editor <<<"$share"
        cache=${cache:-default}
        editor=${editor:--}
        missed=$(sed -n 's/^missed: //p' "$mutant")
        if [ -n "$missed" ] && [ $full = 0 ]; then
            echo "== control $name: missed by the bounded plan ($missed); caught by $(sed -n 's/^caught-by: //p' "$mutant")"
            continue
        fi
        mount_setting "$protocol" "$cache"
        echo "== control $name: $protocol, $cache caching: $args"
        status=0
        # shellcheck disable=SC2086 # the mutant's options, one a word
        explore_on "$protocol" "$cache" "$editor" --tool "$PWD/build/mutants/bin/share/$name/vrxport" \
            --stop-at-first $args >/tmp/control.log 2>&1 || status=$?
        grep -v '^    ' /tmp/control.log | head -40
        if [ $status = 1 ] && grep -q 'breaks the invariant' /tmp/control.log; then
            echo "control $name: caught"
            # shellcheck disable=SC2086 # the mutant's options, one a word
            control_holds_on_tool "$protocol" "$cache" "$editor" --stop-at-first $args ||
                failures+=("the tool itself breaks where control $name was caught")
        else
            echo "control $name: NOT caught (status $status)"
            failures+=("control $name not caught")
        fi
    done
}

failures=()
start_shares
echo "== shares up at $(cut -d' ' -f1 /proc/uptime) s"
for protocol in "${protocols[@]}"; do
    [ $plan = 1 ] || break
    for cache in ${caches//,/ }; do
        options=$(cache_options "$protocol" "$cache")
        mount_setting "$protocol" "$cache"
        start=$SECONDS
        echo "== $protocol, $cache caching${options:+ ($options)}: run A through /mnt/$protocol-$cache-a, B through -b"
        if [ ${#passed[@]} -gt 0 ]; then
            explore_on "$protocol" "$cache" "$editor" "${passed[@]}" ||
                failures+=("$protocol $cache: ${passed[*]}")
        else
            while IFS=$'\t' read -r on plan_editor args; do
                [ "$on" = all ] || [ "$on" = "$cache" ] || [ "$on" = "$protocol:$cache" ] || continue
                # shellcheck disable=SC2086 # the plan's options, one a word
                explore_on "$protocol" "$cache" "$plan_editor" $args ||
                    failures+=("$protocol $cache: $args")
            done < <(if [ $full = 1 ]; then full_plan; else bounded_plan; fi)
        fi
        echo "== $protocol, $cache caching: $((SECONDS - start)) s"
    done
done

[ $controls = 0 ] || run_controls

if [ ${#failures[@]} -gt 0 ]; then
    echo "== explore-share: FAILED (replay a schedule with scripts/explore.sh --share PROTOCOL --caches SETTING -- --scenario S --replay '...'):"
    printf '   %s\n' "${failures[@]}"
    exit 1
fi
echo "== explore-share: passed"
