#!/bin/sh
# Runs the command blocks of the user's guide, Linux edition as shipped, in
# the order a reader meets them, against the built tool, and checks what the
# text around each block promises. The quick start comes first, within the
# guide's first 60 lines, exactly as written: the tarball installs without
# sudo, the copy is kept outside the tree and made again in the same place,
# the shell ends up in the data set, every check names the files it says and
# no other (a program holding a file open, a Ctrl-Z, LF line ends, a missing
# value line, another owner's file, an upper-case name), and the run goes
# through, passing over the file a program holds open. Then the task
# recipes: "What did this run do" names each file with what the run did, in
# the quick start's data set and in one with every outcome (converted, not
# in the source layout, held by a writer, not readable, absent, upper case,
# a link not followed, refused, not reached); the data set is put back from
# its copy, also after a conversion by a colleague, as that colleague and as
# the owner (root only: two users and a shared set-group-ID directory), where
# a plain cp -af fails as the guide says; the times come back from the copy;
# the loop over many data sets lists and converts every data set below the
# folder given, stops at the first failure, and converts nothing where a
# folder below it cannot be read. The sentences the quick start hangs on are
# held too: who sees a program that holds a file open (a colleague's run
# converts the file, and the program's later writes are lost), that file
# times are not kept, that vrxport -r ../other converts the current
# directory, and, in the guide and the manual alike, that a file that ends
# right after the line 200 is left as it is; and the manual page renders
# within 200 lines of 80 columns.
#
# Everything happens in a scratch tree ROOT: HOME is ROOT/home, and every
# path under /srv/ in a command is read as ROOT/srv/ (the one substitution
# made to the guide's text). The shell's current directory carries over from
# one block to the next, as in a user's terminal. The tarball the guide
# unpacks is made from the built tool and the shipped manual pages. Lines a
# test must not or cannot run are left out, each kind for the reason given in
# skip_reason below; every other line of every block runs, and a block the
# test does not know fails it, so that a command added to the guide is added
# here too. Users other than the runner are numeric ids, made by setpriv.
#
# Usage: VRXPORT_TOOL=build/vrxport guide_test.sh GUIDE
set -eu
guide=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
docs=$(dirname "$guide")
tool=${VRXPORT_TOOL:?VRXPORT_TOOL names the built vrxport}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
root=$(mktemp -d "${TMPDIR:-/tmp}/guide_test.XXXXXX")
writers=
trap 'for pid in $writers; do kill "$pid" 2>/dev/null || true; done; chmod -R u+w "$root"; rm -rf "$root"' EXIT
# Other users read the tool and their part of the tree through it.
chmod 755 "$root"
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
say() { printf '== %s\n' "$*"; }
as_root=
[ "$(id -u)" -ne 0 ] || as_root=1

# Why a line of a block is not run, or nothing when it is.
skip_reason() {
    case $1 in
    sha256sum*) echo "checks a release download against its SHA256SUMS: there is no download here" ;;
    sudo*) echo "installs for every user of the machine, as root: a test changes no system" ;;
    man*) echo "opens a pager; the manual pages are checked by the man_page test" ;;
    esac
}

# The command blocks (\`\`\`sh) and the example run (a plain block of "$ "
# lines), each into ROOT/blocks/NN, in order; ROOT/blocks/NN.end holds the
# guide's line that ends it.
mkdir -p "$root/blocks" "$root/home" "$root/srv/data"
awk -v dir="$root/blocks" '
    /^```/ && inside { inside = 0; close(file); print NR >(file ".end"); close(file ".end"); next }
    /^```sh$/ { kind = "" }
    /^```$/ { kind = ".plain" }
    /^```(sh)?$/ { n++; inside = 1; file = sprintf("%s/%02d%s", dir, n, kind); printf "" >file; next }
    inside { print >file }
