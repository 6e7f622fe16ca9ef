#!/usr/bin/env bash
# The static analyzers' word on the tool's sources (src/), as each platform
# compiles them: clang-tidy, with the checks of the root .clang-tidy, and
# cppcheck, each file with the command of the release build
# (build/compile_commands.json, POSIX) and of the mingw-w64 cross build
# (build-win/compile_commands.json, Windows). The builds are configured, not
# built. Fails on any finding: each is fixed, or suppressed at its line
# (NOLINT(check) for clang-tidy, cppcheck-suppress for cppcheck) with the
# reason beside it. The tests are not analyzed: GoogleTest's macros are not
# this project's code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-tidy cppcheck cmake g++ make libgtest-dev googletest g++-mingw-w64-x86-64-posix

cmake --preset release >/dev/null
cmake --preset windows >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The tool's sources in a build's compile commands.
sources_of() {
    python3 -c '
import json, os, sys
root = os.getcwd() + "/src/"
for entry in json.load(open(sys.argv[1])):
    if entry["file"].startswith(root):
        print(entry["file"])' "$1/compile_commands.json" | sort -u
}

# clang-tidy finds no C++ library of mingw-w64's GCC by itself: its include
# directories, as that compiler lists them, are given to it.
mingw_includes=()
while read -r dir; do
    mingw_includes+=("--extra-arg=-isystem$dir")
done < <(echo | x86_64-w64-mingw32-g++-posix -E -x c++ - -v 2>&1 |
    sed -n '/#include <...> search starts here/,/End of search list/p' | grep '/include/c++')

failed=0
# clang_tidy PLATFORM BUILD EXTRA-ARG...: two files at a time, each file's
# report apart, then all in the order of the files.
clang_tidy() {
    local platform=$1 build=$2 start=$SECONDS
    shift 2
    echo "== clang-tidy, $platform sources ($build/compile_commands.json)"
    mkdir "$scratch/$platform"
    if ! sources_of "$build" | TIDY_REPORTS=$scratch/$platform xargs -P 2 -n 1 bash -c \
        'file=${!#}; clang-tidy --quiet "$@" >"$TIDY_REPORTS/${file//\//_}.txt" 2>&1' clang-tidy \
        -p "$build" "$@"; then
        cat "$scratch/$platform"/*.txt |
            grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings' || true
        failed=1
    fi
    echo "$(sources_of "$build" | wc -l) files in $((SECONDS - start)) s"
}
clang_tidy POSIX build
clang_tidy Windows build-win --extra-arg-before=--target=x86_64-w64-mingw32 "${mingw_includes[@]}"

# cppcheck takes the defines and include directories of each command, but
# not the compiler's own defines, which tell Windows from POSIX.
cppcheck_on() {
    local platform=$1 build=$2
    shift 2
    echo "== cppcheck, $platform sources"
    cppcheck --project="$build/compile_commands.json" --file-filter='src/*' -I src \
        --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet "$@" ||
        failed=1
}
cppcheck_on POSIX build --platform=unix64 -D__linux__
cppcheck_on Windows build-win --platform=win64 -D_WIN32 -D_WIN64 -D__MINGW32__ -D__MINGW64__

if [ "$failed" -ne 0 ]; then
    echo "the analyzers found the above: fix each, or suppress it at its line with the reason" >&2
    exit 1
fi
echo "no finding from clang-tidy or cppcheck on either platform's sources"
