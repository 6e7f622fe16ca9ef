#!/usr/bin/env bash
# The machine itself: the tool runs, a scratch file system and the results
# share can be written, the kernel is Debian's.
set -euo pipefail
echo "kernel: $(uname -r), $(nproc) processors, $(awk '/MemTotal/ {print $2}' /proc/meminfo) KiB"
work=$(mktemp -d)
printf '200\r\n7\r\nbody\r\n' >"$work/vuro003.vrx"
(cd "$work" && "$MACHINE_ROOT/build/vrxport")
[ "$(cat "$work/vuro003.vrx")" = $'210 7 3\r\nbody\r' ] || { echo "not converted"; exit 1; }
echo converted >"$MACHINE_RESULTS/smoke"
