#!/bin/sh
# Runs the command blocks of the user's guide, Linux edition as shipped, in
# the order a reader meets them, against the built tool, and checks what the
# text around each block promises: the tarball installs without sudo, the
# example run prints what it shows, the copy kept before converting stays
# untouched to the end, made again in the same place (not nested in itself),
# every check flags the files it names and no other, the free-space figure
# covers what a run writes, the conversion goes through, "After a run" holds
# (the files not converted are named, whether listed or passed over; the
# times come back from the copy, and so does the whole data set), and the
# loop over many data sets lists and converts every data set below the
# folder given, stops at the first failure, and converts nothing where a
# folder below it cannot be read. Three sentences are held too: where the
# options are explained, that vrxport -r ../other converts the current
# directory (and it does); before the run, that file times are not kept;
# and, in the guide and the manual alike, that a file that ends right after
# the line 200 is left as it is (and it is).
#
# Everything happens in a scratch tree ROOT: HOME is ROOT/home, and every
# path under /srv/ in a command is read as ROOT/srv/ (the one substitution
# made to the guide's text). The tarball the guide unpacks is made from the
# built tool and the shipped manual page. Lines a test must not or cannot
# run are left out, each kind for the reason given in skip_reason below;
# every other line of every block runs, and a block the test does not know
# fails it, so that a command added to the guide is added here too.
#
# Usage: VRXPORT_TOOL=build/vrxport guide_test.sh GUIDE
set -eu
guide=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tool=${VRXPORT_TOOL:?VRXPORT_TOOL names the built vrxport}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
root=$(mktemp -d "${TMPDIR:-/tmp}/guide_test.XXXXXX")
trap 'chmod -R u+w "$root"; rm -rf "$root"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
say() { printf '== %s\n' "$*"; }

# Why a line of a block is not run, or nothing when it is.
skip_reason() {
    case $1 in
    sha256sum*) echo "checks a release download against its SHA256SUMS: there is no download here" ;;
    sudo*) echo "installs for every user of the machine, as root: a test changes no system" ;;
    man*) echo "opens a pager; the manual page is checked by the man_page test" ;;
    esac
}

