#!/usr/bin/env bash
# Network file systems, for real: the guest exports a tmpfs to itself over
# NFSv3, NFSv4.2 and SMB 3.1.1 and mounts each export twice, as two client
# machines would (tests/machine/shares.sh). On each protocol:
#   - the end-to-end suite with its scratch directories on the share, but for
#     the cases listed below with the reason they cannot hold there;
#   - files saved through one mount are converted by the next run through
#     the other, though that client read the directory just before;
#   - on NFSv4.2, who may read and write a data file with ACL entries before
#     and after a run, as root or as a member of the file's group;
#   - rounds of two runs started at once, one through each mount, up and then
#     down, on a set of 59 small files that can all be told apart: after each
#     pair every file must be wholly its old or wholly its new form, nothing
#     else may be in the directory but temp.vrx, and each run must have
#     finished or stopped with "temp.vrx: Permission denied"; a single run
#     after the pair must finish the job and leave nothing but the data files.
#
#   network.sh [--rounds N] [--long] [--no-suite] [--no-rounds] [PROTOCOL...]
#     --rounds N  rounds per protocol (VRXPORT_ROUNDS, or 3)
#     --long      10 rounds, and the suite's slow cases too
#     PROTOCOL    nfs3, nfs4 or smb3 (all three)
# packages: nfs-kernel-server nfs-common samba cifs-utils iproute2 acl
set -euo pipefail

rounds=${VRXPORT_ROUNDS:-3}
long=0
suite=1
race=1
protocols=()
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --long) long=1; rounds=${VRXPORT_ROUNDS:-10}; shift ;;
    --no-suite) suite=0; shift ;;
    --no-rounds) race=0; shift ;;
    nfs3 | nfs4 | smb3) protocols+=("$1"); shift ;;
    *) echo "network.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# shellcheck source=tests/machine/shares.sh