' "$guide"
# Of the plain blocks, only the example run holds commands; the others show
# the usage and the options.
for block in "$root"/blocks/*.plain; do
    if head -n 1 "$block" | grep -q '^\$ '; then
        mv "$block" "${block%.plain}"
        mv "$block.end" "${block%.plain}.end"
    else
        rm "$block" "$block.end"
    fi
done

HOME=$root/home
PATH=$HOME/.local/bin:$PATH
export HOME PATH
cd "$HOME"
# Where the reader's shell is, from block to block.
here=$HOME

# The text of a block to run: its lines that are not skipped, /srv/ mapped
# to SRV (ROOT/srv/ unless given).
runnable() {
    while IFS= read -r line; do
        reason=$(skip_reason "$line")
        if [ -n "$reason" ]; then
            printf '   skipped: %s    (%s)\n' "$line" "$reason" >&2
            continue
        fi
        printf '%s\n' "$line"
    done <"$1" | sed "s|/srv/|${2:-$root/srv/}|g"
}
# Takes the CRs out of ROOT/out and ROOT/err (the tool ends its lines in CR
# LF).
strip_cr() {
    for stream in out err; do
        tr -d '\r' <"$root/$stream" >"$root/lf" && mv "$root/lf" "$root/$stream"
    done
}
# Runs one line of the guide in the current directory as sh would, /srv/
# mapped into ROOT; its standard output goes to ROOT/out, its standard error
# to ROOT/err, and its status to $status.
run_line() {
    line=$(printf '%s\n' "$1" | sed "s|/srv/|$root/srv/|g")
    status=0
    sh -c "$line" >"$root/out" 2>"$root/err" || status=$?
    strip_cr
}
# Runs a whole block as one script, as a reader pastes it, in the directory
# the reader's shell is in, which it may change: AS (a command prefix such as
# setpriv's, or nothing) runs it, SRV maps /srv/. Output, error and status as
# for run_line; $here becomes the directory the block ended in.
run_script() {
    runnable "$1" "${3:-}" >"$root/script"
    printf 'pwd >"%s"\n' "$root/cwd" >>"$root/script"
    # Another user runs it too, and says where it ended.
    : >"$root/cwd"
    chmod 644 "$root/script"
    chmod 666 "$root/cwd"
    status=0
    (cd "$here" && ${2:-} sh "$root/script") >"$root/out" 2>"$root/err" || status=$?
    strip_cr
    here=$(cat "$root/cwd")
}

# A data file's bytes, from printf's format.
make_file() { printf "$2" >"$1"; }
# Each file its own time, so that a time taken from the wrong copy shows.
old_times() {
    day=1
    for file; do
        touch -h -d "2001-02-$day 04:05:06" "$file"
        day=$((day + 1))
    done
}
first_line() { head -n 1 "$1" | tr -d '\r'; }
# Every file below a directory with its mode, owner, time and bytes.
snapshot() { (cd "$1" && find . -type f -exec sh -c 'for f; do printf "%s %s " "$f" "$(stat -c "%Y %a %u" "$f")"; cksum <"$f"; done' sh {} + | sort); }
# Starts a program that holds FILE open for writing, as AS, until the test
# ends it; its pid is in $writer.
hold_open() {
    ${2:-} sh -c 'exec 3>>"$1"; exec sleep 300' sh "$1" &
    writer=$!
    writers="$writers $writer"
    # Until it has the file open: its descriptor 3 may be another file
    # before that, one the test was given.
    tries=0
    while [ "$(stat -L -c %d:%i "/proc/$writer/fd/3" 2>/dev/null)" != "$(stat -c %d:%i "$1")" ] &&
        [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
}
stop_writer() { kill "$writer" 2>/dev/null || true; wait "$writer" 2>/dev/null || true; }

# Set 1, the quick start's /srv/data/set1: a file for every check of step 3,
# one in VER210, and one in neither layout's name.
set1=$root/srv/data/set1
mkdir -p "$set1"
make_file "$set1/vuro000.vrx" '200\r\n+42\r\nline one\r\n'
make_file "$set1/vuro001.vrx" '200\r\n1\r\nbefore\r\n\032after: precious\r\n'
make_file "$set1/vuro002.vrx" '200\n42\nbody\n'
make_file "$set1/vuro003.vrx" '200\r\nfirst,data\r\nsecond,data\r\n'
make_file "$set1/VURO005.VRX" '200\r\n5\r\n'
make_file "$set1/vuro006.vrx" '200\r\n6\r\n'
make_file "$set1/vuro010.vrx" '210 9 10\r\nbody\r\n'
# Someone else's file: only root can give a file away.
[ -z "$as_root" ] || { make_file "$set1/vuro004.vrx" '200\r\n4\r\n' && chown 2345 "$set1/vuro004.vrx"; }
old_times "$set1"/*
# What the copy must stay: taken by the test, outside everything the guide
# touches; the guide's copy holds the data files alone.
cp -a "$set1" "$root/pristine"
snapshot "$root/pristine" >"$root/pristine.list"
snapshot "$root/pristine" | grep '^\./vuro' >"$root/pristine-data.list"

# The users of the shared data set, where root can make them: its owner and a
# colleague in its group.
owner_id=2001 colleague_id=2002 team=3000
as_owner="setpriv --reuid=$owner_id --regid=$team --clear-groups"
as_colleague="setpriv --reuid=$colleague_id --regid=$team --clear-groups"

quick_start_end=0
backup=
listed=
looped=0
spaced=0
explained=0
timed=0
put_back=0
for block in "$root"/blocks/[0-9][0-9]; do
    first=$(head -n 1 "$block")
    end=$(cat "$block.end")
    case $first in
    sha256sum* | "sudo apt"*)
        say "download check and the package: not run"
        runnable "$block" >/dev/null
        ;;
    "tar -xzf "*)
        say "the tarball, unpacked and installed"
        tarball=${first#tar -xzf }
        name=${tarball%.tar.gz}
        rm -rf "$root/release" && mkdir -p "$root/release/$name"
        cp "$tool" "$root/release/$name/vrxport"
        cp "$docs/vrxport.1" "$docs/vrxport-safety.7" "$guide" "$root/release/$name/"
        tar -czf "$HOME/$tarball" -C "$root/release" "$name"
        here=$HOME
        run_script "$block"
        [ "$status" -eq 0 ] || fail "the tarball block ends with status $status: $(cat "$root/err")"
        [ -x "$HOME/$name/vrxport" ] || fail "$tarball does not unpack into $name/vrxport"
        if grep -q '^install ' "$block"; then
            [ "$(command -v vrxport)" = "$HOME/.local/bin/vrxport" ] ||
                fail "the install without sudo does not put vrxport on the path: $(command -v vrxport || true)"
        fi
        ;;
    "install -D"*)
        say "the install without sudo, the manual pages with it"
        here=$HOME
        run_script "$block"
        [ "$status" -eq 0 ] || fail "the install block ends with status $status: $(cat "$root/err")"
        for file in bin/vrxport share/man/man1/vrxport.1 share/man/man7/vrxport-safety.7; do
            [ -f "$HOME/.local/$file" ] || fail "the install without sudo does not put ~/.local/$file"
        done
        ;;
    "mkdir -p /srv/backup/"*)
        say "the quick start's copy, made twice, and the shell in the data set"
        run_script "$block"
        [ "$status" -eq 0 ] || fail "the copy ends with status $status: $(cat "$root/err")"
        backup=$(sed -n 's|^mkdir -p /srv/\(.*\)|\1|p' "$block")
        backup=$root/srv/$backup
        snapshot "$backup" | cmp -s - "$root/pristine-data.list" ||
            fail "the copy does not keep the data files, their modes and times: $(snapshot "$backup")"
        [ "$here" = "$set1" ] || fail "the block leaves the shell in $here, not in the data set"
        run_script "$block"
        snapshot "$backup" | cmp -s - "$root/pristine-data.list" ||
            fail "the copy made again is not the data set as it is: $(cd "$backup" && find . | sort | tr '\n' ' ')"
        ;;
    "fuser -v "*)
        say "the quick start's checks, in set1, a program holding vuro006.vrx open"
        [ "$here" = "$set1" ] || fail "the checks run in $here, not in the data set"
        hold_open "$set1/vuro006.vrx"
        cd "$here"
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            case $line in
            *"# open in a program"*) expected=vuro006.vrx ;;
            *"# a Ctrl-Z"*) expected=vuro001.vrx ;;
            *"# LF line ends"*) expected=vuro002.vrx ;;
            *"# no value line"*) expected=vuro003.vrx ;;
            *"# someone else's"*) expected=${as_root:+vuro004.vrx} ;;
            *"# upper case"*) expected=VURO005.VRX ;;
            *) fail "a check the test does not know: $line"; continue ;;
            esac
            run_line "$line"
            # fuser names the files (by their full names, each on a line of
            # its own) and the programs on standard error, their pids on
            # standard output.
            case $line in
            fuser*) named=$(sed -n 's|^.*/\(vuro[0-9]*\.vrx\):$|\1|p' "$root/err") ;;
            *) named=$(cat "$root/out") ;;
            esac
            [ "$named" = "$expected" ] || fail "'${line##*# }' names '$named', not '$expected'"
        done <"$block"
        cd "$HOME"
        ;;
    "vrxport >"*)
        say "the quick start's run, and the files it left"
        run_script "$block"
        [ "$status" -eq 0 ] || fail "the run block ends with status $status: $(cat "$root/err")"
        grep -qx 'status 0' "$root/out" || fail "the run did not end with status 0: $(cat "$root/out")"
        [ "$(grep 'left as it was' "$root/out" | tr '\n' ' ')" = "vuro006.vrx: left as it was vuro010.vrx: left as it was " ] ||
            fail "the run names other files as left: $(cat "$root/out")"
        [ "$(first_line "$set1/vuro003.vrx")" = "210 0 3" ] && ! grep -q first,data "$set1/vuro003.vrx" ||
            fail "a file without a value line does not lose its first data line, as the guide says"
        [ "$(stat -c %Y "$set1/vuro000.vrx")" != "$(stat -c %Y "$root/pristine/vuro000.vrx")" ] ||
            fail "the converted file kept its time, which the guide says it does not"
        quick_start_end=$end
        run_block=$block
        ;;
    "error="*)
        say "what did this run do, in set1 after the quick start's run"
        run_script "$block"
        expected="vuro000.vrx: converted
