#!/usr/bin/env bash
# Cross-builds vrxport for each target named (windows, aarch64, i686; all
# three by default) and runs under the target's emulator, Wine or qemu-user:
# its unit tests, the end-to-end suite of the native build against it and a
# byte-for-byte comparison with the native build. The i686 build, whose file
# sizes need more than 32 bits, also meets files past 4 GiB. Wine gets a
# scratch prefix of its own, removed afterwards.
# Usage: cross.sh [TARGET...]
set -euo pipefail
source "$(dirname "$0")/wine.sh"
run_with_fixed_layout "$@"
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- windows aarch64 i686
packages=(g++ cmake make libgtest-dev googletest acl attr) # acl, attr: the ownership tests
for target in "$@"; do
    case $target in
    windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 icoutils mandoc) ;;
    aarch64 | i686) packages+=("g++-$target-linux-gnu" qemu-user) ;;
    *) echo "unknown target: $target (windows, aarch64 or i686)" >&2; exit 1 ;;
    esac
done
bash scripts/deps.sh "${packages[@]}"

# The native build holds the end-to-end suite and the tool to compare with.
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

trap stop_wine EXIT

for target in "$@"; do
    start=$SECONDS
    [ "$target" != windows ] || start_wine
    echo "== $target: cross build and tests under its emulator"
    cmake --workflow --preset "$target"
    echo "== $target: built, tested and compared in $((SECONDS - start)) s"
done