# The command blocks (\`\`\`sh) and the example run (a plain block of "$ "
# lines), each into ROOT/blocks/NN, in order.
mkdir -p "$root/blocks" "$root/home" "$root/srv/data"
awk -v dir="$root/blocks" '
    /^```/ && inside { inside = 0; close(file); next }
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
    else
        rm "$block"
    fi
done

HOME=$root/home
PATH=$HOME/.local/bin:$PATH
export HOME PATH
cd "$HOME"

# Runs one line of the guide in the current directory as sh would, /srv/
# mapped into ROOT; its standard output goes to ROOT/out without CRs (the
# tool ends its lines in CR LF),
# its standard error to ROOT/err, and its status to $status.
run_line() {
    line=$(printf '%s\n' "$1" | sed "s|/srv/|$root/srv/|g")
    status=0
    sh -c "$line" >"$root/out" 2>"$root/err" || status=$?
    for stream in out err; do
        tr -d '\r' <"$root/$stream" >"$root/lf" && mv "$root/lf" "$root/$stream"
    done
}

# Runs every line of a block that is not skipped; fails on a failed line.
run_block() {
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        reason=$(skip_reason "$line")
        if [ -n "$reason" ]; then
            printf '   skipped: %s    (%s)\n' "$line" "$reason"
            continue
        fi
        run_line "$line"
        [ "$status" -eq 0 ] || fail "'$line' ended with status $status: $(cat "$root/err")"
    done <"$1"
}

# A data file's bytes, from printf's format.
make_file() { printf "$2" >"$1"; }
# Each file its own time, so that a time taken from the wrong copy shows.
old_times() {
    day=1
    for file; do
        touch -d "2001-02-$day 04:05:06" "$file"
        day=$((day + 1))
    done
}
first_line() { head -n 1 "$1" | tr -d '\r'; }

# Set 1, the guide's /srv/data/set1: a file for every check "Before you
# convert" names, and two that none flags.
set1=$root/srv/data/set1
mkdir -p "$set1"
make_file "$set1/vuro000.vrx" '200\n+42\nline one\nline two\n'
make_file "$set1/vuro001.vrx" '200\n1\nbefore\n\032after: precious\n'
make_file "$set1/vuro002.vrx" '200\r42\rbody\r'
make_file "$set1/vuro003.vrx" '\357\273\277200\r\n42\r\n'
make_file "$set1/vuro004.vrx" '200\r\n7\r\n'
make_file "$set1/vuro005.vrx" '200\r\n5\r\n'
make_file "$set1/vuro010.vrx" '210 9 10\r\nbody\r\n'
chmod a-w "$set1/vuro004.vrx"
# A group the runner is not a member of: only root can give a file one.
other_group=
if [ "$(id -u)" -eq 0 ]; then
    other_group=54321
    chgrp "$other_group" "$set1/vuro005.vrx"
fi
old_times "$set1"/vuro*.vrx
# What the copy must stay: taken by the test, outside everything the guide
# touches.
cp -a "$set1" "$root/pristine"
snapshot() { (cd "$1" && find . -type f -exec sh -c 'for f; do printf "%s %s " "$f" "$(stat -c "%Y %a" "$f")"; cksum <"$f"; done' sh {} + | sort); }
snapshot "$root/pristine" >"$root/pristine.list"

backup=
listed=
looped=0
spaced=0
named_unconverted=0
timed=0
put_back=0
for block in "$root"/blocks/*; do
    first=$(head -n 1 "$block")
    case $first in
    sha256sum* | "sudo apt"*)
        say "download check and the package: not run"
        run_block "$block"
        ;;
    "tar -xzf "*)
        say "the tarball, unpacked and installed without sudo"
        tarball=${first#tar -xzf }
        name=${tarball%.tar.gz}
        mkdir -p "$root/release/$name"
        cp "$tool" "$root/release/$name/vrxport"
        cp "$(dirname "$guide")/vrxport.1" "$guide" "$root/release/$name/"
        tar -czf "$HOME/$tarball" -C "$root/release" "$name"
        run_block "$block"
        [ -x "$name/vrxport" ] || fail "$tarball does not unpack into $name/vrxport"
        ;;
    "install -D"*)
        run_block "$block"
        [ "$(command -v vrxport)" = "$HOME/.local/bin/vrxport" ] ||
            fail "the install without sudo does not put vrxport on the path: $(command -v vrxport || true)"
        ;;
    '$ '*)
        say "the example run, in a data set that holds its two files"
        mkdir "$root/example" && cd "$root/example"
        make_file vuro003.vrx '200\r\n42\r\n'
        make_file vuro010.vrx '210 7 10\r\n'
        while IFS= read -r line; do
            case $line in
            '$ '*)
                [ -z "${shown:-}" ] || diff "$root/expected" "$root/out" ||
                    fail "'$shown' prints other than the example shows (above)"
                shown=${line#\$ }
                : >"$root/expected"
                run_line "$shown"
                ;;
            *) printf '%s\n' "$line" >>"$root/expected" ;;
            esac
        done <"$block"
        diff "$root/expected" "$root/out" || fail "'$shown' prints other than the example shows (above)"
        shown=
        cd "$HOME"
        ;;
    "mkdir -p "*)
        say "keep a copy, made twice as before each of two conversions"
        cd "$set1"
        run_block "$block"
        backup=$(sed -n 's|^cp -af* /srv/data/set1[/.]* \([^ ]*\).*|\1|p' "$block" | sed "s|^/srv/|$root/srv/|; s|/$||")
        [ -n "$backup" ] && [ -d "$backup" ] || fail "no copy of set1 where the guide puts it ($backup)"
        snapshot "$backup" | cmp -s - "$root/pristine.list" ||
            fail "the copy does not keep the files, their modes and times"
        run_block "$block"
        snapshot "$backup" | cmp -s - "$root/pristine.list" ||
            fail "the copy made again is not the data set as it is: $(cd "$backup" && find . | sort | tr '\n' ' ')"
        cd "$HOME"
        ;;
    "grep -l "*)
        say "the checks before converting, in set1"
        cd "$set1"
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            case $line in
            *"# a Ctrl-Z") expected=vuro001.vrx ;;
            *"# a CR alone inside a line") expected=vuro002.vrx ;;
            *"# a byte-order mark") expected=vuro003.vrx ;;
            *"# read-only") expected=vuro004.vrx ;;
            *"# not your group") expected=${other_group:+vuro005.vrx} ;;
            *) fail "a check the test does not know: $line"; continue ;;
            esac
            run_line "$line"
            [ "$(cat "$root/out")" = "$expected" ] ||
                fail "'${line##*# }' flags '$(cat "$root/out")', not '$expected'"
        done <"$block"
        say "the conversion: it stops at the read-only file, then goes through"
        run_line vrxport
        [ "$status" -eq 1 ] && grep -qx 'vuro004.vrx: Permission denied' "$root/err" ||
            fail "the run does not stop at the read-only file: status $status, $(cat "$root/err")"
        cmp -s vuro004.vrx "$root/pristine/vuro004.vrx" || fail "the read-only file was changed"
        chmod u+w vuro004.vrx
        run_line vrxport
        [ "$status" -eq 0 ] || fail "the run ends with status $status: $(cat "$root/err")"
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
        mkdir "$root/sample" && cd "$root/sample"
        run_block "$block"
        [ "$(od -An -c vuro003.vrx | tr -s ' ')" = ' 2 0 0 \r \n 4 2 \r \n' ] ||
            fail "the sample is not a VER200 file with the header value 42"
        vrxport >/dev/null && [ "$(first_line vuro003.vrx)" = "210 42 3" ] ||
            fail "the sample does not convert to 210 42 3"
        cd "$HOME"
        ;;
    "head -n 1 "*)
        say "after a run, in set1"
        cd "$set1"
        run_block "$block"
        for expected in "vuro000.vrx 210 42 0" "vuro001.vrx 210 1 1" "vuro004.vrx 210 7 4" \
            "vuro005.vrx 210 5 5" "vuro010.vrx 210 9 10"; do
            file=${expected%% *}
            grep -A 1 -x "==> $file <==" "$root/out" | grep -qx "${expected#* }" ||
                fail "'$first' does not show $file as '${expected#* }'"
        done
        for file in vuro002.vrx vuro003.vrx; do
            grep -A 1 -x "==> $file <==" "$root/out" | tail -n 1 | grep -q '^210' &&
                fail "$file, which no run can convert, shows as converted"
            [ "$(stat -c %Y $file)" = "$(stat -c %Y "$root/pristine/$file")" ] ||
                fail "$file was not converted, yet its time changed"
        done
        [ "$(stat -c %Y vuro000.vrx)" != "$(stat -c %Y "$root/pristine/vuro000.vrx")" ] ||
            fail "the converted file kept its time, which the guide says it does not"
        cd "$HOME"
        ;;
    "for f in vuro*.vrx; do head -n 1 "*)
        say "what a run did not convert, in set1 after its upgrade"
        cd "$set1"
        [ "$(grep -c . "$block")" -eq 2 ] && grep -q '# not VER210$' "$block" && grep -q '# not VER200$' "$block" ||
            fail "the block does not hold one line for each direction: $(cat "$block")"
        after_upgrade=$(grep '# not VER210$' "$block")
        after_downgrade=$(grep '# not VER200$' "$block")
        run_line "$after_upgrade"
        [ "$(echo $(cat "$root/out"))" = "vuro002.vrx vuro003.vrx" ] ||
            fail "'$after_upgrade' names '$(cat "$root/out")' in set1, not the two files no run converts there"
        say "what a run did not convert, up and down: files left, and files passed over"
        mkdir "$root/left" && cd "$root/left"
        make_file vuro000.vrx '200\r\n1\r\n'
        make_file vuro001.vrx '\357\273\277200\r\n2\r\n'
        mkdir vuro002.vrx
        make_file vuro003.vrx '200'
        make_file vuro004.vrx '210 4 4\r\n'
        unreadable=
        if [ "$(id -u)" -ne 0 ]; then
            make_file vuro005.vrx '200\r\n5\r\n'
            chmod 000 vuro005.vrx
            unreadable=vuro005.vrx
        fi
        run_line vrxport
        [ "$status" -eq 0 ] || fail "the upgrade that passes files over ends with status $status"
        run_line "$after_upgrade"
        [ "$(echo $(cat "$root/out"))" = "$(echo vuro001.vrx vuro002.vrx vuro003.vrx $unreadable)" ] ||
            fail "'$after_upgrade' names '$(echo $(cat "$root/out"))' after an upgrade"
        run_line 'vrxport -r'
        [ "$status" -eq 0 ] || fail "the downgrade that passes files over ends with status $status"
        run_line "$after_downgrade"
        [ "$(echo $(cat "$root/out"))" = "$(echo vuro001.vrx vuro002.vrx $unreadable)" ] ||
            fail "'$after_downgrade' names '$(echo $(cat "$root/out"))' after a downgrade"
        named_unconverted=1
        cd "$HOME"
        ;;
    "for f in vuro*.vrx; do touch -r "*)
        say "the times taken from the copy, in set1"
        cd "$set1"
        run_block "$block"
        for file in vuro*.vrx; do
            [ "$(stat -c %Y "$file")" = "$(stat -c %Y "$root/pristine/$file")" ] ||
                fail "$file did not take its copy's time"
        done
        [ "$(first_line vuro000.vrx)" = "210 42 0" ] || fail "taking the times undid the conversion"
        timed=1
        cd "$HOME"
        ;;
    "cp -af /srv/backup/"*)
        say "set1 put back from its copy"
        cd "$set1"
        run_block "$block"
        snapshot "$set1" | cmp -s - "$root/pristine.list" ||
            fail "set1 put back from its copy is not as it was before its conversion"
        [ -z "$backup" ] || snapshot "$backup" | cmp -s - "$root/pristine.list" ||
            fail "putting set1 back changed its copy"
        # As before its first conversion, the read-only file is given write
        # permission, so that the loop below converts set1 again.
        chmod u+w vuro004.vrx
        put_back=1
        cd "$HOME"
        ;;
    "find "*)
        say "many data sets: the list of what the loop converts"
        run_block "$block"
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
        [ "$(id -u)" -ne 0 ] || as_reader="setpriv --bounding-set=-dac_override,-dac_read_search"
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
            snapshot "$backup" | cmp -s - "$root/pristine.list" ||
                fail "the loop converted the copy kept under \"Keep a copy\" ($backup)"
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
    *)
        fail "a command block the test does not know, starting '$first': teach tests/guide_test.sh what it promises"
        ;;
    esac
done
say "the options: an argument after -r names no directory, as the guide says where it explains them"
options=$(sed -n '/^## Use/,/^## Before you convert/p' "$guide" | tr '\n' ' ')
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
words "$(dirname "$guide")/vrxport.1" |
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
# Labs date a measurement by its file's time: the guide says before the run
# that the conversion does not keep it.
sed -n '/^## Before you convert/,/^## After a run/p' "$guide" | grep -q 'File times are not kept' ||
    fail "the guide says only after the run that file times are not kept"

[ "$looped" -eq 1 ] || fail "the guide has no loop over many data sets"
[ -n "$backup" ] || fail "the guide keeps no copy"
[ "$spaced" -eq 1 ] || fail "the guide gives no command that measures the free space a run needs"
[ "$named_unconverted" -eq 1 ] || fail "the guide gives no command that names the files a run did not convert"
[ "$timed" -eq 1 ] || fail "the guide gives no command that takes the files' times from the copy"
[ "$put_back" -eq 1 ] || fail "the guide gives no command that puts a data set back from its copy"

[ "$failures" -eq 0 ] || exit 1
echo "the guide's commands ran as a user runs them, with the outcomes its text promises"