vuro001.vrx: converted
vuro002.vrx: converted
vuro003.vrx: converted
${as_root:+vuro004.vrx: converted
}VURO005.VRX: left: upper case, not looked for
vuro006.vrx: left: held open for writing by another program (or new since the run began)
vuro010.vrx: left: not in the source layout"
        [ "$status" -eq 0 ] && [ "$(cat "$root/out")" = "$expected" ] ||
            fail "what the run did, in set1: status $status, '$(cat "$root/out" "$root/err")', not '$expected'"
        stop_writer

        say "what did this run do, in a data set with every outcome"
        # Its owner runs it: the user the quick start has in mind, who sees a
        # program that holds a file open, and may not read a file of mode 0.
        every=$root/every
        mkdir -p "$every/home" "$every/srv/data/set1" "$every/srv/backup/set1"
        as=
        if [ -n "$as_root" ]; then
            as="setpriv --reuid=$owner_id --regid=$owner_id --clear-groups env HOME=$every/home"
            chown -R "$owner_id:$owner_id" "$every"
        fi
        outcomes=$every/srv/data/set1
        ${as:-env HOME=$every/home} sh -c '
            cd "$1"
            printf "200\r\n0\r\n" >vuro000.vrx
            printf "210 1 1\r\n" >vuro001.vrx
            printf "200\r\n2\r\n" >vuro002.vrx
            printf "200\r\n3\r\n" >vuro003.vrx
            printf "200\r\n4\r\n" >vuro004.vrx
            printf "200\r\n5\r\n" >VURO005.VRX
            printf "200\r\n6\r\n" >target.txt
            ln -s target.txt vuro006.vrx
            printf "200\r\n7\r\n" >vuro007.vrx
            printf "200\r\n8\r\n" >vuro008.vrx
            cp -a vuro*.vrx VURO005.VRX ../../backup/set1/
            rm vuro004.vrx
            chmod 000 vuro003.vrx
            chmod a-w vuro007.vrx
        ' sh "$outcomes"
        # A link the runner made is followed, and converted.
        not_followed="vuro006.vrx: converted"
        if [ -n "$as_root" ]; then
            # A link another user made is not followed.
            chown -h 2003 "$outcomes/vuro006.vrx"
            not_followed="vuro006.vrx: left: a link not followed, or not a regular file"
        fi
        hold_open "$outcomes/vuro002.vrx" "$as"
        here=$outcomes
        run_script "${run_block:?the quick start runs vrxport before it asks what the run did}" \
            "${as:-env HOME=$every/home}" "$every/srv/"
        grep -q '^status 1$' "$root/out" && grep -qx 'vuro007.vrx: Permission denied' "$root/out" ||
            fail "the run in the set with every outcome does not stop at the read-only file: $(cat "$root/out" "$root/err")"
        run_script "$block" "${as:-env HOME=$every/home}" "$every/srv/"
        stop_writer
        expected="vuro000.vrx: converted
