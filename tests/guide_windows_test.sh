#!/bin/sh
# Runs the cmd.exe blocks of the user's guide, Windows edition, under Wine,
# in the order a reader meets them, against the built vrxport.exe. The
# blocks are read from the Markdown the build renders README.txt from, where
# ```bat tells them from PowerShell; each must stand in README.txt as
# shipped, line for line, as the reader copies it. The test checks what the
# text around each block promises:
# the sample file is a VER200 file that converts, xcopy puts a converted
# data set back from its copy (a read-only file included, attributes and
# times as the copy has them), the list of data sets names what the loop
# converts, and upgrade-all.cmd converts every data set below the folder
# given, a folder named like "Run 3 (repeat)" included, leaves the copy the
# guide keeps alone, and stops at the first failure, a run ended by Ctrl-C
# (a negative status) included.
#
# Everything happens in a scratch tree ROOT, which Wine sees as Z:\ROOT:
# every path D:\ in a command is read as Z:\ROOT\D\ (the one substitution
# made to the guide's text). A line to type at the prompt runs as a batch
# file, with each % doubled, as a batch file writes a for variable.
# Blocks Wine cannot run are left out, each for the reason given below;
# PowerShell blocks, which Wine has no shell for, are checked by reading.
# A cmd.exe block the test does not know fails it.
#
# Usage: guide_windows_test.sh WINE EXE INTERRUPTED_EXE GUIDE TEXT
#   INTERRUPTED_EXE: a program that exits as a run ended by Ctrl-C does.
#   GUIDE: the Windows edition in Markdown; TEXT: README.txt made from it.
# Exits 77 (skipped) where Wine is not installed.
set -eu
wine=$1 exe=$2 interrupted=$3 guide=$4 text=$5
if ! command -v "$wine" >/dev/null 2>&1; then
    echo "skipped: no Wine to run cmd.exe"
    exit 77
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/guide_windows_test.XXXXXX")
trap 'chmod -R u+w "$root"; rm -rf "$root"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
# printf, not echo: a Windows path's backslashes stay as they are.
say() { printf '== %s\n' "$*"; }
# The path Wine gives a file of this machine.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
data_root=$(windows_path "$root/D")

# The cmd.exe blocks (```bat), each into ROOT/blocks/NN, in order; a block
# in a list item loses the item's indent.
mkdir -p "$root/blocks" "$root/tools" "$root/interrupted" "$root/D/data" "$root/D/backup"
tr -d '\r' <"$guide" | awk -v dir="$root/blocks" '
    /^ *```/ && inside { inside = 0; close(file); next }
    /^ *```bat *$/ {
        n++; inside = 1; indent = index($0, "`") - 1
        file = sprintf("%s/%02d", dir, n); printf "" >file; next
    }
    inside {
        line = $0
        for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2)
        print line >file
    }
'
powershell_blocks=$(tr -d '\r' <"$guide" | grep -c '^ *```powershell *$' || true)
# README.txt shows each block's lines indented alike, 4 columns or more (a
# list item's indent and 4), its blank lines empty.
tr -d '\r' <"$text" >"$root/guide.txt"
for block in "$root"/blocks/*; do
    awk -v block="$block" '
        function blanks(s) { match(s, /^ */); return RLENGTH }
        BEGIN { while ((getline line <block) > 0) { sub(/ +$/, "", line); want[++lines] = line } }
        { text[++n] = $0 }
        END {
            for (start = 1; start + lines - 1 <= n; start++) {
                pad = blanks(text[start]) - blanks(want[1])
                if (pad < 4) continue
                for (k = 1; k <= lines; k++) {
                    expected = want[k] == "" ? "" : sprintf("%" pad "s", "") want[k]
                    if (text[start + k - 1] != expected) break
                }
                if (k > lines) exit 0
            }
            exit 1
        }' "$root/guide.txt" ||
        fail "README.txt does not show the cmd.exe block starting '$(head -n 1 "$block")' as written"
done
cp "$exe" "$root/tools/vrxport.exe"
cp "$interrupted" "$root/interrupted/vrxport.exe"
WINEPATH=$(windows_path "$root/tools")
export WINEPATH