source tests/machine/shares.sh
[ ${#protocols[@]} -gt 0 ] || protocols=("${SHARES[@]}")
tool=$PWD/build/vrxport
data_set=$PWD/build/tests/data_set
FILES=59
UNITS=1 # about 3 KiB a file

# The cases of the end-to-end suite left out on PROTOCOL, one a line: the
# case, a tab, why it cannot hold there.
skipped_cases() {
    case $1 in
    smb3)
        # samba offers SMB3 no POSIX extensions: the client shows every file
        # with the mount's owner and mode, and makes no FIFOs.
        cat <<'EOF'
FaultTest.AReadOnlyDataFileIsNeverReplaced	a chmod through an SMB mount does not reach the server (no POSIX extensions, and the tmpfs keeps no DOS attributes): the file stays writable
FaultTest.TheConvertedFileKeepsPermissionsAndOwner	SMB keeps no owner or permission bits
FaultTest.AnotherUsersFileKeepsItsOwnerOrIsLeftAlone	SMB keeps no owner or permission bits
FaultTest.AReadOnlyMediumStopsThePassAtTheTempFile	a chmod through an SMB mount does not reach the server: its read-only data file, the case beside the read-only medium, is writable there
TempFileModeTest.PermissionBitsThatCannotBeSetStopThePass	SMB shows every file with the mount's mode: temp.vrx has the data file's bits already, and no chmod is made
FaultTest.AnotherRunsTempFileIsNeverInstalled	SMB refuses to rename a file over one held open, so the preload library cannot swap temp.vrx
FaultTest.ALeftoverThatIsNoRegularFileIsRefusedAndLeftAsItIs	no FIFO can be made on SMB
FaultTest.NamesThatAreNotRegularFilesCountAsAbsent	no FIFO can be made on SMB
FaultTest.LinksInTheFileSetAreConvertedAndReplaced	no FIFO can be made on SMB
OwnershipTest.*	SMB shows every file as the mount's owner, whoever wrote it
FaultTest.ATempFileThatCannotBeWrittenStopsThePass	a chmod through an SMB mount does not reach the server: a read-only temp.vrx is writable there
FaultTest.DataFilesAreReadWithoutProc	no FIFO can be made on SMB
ConcurrencyTest.AVersionSavedDuringTheRunIsNeverOverwritten	SMB refuses to rename over or remove a file the tool holds open: the save itself is refused there
ConcurrencyTest.ATempFileLockedByAnotherRunStopsTheRun	SMB byte-range locks are mandatory: the test cannot read back the temp.vrx it holds locked (the run itself stops as it should)
ConcurrencyTest.AnotherRunAtTheTempFileIsNeitherInstalledNorRemoved	the preload library's stand-in for another run cannot put its temp.vrx in place: on SMB a removed file that the tool still holds open keeps its name until closed, so the stand-in's exclusive create fails and it aborts the tool; the rounds race two real clients
EOF
        ;;
    esac
    # Slow under emulation, and what they show on a share the rounds show too.
    [ "$long" -eq 1 ] || cat <<'EOF'
ConcurrencyTest.RunsStartedTogetherNeverMixTheirWork	quick run: 288 runs through one client take 90 s; the rounds race two clients (--long runs it)
ConversionTest.AFullSetGoesUpAndBackDownByteForByte	quick run: takes up to 90 s; the rounds take a whole set up and down (--long runs it)
EOF
}

failures=()
fail() {
    failures+=("$1")
    echo "FAILED: $1"
}

# run_suite PROTOCOL: the end-to-end suite in a scratch directory of the share.
run_suite() {
    local protocol=$1 scratch=/mnt/$1-a/suite filter="" name reason start=$SECONDS
    mkdir -p "$scratch"
    chmod 1777 "$scratch" # the ownership tests run the tool as other users
    while IFS=$'\t' read -r name reason; do
        [ -n "$name" ] || continue
        echo "   left out: $name: $reason"
        filter+=${filter:+:}$name
    done < <(skipped_cases "$protocol")
    echo "== $protocol: tool_tests in $scratch"
    if TMPDIR=$scratch VRXPORT_OTHER_CLIENT=/mnt/$protocol-b/suite VRXPORT_TOOL=$tool \
        build/tests/tool_tests --gtest_brief=1 \
        ${filter:+"--gtest_filter=-$filter"} \
        --gtest_output="json:$MACHINE_RESULTS/tool_tests-$protocol.json"; then
        echo "== $protocol: tool_tests passed in $((SECONDS - start)) s"
    else
        fail "$protocol: tool_tests"
    fi
}

# run_pair PROTOCOL DIR ARG...: two runs at once in DIR, one through each
# mount of the export. Sets `pair` to what each said ("a=STATUS (ERROR)"),
# counts the pair by how many runs finished, and adds a fault for a run that
# failed in any other way than the one allowed: stopping with "temp.vrx:
# Permission denied", status 1, having lost the directory to the other run.
run_pair() {
    local protocol=$1 dir=$2 side status error pids=() finished=0
    shift 2
    for side in a b; do
        (cd "/mnt/$protocol-$side/$dir" && exec "$tool" "$@") >"$MACHINE_RESULTS/$protocol-$round-$step-$side.out" 2>"/tmp/run-$side.err" &
        pids+=($!)
    done
    pair=""
    for side in a b; do
        status=0
        wait "${pids[0]}" || status=$?
        pids=("${pids[@]:1}")
        error=$(tr -d '\r' <"/tmp/run-$side.err")
        pair+="${pair:+ }$side=$status${error:+ ($error)}"
        [ -z "$error" ] || echo "$error" >>/tmp/errors
        case "$status:$error" in
        0:) finished=$((finished + 1)) ;;
        "1:temp.vrx: Permission denied") ;;
        *) faults+=("run $side: status $status${error:+, $error}") ;;
        esac
    done
    pairs_by_finished[finished]=$((pairs_by_finished[finished] + 1))
}

# check_set DIR FORM[,FORM] [--temp]: the set as the server holds it. Sets
# `summary` to the checker's count of forms, adds its findings to the
# faults, and marks the round as one in which files went wrong.
check_set() {
    local report line
    report=$("$data_set" check "$1" $FILES $UNITS "${@:2}") || files_wrong=1
    summary=$(tail -n1 <<<"$report" | sed 's/^[A-Za-z]*: [0-9]* files: //')
    while read -r line; do faults+=("$line"); done < <(grep -v '^FAULTS:\|^whole:' <<<"$report")
}