vuro001.vrx: left: not in the source layout
vuro002.vrx: left: held open for writing by another program (or new since the run began)
vuro003.vrx: left: you may not read it
vuro004.vrx: absent: only the copy has it
VURO005.VRX: left: upper case, not looked for
$not_followed
vuro007.vrx: left: the run stopped here (vuro007.vrx: Permission denied)
vuro008.vrx: left: not reached, the run stopped before it"
        [ "$status" -eq 0 ] && [ "$(cat "$root/out")" = "$expected" ] ||
            fail "what the run did, in the set with every outcome: status $status, '$(cat "$root/out" "$root/err")', not '$expected'"
        [ "$(first_line "$outcomes/vuro008.vrx")" = 200 ] || fail "the run converted a file after the one it stopped at"
        explained=1
        ;;
    "cp -a --remove-destination /srv/backup/"*)
        say "set1 put back from its copy"
        run_script "$block"
        [ "$status" -eq 0 ] || fail "putting set1 back ends with status $status: $(cat "$root/err")"
        snapshot "$set1" | cmp -s - "$root/pristine.list" ||
            fail "set1 put back from its copy is not as it was before its conversion: $(snapshot "$set1" | diff "$root/pristine.list" - || true)"
        if [ -n "$as_root" ]; then
            say "a shared data set, converted by a colleague, put back by the colleague and by its owner"
            shared=$root/shared
            mkdir -p "$shared/srv/data/set1" "$shared/srv/backup"
            chown -R "root:$team" "$shared/srv"
            chmod 2775 "$shared/srv/data/set1" "$shared/srv/backup"
            chmod 755 "$shared" "$shared/srv" "$shared/srv/data"
            $as_owner sh -c 'umask 002; cd "$1" && printf "200\r\n1\r\nrecord\r\n" >vuro000.vrx &&
                printf "200\r\n2\r\n" >vuro001.vrx && touch -d "2001-02-03 04:05:06" vuro*.vrx' sh "$shared/srv/data/set1"
            copy_block=$(grep -l '^mkdir -p /srv/backup/' "$root"/blocks/[0-9][0-9] | head -n 1)
            here=$root
            run_script "$copy_block" "$as_owner" "$shared/srv/"
            [ "$status" -eq 0 ] || fail "the owner's copy of the shared set ends with status $status: $(cat "$root/err")"
            snapshot "$shared/srv/backup/set1" >"$root/shared.list"
            sed "s/ $owner_id / $colleague_id /" "$root/shared.list" >"$root/shared-colleague.list"
            # The colleague converts, and becomes the files' owner.
            convert_as_colleague() {
                (cd "$shared/srv/data/set1" && $as_colleague "$tool" >/dev/null) ||
                    fail "the colleague's conversion of the shared set fails"
                [ "$(stat -c %u "$shared/srv/data/set1/vuro000.vrx")" = "$colleague_id" ] ||
                    fail "the colleague's conversion does not make the colleague the owner, as the guide says"
            }
            convert_as_colleague
            (cd "$shared/srv/data/set1" && $as_owner cp -af "$shared/srv/backup/set1/." "$shared/srv/data/set1/") 2>/dev/null &&
                fail "a plain cp -af by the owner puts the colleague's conversion back, which the guide says fails"
            convert_as_colleague
            for restorer in colleague owner; do
                [ "$restorer" = colleague ] && as_restorer=$as_colleague || as_restorer=$as_owner
                [ "$restorer" = colleague ] && expected_list=$root/shared-colleague.list || expected_list=$root/shared.list
                run_script "$block" "$as_restorer" "$shared/srv/"
                [ "$status" -eq 0 ] || fail "the $restorer's restore after the colleague's conversion ends with status $status: $(cat "$root/err")"
                snapshot "$shared/srv/data/set1" | cmp -s - "$expected_list" ||
                    fail "the $restorer's restore is not the copy, times included, owned by the $restorer: $(snapshot "$shared/srv/data/set1")"
                convert_as_colleague
            done

            say "a program holding a shared file open: the owner's run passes over it, the colleague's converts it"
            run_script "$block" "$as_owner" "$shared/srv/"
            hold_open "$shared/srv/data/set1/vuro000.vrx" "$as_owner"
            (cd "$shared/srv/data/set1" && $as_owner "$tool" >/dev/null) || fail "the owner's run beside a writer fails"
            [ "$(first_line "$shared/srv/data/set1/vuro000.vrx")" = 200 ] || fail "the owner's run converts a file a program holds open"
            (cd "$shared/srv/data/set1" && $as_colleague "$tool" >/dev/null) || fail "the colleague's run beside a writer fails"
            [ "$(first_line "$shared/srv/data/set1/vuro000.vrx")" = "210 1 0" ] ||
                fail "the colleague's run does not convert a file a program holds open, which the guide says it does"
            echo "late record" >>"/proc/$writer/fd/3"
            grep -q "late record" "$shared/srv/data/set1/vuro000.vrx" &&
                fail "what the program writes after a colleague's run reaches the file, which the guide says is lost"
            stop_writer
        fi
        put_back=1
        ;;
    "for f in vuro*.vrx; do touch -r "*)
        say "the times taken from the copy, in set1 converted again"
        (cd "$set1" && vrxport >/dev/null) || fail "set1 does not convert again"
        here=$set1
        run_script "$block"
        for file in "$set1"/vuro*.vrx; do
            [ "$(stat -c %Y "$file")" = "$(stat -c %Y "$root/pristine/${file##*/}")" ] ||
                fail "${file##*/} did not take its copy's time"
        done
        [ "$(first_line "$set1/vuro000.vrx")" = "210 42 0" ] || fail "taking the times undid the conversion"
        timed=1
        ;;
    "find "*)
        say "many data sets: the list of what the loop converts"
        run_line "$first"
        (cd "$root/srv/data" && find . -name 'vuro[0-9][0-9][0-9].vrx' | sed 's|/[^/]*$||' | sort -u |
            sed "s|^\.|$root/srv/data|") >"$root/sets"
        listed=$(cat "$root/out")
        [ "$listed" = "$(cat "$root/sets")" ] || fail "the list shows '$listed', not the data sets '$(cat "$root/sets")'"
        ;;
    "#!/bin/sh"*)
        say "many data sets: the loop"
        [ -n "$listed" ] || fail "no list of the data sets before the loop that converts them"
        script=$(sed -n 's/^# \([^ ]*\.sh\) .*/\1/p' "$block")
        cp "$block" "$HOME/$script"
        cd "$HOME"
        # Set 2 stops the loop; set 3, after it, must then stay as it is.
        set2=$root/srv/data/set2 set3="$root/srv/data/set3 (repeat)"
        mkdir -p "$set2" "$set3"
        make_file "$set2/vuro000.vrx" '200\r\n1\r\n'
        make_file "$set2/vuro001.vrx" '200\r\n2\r\n'
        make_file "$set3/vuro000.vrx" '200\r\n3\r\n'
        usage=$(grep -o "\`sh $script [^\`]*\`" "$guide" | head -n 1 | tr -d '`')
        [ -n "$usage" ] || fail "the guide shows no way to run $script"

        # A folder find cannot read, with a data set in it: the loop stops
        # before it converts anything. Root reads any folder; its run here
        # goes without the capabilities that let it, so that the folder's
        # mode keeps it out as it keeps out anybody else.
        locked=$root/srv/data/locked
        mkdir -p "$locked/set4"
        make_file "$locked/set4/vuro000.vrx" '200\r\n4\r\n'
        chmod 000 "$locked"
        as_reader=
        [ -z "$as_root" ] || as_reader="setpriv --bounding-set=-dac_override,-dac_read_search"
        if $as_reader sh -c 'ls "$1"' sh "$locked" >/dev/null 2>&1; then
            fail "the test cannot make a folder unreadable for ${as_reader:-its user}"
        fi
        run_line "$as_reader $usage"
        [ "$status" -ne 0 ] && grep -q "$locked" "$root/err" ||
            fail "the loop does not stop at a folder find cannot read: status $status, $(cat "$root/err")"
        for file in "$set2/vuro000.vrx" "$set3/vuro000.vrx"; do
            [ "$(first_line "$file")" = 200 ] || fail "the loop converted $file before it stopped at the folder it cannot read"
        done
        chmod 755 "$locked"

        chmod a-w "$set2/vuro001.vrx"
        run_line "$usage"
        [ "$status" -eq 1 ] && grep -qx "stopped at $set2" "$root/err" ||
            fail "the loop does not stop at the failing set2: status $status, $(cat "$root/err")"
        [ "$(first_line "$set2/vuro000.vrx")" = "210 1 0" ] || fail "the loop did not convert set2 up to its failure"
        [ "$(first_line "$set3/vuro000.vrx")" = 200 ] || fail "the loop went on past its failure"
        if [ -n "$backup" ]; then
            snapshot "$backup" | cmp -s - "$root/pristine-data.list" ||
                fail "the loop converted the copy kept by the quick start ($backup)"
        fi
        chmod u+w "$set2/vuro001.vrx"
        run_line "$usage"
        [ "$status" -eq 0 ] || fail "the loop, run again, ends with status $status: $(cat "$root/err")"
        for expected in "$set2/vuro000.vrx:210 1 0" "$set2/vuro001.vrx:210 2 1" "$set3/vuro000.vrx:210 3 0" \
            "$locked/set4/vuro000.vrx:210 4 0"; do
            [ "$(first_line "${expected%%:*}")" = "${expected#*:}" ] || fail "the loop did not convert ${expected%%:*}"
        done
        looped=1
        ;;
    '$ '*)
        say "the example run, in a data set that holds its two files"
        mkdir "$root/example" && cd "$root/example"
        make_file vuro003.vrx '200\r\n42\r\n'
        make_file vuro010.vrx '210 7 10\r\n'
        shown=
        while IFS= read -r line; do
            case $line in
            '$ '*)
                [ -z "$shown" ] || diff "$root/expected" "$root/out" ||
                    fail "'$shown' prints other than the example shows (above)"
                shown=${line#\$ }
                : >"$root/expected"
                run_line "$shown"
                ;;
            *) printf '%s\n' "$line" >>"$root/expected" ;;
            esac
        done <"$block"
        diff "$root/expected" "$root/out" || fail "'$shown' prints other than the example shows (above)"
        cd "$HOME"
        ;;
    "LC_ALL=C grep -lP '\\r(?!"*)
        say "more checks before a run, in a set with a file for each"
        checks=$root/checks
        mkdir "$checks" && cd "$checks"
        make_file vuro000.vrx '200\r42\rbody\r'
        make_file vuro001.vrx '\357\273\277200\r\n42\r\n'
        make_file vuro002.vrx '200\r\n7\r\n'
        make_file vuro003.vrx '200\r\n5\r\n'
        make_file vuro004.vrx '200\r\n1\r\n'
        chmod a-w vuro002.vrx
        # A group the runner is not a member of: only root can give a file one.
        [ -z "$as_root" ] || chgrp 54321 vuro003.vrx
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            case $line in
            *"# a CR alone inside a line") expected=vuro000.vrx ;;
            *"# a byte-order mark") expected=vuro001.vrx ;;
            *"# read-only") expected=vuro002.vrx ;;
            *"# not your group") expected=${as_root:+vuro003.vrx} ;;
            *) fail "a check the test does not know: $line"; continue ;;
            esac
            run_line "$line"
            [ "$(cat "$root/out")" = "$expected" ] ||
                fail "'${line##*# }' flags '$(cat "$root/out")', not '$expected'"
        done <"$block"
        say "the run stops at the read-only file, then goes through"
        run_line vrxport
        [ "$status" -eq 1 ] && grep -qx 'vuro002.vrx: Permission denied' "$root/err" ||
            fail "the run does not stop at the read-only file: status $status, $(cat "$root/err")"
        for file in vuro000.vrx vuro001.vrx; do
            [ "$(first_line $file)" != "210" ] && grep -qx "$file" "$root/out" ||
                fail "$file, which the checks flag, is not listed and left"
        done
        cd "$HOME"
        ;;
    "wc -lc "*)
        say "free space: the figure covers the largest converted file"
        mkdir "$root/space" && cd "$root/space"
        # Short lines: a hundred LFs that become CR LF outgrow any fixed margin.
        { printf '200\n42\n'; seq 100 | sed 's/.*/x/'; } >vuro000.vrx
        make_file vuro001.vrx '200\n-2147483648\nlonger line\n'
        run_line "$(sed -n 1p "$block")"
        need=$(cat "$root/out")
        run_line "$(sed -n 2p "$block")"
        # Only the form of the free space is checked: a figure on the last line.
        [ "$status" -eq 0 ] && tail -n 1 "$root/out" | grep -qE '^ *[0-9]+$' ||
            fail "no free space shown: $(cat "$root/out" "$root/err")"
        [ "$(wc -l <"$block")" -eq 2 ] || fail "the free-space block holds other than the two lines the test runs"
        vrxport >/dev/null
        largest=$(stat -c %s vuro*.vrx | sort -n | tail -n 1)
        [ "${need:-0}" -ge "$largest" ] 2>/dev/null ||
            fail "the free-space figure '$need' is less than the $largest bytes the run wrote"
        spaced=1
        cd "$HOME"
        ;;
    "printf '200"*)
        say "try it first: the sample file, in an empty folder"
        mkdir "$root/sample"
        here=$root/sample
        run_script "$block"
        [ "$(od -An -c "$root/sample/vuro003.vrx" | tr -s ' ')" = ' 2 0 0 \r \n 4 2 \r \n' ] ||
            fail "the sample is not a VER200 file with the header value 42"
        (cd "$root/sample" && vrxport >/dev/null) && [ "$(first_line "$root/sample/vuro003.vrx")" = "210 42 3" ] ||
            fail "the sample does not convert to 210 42 3"
        ;;
    *)
        fail "a command block the test does not know, starting '$first': teach tests/guide_test.sh what it promises"
        ;;
    esac