# Writes lines (one argument each, D:\ mapped) as a batch file with CR LF
# line ends.
write_batch() {
    file=$1
    shift
    : >"$file"
    for line; do
        printf '%s\r\n' "$line" | sed "s|D:\\\\|$(printf '%s' "$data_root" | sed 's/\\/\\\\/g')\\\\|g" >>"$file"
    done
}
# Runs a batch file in a directory; its output without CRs in ROOT/out and
# ROOT/err (standard output as it came in ROOT/out.raw), its status in
# $status.
run_batch() {
    status=0
    (cd "$1" && "$wine" cmd /c "$2") >"$root/out" 2>"$root/err" </dev/null || status=$?
    cp "$root/out" "$root/out.raw"
    for stream in out err; do
        tr -d '\r' <"$root/$stream" >"$root/lf" && mv "$root/lf" "$root/$stream"
    done
}
# A line typed at the prompt, as a batch file.
as_batch_line() { printf '%s' "$1" | sed 's/%/%%/g'; }
make_file() { printf "$2" >"$1"; }
first_line() { head -n 1 "$1" | tr -d '\r'; }
snapshot() { (cd "$1" && find . -type f -exec cksum {} + | sort); }
# The files' bytes, modification times and whether their owner may write
# them (Wine's read-only attribute).
snapshot_with_times() {
    (cd "$1" && for file in *; do
        printf '%s %s %s ' "$file" "$(stat -c %Y "$file")" "$(stat -c %A "$file" | cut -c 3)"
        cksum <"$file"
    done)
}

# Set 1, the guide's D:\data\set1.
set1=$root/D/data/set1
mkdir -p "$set1"
make_file "$set1/vuro000.vrx" '200\r\n42\r\nbody\r\n'
make_file "$set1/vuro001.vrx" '200\r\n1\r\n'
touch -d '2001-02-03 04:05:06' "$set1/vuro000.vrx"
touch -d '2001-02-04 04:05:06' "$set1/vuro001.vrx"
# Two more below D:\data: one whose name holds ( ), one a level deeper.
mkdir -p "$root/D/data/Run 3 (repeat)" "$root/D/data/set2/deeper"
make_file "$root/D/data/Run 3 (repeat)/vuro000.vrx" '200\r\n3\r\n'
make_file "$root/D/data/set2/deeper/vuro007.vrx" '200\r\n7\r\n'