# run_step PROTOCOL DIR up|down: a pair, then a single run through one mount
# that must finish the job. Prints one line, and the faults under it.
run_step() {
    local protocol=$1 dir=$2 step=$3 args=() old=original new=upgraded single=0 line
    if [ "$step" = down ]; then args=(-r) old=upgraded new=downgraded; fi
    faults=()
    # Each run's listing is kept with the results: it tells a file the run
    # passed over from one it never saw.
    run_pair "$protocol" "$dir" "${args[@]}"
    check_set "$SHARE_EXPORT/$dir" "$old,$new" --temp
    line="$pair -> $summary"
    (cd "/mnt/$protocol-a/$dir" && "$tool" "${args[@]}") >"$MACHINE_RESULTS/$protocol-$round-$step-single.out" 2>/tmp/single.err || single=$?
    check_set "$SHARE_EXPORT/$dir" "$new"
    line+=" | single run $single -> $summary"
    [ "$single" -eq 0 ] || faults+=("single run: status $single, $(tr -d '\r' </tmp/single.err)")
    echo "   $protocol round $round $step: $line${faults:+   FAULTS:}"
    [ ${#faults[@]} -eq 0 ] || printf '      %s\n' "${faults[@]}"
    [ ${#faults[@]} -eq 0 ]
}

# check_new_files_found PROTOCOL: files another machine saves into the
# directory are converted by the next run, though this machine's client
# read the directory only moments before.
check_new_files_found() {
    local protocol=$1 dir=$1-new-files status=0 report
    mkdir -p "$SHARE_EXPORT/$dir/all" "$SHARE_EXPORT/$dir/set"
    "$data_set" write "$SHARE_EXPORT/$dir/all" 5 $UNITS
    cp "$SHARE_EXPORT/$dir"/all/vuro00[0-2].vrx "$SHARE_EXPORT/$dir/set/"
    (cd "/mnt/$protocol-a/$dir/set" && "$tool") >/dev/null || status=$?
    cp "/mnt/$protocol-b/$dir"/all/vuro00[34].vrx "/mnt/$protocol-b/$dir/set/"
    (cd "/mnt/$protocol-a/$dir/set" && "$tool") >/dev/null || status=$?
    if report=$("$data_set" check "$SHARE_EXPORT/$dir/set" 5 $UNITS upgraded) && [ $status -eq 0 ]; then
        echo "== $protocol: files saved through the other mount between two runs were converted"
    else
        sed 's/^/   /' <<<"$report"
        fail "$protocol: files saved through the other mount between two runs (status $status)"
    fi
}

# The users whose access the ACL checks compare, made in the guest alone
# (whose /etc goes with it), since the NFS server takes a user's groups from
# there: the owner, a user an ACL entry names, a member of the owning group
# (who runs the tool where the owner cannot be kept) and anybody else.
ACL_USERS=(owner=64901 named=64902 member=64903 other=64904)

add_acl_users() {
    local user
    for user in "${ACL_USERS[@]}"; do
        echo "vrx-${user%%=*}:x:${user#*=}:${user#*=}::/:/bin/false" >>/etc/passwd
        [ "${user%%=*}" = owner ] || echo "vrx-${user%%=*}:x:${user#*=}:" >>/etc/group
    done
    echo "vrx-owner:x:64901:vrx-member" >>/etc/group
}

# as_user UID COMMAND...: COMMAND run by that user with its groups.
as_user() {
    setpriv --reuid="$1" --regid="$1" --init-groups "${@:2}"
}

# who_may FILE...: what each of ACL_USERS may do with each FILE, as the
# server decides, one line a file, e.g. "owner rw named rw member r- other --".
who_may() {
    local user rights lines=() i
    for user in "${ACL_USERS[@]}"; do
        # shellcheck disable=SC2016 # expanded by the user's shell
        mapfile -t rights < <(as_user "${user#*=}" sh -c 'for file; do
            if test -r "$file"; then printf r; else printf -; fi
            if test -w "$file"; then echo w; else echo -; fi
        done' sh "$@")
        for i in "${!rights[@]}"; do lines[i]+="${lines[i]:+ }${user%%=*} ${rights[i]}"; done
    done
    printf '%s\n' "${lines[@]}"
}

# The cases of check_access_kept, one a line: the ACL entry (granting the
# named user, or the member, read and write on the data file; passed to new
# files by the directory's default ACL; or none), the data file's mode, who
# runs the tool (root, or the member, who cannot give the file back to its
# owner), and the form the file must be in afterwards (original: refused).
ACCESS_CASES=(
    "named 0640 root upgraded"
    "inherited 0640 root upgraded"
    "none 0666 member upgraded" # the owner passes to the member: everybody may read and write
    "member 0640 member original"
    "none 0644 other upgraded" # the other user's own file of the owner's group: takes its group
    "none 0640 other original" # there the group would lose its read access
)

# check_access_kept PROTOCOL: data files of the owner and its group, given
# ACL entries on the server, converted through the share: everybody may
# read and write them as before, and the file is converted, or refused with
# "Permission denied" and left as it was.
check_access_kept() {
    local protocol=$1 entry mode runner form dir file owner expected report start=$SECONDS
    local i runs files=() before after status=() said=()
    for i in "${!ACCESS_CASES[@]}"; do
        read -r entry mode runner form <<<"${ACCESS_CASES[i]}"
        dir=$protocol-access/$i
        mkdir -p "$SHARE_EXPORT/$dir"
        "$data_set" write "$SHARE_EXPORT/$dir" 1 $UNITS
        file=$SHARE_EXPORT/$dir/vuro000.vrx
        owner=64901
        [ "$runner" != other ] || owner=64904
        chown "$owner:64901" "$file"
        chmod "$mode" "$file"
        case $entry in
        named) setfacl -m u:64902:rw "$file" ;;
        member) setfacl -m u:64903:rw "$file" ;;
        inherited) setfacl -d -m u:64902:rw "$SHARE_EXPORT/$dir" ;;
        esac
        [ "$runner" = root ] || chmod 0777 "$SHARE_EXPORT/$dir"
        files+=("/mnt/$protocol-a/$dir/vuro000.vrx")
    done
    mapfile -t before < <(who_may "${files[@]}")
    for i in "${!ACCESS_CASES[@]}"; do
        read -r entry mode runner form <<<"${ACCESS_CASES[i]}"
        runs=("$tool")
        [ "$runner" != member ] || runs=(as_user 64903 "$tool")
        [ "$runner" != other ] || runs=(as_user 64904 "$tool")
        status[i]=0
        said[i]=$(cd "${files[i]%/*}" && "${runs[@]}" 2>&1 >/dev/null) || status[i]=$?
        said[i]=${said[i]//$'\r'/}
    done
    mapfile -t after < <(who_may "${files[@]}")
    for i in "${!ACCESS_CASES[@]}"; do
        read -r entry mode runner form <<<"${ACCESS_CASES[i]}"
        dir=$SHARE_EXPORT/$protocol-access/$i
        expected=0:
        [ "$form" = upgraded ] || expected="1:vuro000.vrx: Permission denied"
        if report=$("$data_set" check "$dir" 1 $UNITS "$form") &&
            [ "${status[i]}:${said[i]}" = "$expected" ] && [ "${before[i]}" = "${after[i]}" ]; then
            echo "== $protocol: ACL entry $entry, $mode, run by $runner: $form, ${after[i]}"
        else
            echo "   status ${status[i]}: ${said[i]}"$'\n'"   before: ${before[i]}"$'\n'"   after:  ${after[i]}"
            sed 's/^/   /' <<<"$report"
            getfacl -n "$dir/vuro000.vrx" 2>&1 | sed 's/^/   /'
            fail "$protocol: access with ACL entry $entry, $mode, run by $runner"
        fi
    done
    echo "== $protocol: access checked in $((SECONDS - start)) s"
}

# run_rounds PROTOCOL: each round a fresh set, up and then down; then the
# totals, also kept in the results as a line of the table of rounds.
run_rounds() {
    local protocol=$1 round dir faulty=() broken=() start=$SECONDS errors
    pairs_by_finished=(0 0 0)
    : >/tmp/errors
    echo "== $protocol: $rounds rounds of two runs at once, one through each mount, up then down"
    for round in $(seq "$rounds"); do
        dir=$protocol-rounds/$round
        mkdir -p "$SHARE_EXPORT/$dir"
        "$data_set" write "$SHARE_EXPORT/$dir" $FILES $UNITS
        local clean=1
        files_wrong=0
        run_step "$protocol" "$dir" up || clean=0
        run_step "$protocol" "$dir" down || clean=0
        [ $clean -eq 1 ] || faulty+=("$round")
        [ $files_wrong -eq 0 ] || broken+=("$round")
    done
    errors=$(sort /tmp/errors | uniq -c | sed 's/^ */      /')
    echo "== $protocol: $rounds rounds in $((SECONDS - start)) s, ${#faulty[@]} with faults${faulty:+ (round ${faulty[*]})}," \
        "${#broken[@]} of them with files lost, mixed or left over${broken:+ (round ${broken[*]})}"
    echo "   of $((2 * rounds)) pairs, both runs finished in ${pairs_by_finished[2]}, one in" \
        "${pairs_by_finished[1]}, neither in ${pairs_by_finished[0]}; what the runs said:"
    echo "${errors:-      nothing}"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$protocol" "$rounds" "${#faulty[@]}" "${#broken[@]}" \
        "${pairs_by_finished[2]}" "${pairs_by_finished[1]}" "${pairs_by_finished[0]}" >>"$MACHINE_RESULTS/rounds.tsv"
    [ ${#faulty[@]} -eq 0 ] || fail "$protocol: faults in round ${faulty[*]} of $rounds"
}

start_shares
add_acl_users
echo "== shares up at $(cut -d' ' -f1 /proc/uptime) s: ${SHARES[*]}, each mounted twice"
printf 'protocol\trounds\twith faults\twith files wrong\tpairs both finished\tone\tneither\n' \
    >"$MACHINE_RESULTS/rounds.tsv"
for protocol in "${protocols[@]}"; do
    [ "$suite" -eq 0 ] || run_suite "$protocol"
    check_new_files_found "$protocol"
    [ "$protocol" != nfs4 ] || check_access_kept "$protocol"
    [ "$race" -eq 0 ] || run_rounds "$protocol"
done

if [ ${#failures[@]} -gt 0 ]; then
    echo "== network: FAILED:"
    printf '   %s\n' "${failures[@]}"
    exit 1
fi
echo "== network: passed"