done

say "the quick start: a converted and checked data set within the guide's first 60 lines"
[ "$quick_start_end" -gt 0 ] && [ "$quick_start_end" -le 60 ] ||
    fail "the quick start's run and check end at line $quick_start_end of the guide, not within its first 60"
quick_start=$(sed -n '/^## Quick start/,/^1\. /p' "$guide" | tr '\n' ' ' | tr -s ' ')
for promise in 'A run by the files'"'"' owner or by root passes over a file another program holds open for writing' \
    'cannot see that program: it converts the file, and what the program writes after that is lost' \
    'sets the file'"'"'s time to the time of the run' 'a file someone else owns becomes yours' \
    'a file that lacks its value line loses its first data line' '`VURO001.VRX` is another name on Linux'; do
    case $quick_start in
    *"$promise"*) ;;
    *) fail "the quick start does not say, before its first step: $promise" ;;
    esac
done

say "the manual: of conventional length, within 200 lines of 80 columns"
# Without the backspaces of its bold and underlined letters.
mandoc -T ascii -O width=80 "$docs/vrxport.1" | sed "s/.$(printf '\b')//g" >"$root/manual.txt"
[ "$(wc -l <"$root/manual.txt")" -le 200 ] && [ "$(awk '{ if (length > n) n = length } END { print n }' "$root/manual.txt")" -le 80 ] ||
    fail "the manual renders in $(wc -l <"$root/manual.txt") lines of up to $(awk '{ if (length > n) n = length } END { print n }' "$root/manual.txt") columns, not within 200 of 80"