looped=0
put_back=0
for block in "$root"/blocks/*; do
    first=$(head -n 1 "$block")
    case $first in
    certutil*)
        say "not run: $first (checks a release download; Wine's certutil is a stub that prints nothing)"
        ;;
    robocopy*)
        # Wine's robocopy copies nothing and ends with status 16. The copy is
        # made where the block puts it, so that the loop is checked against it.
        say "not run: $first (Wine's robocopy copies nothing); copied where it puts the copy"
        target=$(printf '%s\n' "$first" | sed -n 's/^robocopy [^ ]* D:\\\([^ ]*\) .*/\1/p' | tr '\\' /)
        [ -n "$target" ] || fail "the copy is not on D:\\, where the test can put it: $first"
        backup=$root/D/$target
        mkdir -p "$(dirname "$backup")"
        cp -a "$set1" "$backup"
        snapshot "$backup" >"$root/backup.list"
        snapshot_with_times "$backup" >"$root/backup.times"
        ;;
    "(echo 200"*)
        say "try it first: the sample file, in an empty folder"
        mkdir "$root/sample"
        write_batch "$root/sample/make.cmd" "@echo off" "$(as_batch_line "$first")"
        run_batch "$root/sample" make.cmd
        rm "$root/sample/make.cmd"
        if [ ! -s "$root/sample/vuro003.vrx" ]; then
            # Wine's cmd writes what a ( ) group prints to the console, not
            # to the file it is redirected to: the file gets what Windows
            # would have written to it.
            say "Wine's cmd does not redirect a ( ) group: its output, taken as the file's"
            cp "$root/out.raw" "$root/sample/vuro003.vrx"
        fi
        [ "$(od -An -c "$root/sample/vuro003.vrx" | tr -s ' ')" = ' 2 0 0 \r \n 4 2 \r \n' ] ||
            fail "the sample is not a VER200 file with the header value 42: $(od -An -c "$root/sample/vuro003.vrx")"
        write_batch "$root/sample/run.cmd" "@vrxport.exe"
        run_batch "$root/sample" run.cmd
        [ "$(first_line "$root/sample/vuro003.vrx")" = "210 42 3" ] || fail "the sample does not convert to 210 42 3"
        ;;
    findstr*)
        say "not run: $first (Wine's findstr knows neither /n nor /r, and prints nothing)"
        ;;
    "cd /d D:\\data\\set1")
        # The quick start's run: its status, its listing and its error line
        # kept in files. The findstr line after it is Wine's to fail (above).
        say "quick start: set1 converted, its status shown, its listing and errors kept"
        lines=$(grep -v '^findstr ' "$block")
        # shellcheck disable=SC2086 # one argument a line
        (IFS='
'
            write_batch "$root/quick.cmd" "@echo off" $lines 'type "%USERPROFILE%\run.out"' \
                'type "%USERPROFILE%\run.err"')
        run_batch "$root" quick.cmd
        [ "$(first_line "$set1/vuro000.vrx")" = "210 42 0" ] && [ "$(first_line "$set1/vuro001.vrx")" = "210 1 1" ] ||
            fail "the quick start's run did not convert set1: $(cat "$root/out" "$root/err")"
        [ "$(sed -n 1p "$root/out")" = 0 ] || fail "the quick start's status line is not 0: $(cat "$root/out")"
        grep -qx vuro000.vrx "$root/out" && grep -qx vuro001.vrx "$root/out" ||
            fail "run.out does not list the set: $(cat "$root/out")"
        [ "$(grep -c . "$root/out")" -eq 4 ] || fail "run.err holds an error line: $(cat "$root/out")"
        quick_started=1
        ;;
    "xcopy D:\\backup\\"*)
        say "set1 converted, one file made read-only, then put back from its copy"
        [ -n "${backup:-}" ] || fail "set1 is put back from a copy the guide did not make"
        write_batch "$set1/run.cmd" "@vrxport.exe"
        run_batch "$set1" run.cmd
        rm "$set1/run.cmd"
        [ "$(first_line "$set1/vuro000.vrx")" = "210 42 0" ] || fail "set1 did not convert before it is put back"
        chmod a-w "$set1/vuro001.vrx"
        write_batch "$root/restore.cmd" "@echo off" "$(as_batch_line "$first")"
        run_batch "$root" restore.cmd
        [ "$status" -eq 0 ] || fail "'$first' ends with status $status: $(cat "$root/out" "$root/err")"
        snapshot_with_times "$set1" | cmp -s - "$root/backup.times" ||
            fail "set1 put back is not as its copy: $(snapshot_with_times "$set1" | diff "$root/backup.times" - || true)"
        put_back=1
        ;;
    "for /r "*)
        say "many data sets: the list of what the loop converts"
        write_batch "$root/list.cmd" "@echo off" "$(as_batch_line "$first")"
        run_batch "$root" list.cmd
        (cd "$root/D/data" && find . -name 'vuro*.vrx' | sed 's|/[^/]*$||' | sort -u |
            sed "s|^\.|$root/D/data|") >"$root/sets"
        sed 's|^Z:||; s|\\|/|g' "$root/out" | sort >"$root/listed"
        cmp -s "$root/sets" "$root/listed" ||
            fail "the list shows '$(cat "$root/listed")', not the data sets '$(cat "$root/sets")'"
        listed=1
        ;;
    "@echo off")
        say "many data sets: upgrade-all.cmd"
        [ -n "${listed:-}" ] || fail "no list of the data sets before the loop that converts them"
        sed 's/$/\r/' "$block" >"$root/upgrade-all.cmd"
        # cmd.exe expands %1 in a ( ) block before it parses the block, so
        # that a ) in the folder's name ends the block early. Wine's cmd
        # expands it later and does not show that: read it instead.
        inside=$(awk '/\($/ { depth++; next } /^ *\)/ { depth--; next } depth > 0' "$block" | grep '%~*[0-9]' || true)
        [ -z "$inside" ] || fail "upgrade-all.cmd expands an argument inside a ( ) block: $inside"
        usage=$(tr -d '\r' <"$guide" | grep -o '`upgrade-all.cmd [^`]*`' | head -n 1 | tr -d '`')
        [ -n "$usage" ] || fail "the guide shows no way to run upgrade-all.cmd"
        write_batch "$root/usage.cmd" "@call $usage"

        # Every set converts: none is skipped, a name with ( ) included.
        run_batch "$root" usage.cmd
        [ "$status" -eq 0 ] || fail "the loop over good data sets ends with status $status: $(cat "$root/out" "$root/err")"
        grep -q 'stopped at' "$root/out" "$root/err" && fail "the loop over good data sets says it stopped: $(cat "$root/out")"
        for expected in "set1/vuro000.vrx:210 42 0" "Run 3 (repeat)/vuro000.vrx:210 3 0" \
            "set2/deeper/vuro007.vrx:210 7 7"; do
            [ "$(first_line "$root/D/data/${expected%%:*}")" = "${expected#*:}" ] ||
                fail "the loop did not convert ${expected%%:*}: $(cat "$root/out")"
        done
        if [ -n "${backup:-}" ]; then
            snapshot "$backup" | cmp -s - "$root/backup.list" || fail "the loop converted the copy kept under \"Keep a copy\""
        fi

        # A failing set stops the loop: no set is named after it, and no set
        # the loop did not name is touched.
        for set in set3 set4 set5; do
            mkdir "$root/D/data/$set"
            make_file "$root/D/data/$set/vuro000.vrx" '200\r\n5\r\n'
        done
        chmod a-w "$root/D/data/set4/vuro000.vrx"
        run_batch "$root" usage.cmd
        [ "$status" -eq 1 ] && grep -Fqx "stopped at $(windows_path "$root/D/data/set4")" "$root/out" ||
            fail "the loop does not stop at the failing set4: status $status, $(cat "$root/out" "$root/err")"
        [ "$(grep '^== ' "$root/out" | tail -n 1)" = "== $(windows_path "$root/D/data/set4")" ] ||
            fail "the loop went on past its failure: $(cat "$root/out")"
        for set in set3 set5; do
            if grep -Fqx "== $(windows_path "$root/D/data/$set")" "$root/out"; then
                [ "$(first_line "$root/D/data/$set/vuro000.vrx")" = "210 5 0" ] || fail "the loop named $set, not converting it"
            else
                [ "$(first_line "$root/D/data/$set/vuro000.vrx")" = 200 ] || fail "the loop converted $set, not naming it"
            fi
        done
        chmod u+w "$root/D/data/set4/vuro000.vrx"

        # A run ended by Ctrl-C exits with a negative status, which stops the
        # loop too.
        WINEPATH=$(windows_path "$root/interrupted") run_batch "$root" usage.cmd
        [ "$status" -eq 1 ] && grep -q "^stopped at " "$root/out" ||
            fail "the loop does not stop at a run ended by Ctrl-C: status $status, $(cat "$root/out" "$root/err")"
        looped=1
        ;;
    *)
        fail "a cmd.exe block the test does not know, starting '$first': teach tests/guide_windows_test.sh what it promises"
        ;;
    esac
done
[ -n "${quick_started:-}" ] || fail "the guide's quick start runs no conversion in cmd.exe"
[ "$looped" -eq 1 ] || fail "the guide has no upgrade-all.cmd"
[ "$put_back" -eq 1 ] || fail "the guide shows no cmd.exe command that puts a data set back from its copy"
echo "not run: $powershell_blocks PowerShell blocks (no PowerShell under Wine; checked by reading)"

[ "$failures" -eq 0 ] || exit 1
echo "the guide's cmd.exe blocks ran under Wine with the outcomes its text promises"
