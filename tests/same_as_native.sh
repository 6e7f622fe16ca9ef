#!/usr/bin/env bash
# Another build of vrxport (the .exe under Wine, a cross build under
# qemu-user, a packaged binary) against the native build: both run the same
# steps on the same data sets, each in a directory of its own, and every byte
# they print, every exit status and every file they leave must be the same.
# Usage: same_as_native.sh NATIVE_TOOL SAMPLES_DIR COMMAND...
# COMMAND runs the other build: its emulator with the emulator's arguments,
# if any, then the tool.
set -euo pipefail
native_tool=$1 samples=$2
shift 2
command=("$@")

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT

# The shipped samples, and files for the text and header rules besides.
make_set() {
    local dir=$1
    cp "$samples"/vuro*.vrx "$dir"
    put() { printf "$2" >"$dir/$(printf 'vuro%03d.vrx' "$1")"; }
    put 10 '200\n-3\nbare LF\nlines\n'
    put 11 '200\r\n5\r\nlone\rCR\r\r\nCR CR LF\r\n\r'
    put 12 '200\r\n6\r\nbefore Ctrl-Z\x1aafter\r\n'
    put 13 '200\r\n7\r\nNUL\0bytes\0\r\n\0'
    put 14 ' \t+0200 text\r\n007x\r\n\x80\xff high bytes\xe9\r\n'
    put 15 '210\t5\r\nno file number\r\n'
    put 16 '+210 +8 1\r\nsigns\r\n'
    put 17 '210 2147483648 17\r\nout of range\r\n'
    put 18 '200\r\n-2147483648\r\n'
    put 19 '200'
    put 20 ''
    put 21 'VER200\r\n42\r\n'
    put 22 '210,5\r\n'
    { printf '200\r\n8\r\n'; printf '%*s\r\n' 3000 '' | tr ' ' 'L'; printf 'end'; } >"$dir/vuro023.vrx"
    { printf '210 '; printf '%*s' 2000 '' | tr ' ' '9'; printf ' 24\r\nlong header\r\n'; } >"$dir/vuro024.vrx"
    mkdir "$dir/vuro025.vrx"
    # Bytes with the high bit set beside LF, CR and Ctrl-Z (0x8a, 0x8d, 0x9a),
    # across the 16- and 64-byte steps of the scanner, for targets whose char
    # is unsigned.
    {
        printf '200\r\n9\r\n'
        for _ in $(seq 40); do printf '\x8a\x9a\x8d\xff\x80 \n\r\n\r'; done
    } >"$dir/vuro026.vrx"
}

native=$work/native
other=$work/other
mkdir "$native" "$other"
make_set "$native"
make_set "$other"

steps=0
# Runs one step with both tools and compares everything they left.
step() {
    steps=$((steps + 1))
    local status_native=0 status_other=0
    (cd "$native" && "$native_tool" "$@" >../native.out 2>../native.err) || status_native=$?
    (cd "$other" && "${command[@]}" "$@" >../other.out 2>../other.err) || status_other=$?
    local args="" what
    [ $# -eq 0 ] || args=$(printf ' %q' "$@")
    what="step $steps (vrxport$args)"
    if [ "$status_native" != "$status_other" ]; then
        echo "$what: exit status $status_native from the native build, $status_other from the other" >&2
        exit 1
    fi
    cmp "$work/native.out" "$work/other.out" || { echo "$what: standard output differs" >&2; exit 1; }
    cmp "$work/native.err" "$work/other.err" || { echo "$what: standard error differs" >&2; exit 1; }
    diff -r "$native" "$other" >/dev/null || {
        echo "$what: the files differ" >&2
        diff -r "$native" "$other" | head -n 5 >&2
        exit 1
    }
    echo "$what: same output, exit status $status_native, same files"
}

# Identical is not enough: the steps must also have done their work.
expect_first_line() {
    local line
    line=$(head -n 1 "$other/$1")
    [ "$line" = "$2" ] || { echo "after step $steps: $1 begins with '$line', not '$2'" >&2; exit 1; }
}

step            # upgrade
expect_first_line vuro010.vrx $'210 -3 10\r'
step            # nothing left to upgrade
step -r extra   # downgrade; the extra argument is ignored
expect_first_line vuro010.vrx $'200\r'
step -x         # usage only
step ""         # an empty argument is no option either
step            # upgrade again
printf 'left over' >"$native/temp.vrx"
printf 'left over' >"$other/temp.vrx"
chmod 444 "$native/temp.vrx" "$other/temp.vrx"
step -r         # a read-only temp.vrx stops the pass
echo "${command[*]} matched the native build in all $steps steps"