say "the options: an argument after -r names no directory, as the guide says where it explains them"
options=$(sed -n '/^## Use/,/^## More checks before a run/p' "$guide" | tr '\n' ' ')
case $options in
*'`vrxport -r ../other` downgrades the current directory, not `../other`'*)
    mkdir -p "$root/args/here" "$root/args/other" && cd "$root/args/here"
    make_file vuro001.vrx '210 1 1\r\n'
    make_file ../other/vuro001.vrx '210 2 1\r\n'
    run_line 'vrxport -r ../other'
    [ "$(first_line vuro001.vrx)" = 200 ] && [ "$(first_line ../other/vuro001.vrx)" = "210 2 1" ] ||
        fail "vrxport -r ../other does not convert the current directory alone"
    cd "$HOME"
    ;;
*) fail "the options are explained without saying that vrxport -r ../other converts the current directory" ;;
esac
say "a file that ends right after the line 200: the guide and the manual say it is left, and it is"
words() { tr '\n' ' ' <"$1" | tr -s ' '; }
words "$guide" | grep -q 'A file that ends right after the line `200` (or at a Ctrl-Z there) has no second line: it is listed and left as it is' ||
    fail "the guide does not say that a file that ends right after the line 200 is left as it is"
words "$docs/vrxport.1" |
    grep -q 'A file that ends right after the first line, or at a Ctrl\\-Z there, has no second line: it is listed and left unchanged' ||
    fail "the manual does not say that a file that ends right after the line 200 is left unchanged"
mkdir "$root/short" && cd "$root/short"
make_file vuro000.vrx '200'
make_file vuro001.vrx '200\r\n'
make_file vuro002.vrx '200\n\032\r\n42\r\n'
cp -p vuro*.vrx "$root/"
run_line vrxport
[ "$status" -eq 0 ] && [ "$(grep -c '^vuro00[0-2].vrx$' "$root/out")" -eq 3 ] ||
    fail "the files that end after the line 200 are not listed: status $status, $(cat "$root/out")"
for file in vuro*.vrx; do
    cmp -s "$file" "$root/$file" || fail "$file, which ends after the line 200, was converted"
done
cd "$HOME"

[ "$looped" -eq 1 ] || fail "the guide has no loop over many data sets"
[ -n "$backup" ] || fail "the guide keeps no copy"
[ "$spaced" -eq 1 ] || fail "the guide gives no command that measures the free space a run needs"
[ "$explained" -eq 1 ] || fail "the guide gives no command that tells what a run did with each file"
[ "$timed" -eq 1 ] || fail "the guide gives no command that takes the files' times from the copy"
[ "$put_back" -eq 1 ] || fail "the guide gives no command that puts a data set back from its copy"

[ "$failures" -eq 0 ] || exit 1
echo "the guide's commands ran as a user runs them, with the outcomes its text promises"
