#!/usr/bin/env bash
# The schedule explorer's controls: planted faults, each one slip a careful
# developer could make in a hurry in the claim of temp.vrx, its primitives or
# the check for a change before a replacement (tests/mutants/*.mutant). Each
# is applied to a copy of the tree by an exact search and replace, built, and
# explored on the scenarios that reach its code, stopping at the first
# broken schedule: the explorer must catch every one it models. A mutant it
# does not model says why (`outside:`), and one it models but its bounded
# plan does not yet catch says what it would take (`missed:`); either names
# the test that catches it instead (`caught-by:`) and is only applied and
# built here.
#
# A mutant file:
#   # what the slip is and what it breaks
#   file: src/...                  the file it changes
#   explore: --scenario A,B --bound K [...]   the explorer's options for it
#   outside: REASON or missed: REASON, and caught-by: TEST   in place of explore:
#   <<<<
#   text as it stands in the file (exactly once)
#   ====
#   text it becomes
#   >>>>
#
# Usage: scripts/mutants.sh [--whole-plan | --build-only] [NAME...]
#   (default)     every mutant, on its own scenarios (about 5 minutes on 2
#                 shared cores)
#   --whole-plan  every mutant against the whole bounded plan of
#                 scripts/explore.sh (--no-controls): about an hour
#   --build-only  apply and build each, explore none
#   NAME...       these mutants only (file names without .mutant)
# The built mutants stay in build/mutants/bin/NAME/vrxport. Exits 1 when a
# modelled mutant is not caught, or when a mutant no longer applies: its
# text has changed in the source, and the mutant needs rewriting to match.
# A mutant is caught only by a broken schedule (the explorer's status 1);
# any status but 0 and 1 (a crash, a schedule the explorer lost track of;
# with --whole-plan, explore.sh's 3) is the explorer's own failure, said so:
# the mutant is not caught, and the script exits 3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh g++ cmake make perl

whole=0
build_only=0
names=()
while [ $# -gt 0 ]; do
    case $1 in
    --whole-plan) whole=1; shift ;;
    --build-only) build_only=1; shift ;;
    -*) echo "usage: $0 [--whole-plan | --build-only] [NAME...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
    esac
done
if [ ${#names[@]} = 0 ]; then
    for m in tests/mutants/*.mutant; do names+=("$(basename "$m" .mutant)"); done
fi

[ -f build/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build build -j2 --target explore schedule_points vrxport >/dev/null
explore=(build/tests/explore --preload build/tests/libschedule_points.so)

# A copy of the tracked tree, refreshed file by file so that a build after an
# unchanged refresh recompiles only what a mutant touches.
work=build/mutants
copy=$work/src
mkdir -p "$copy" "$work/bin"
git ls-files -z | while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    if ! cmp -s "$f" "$copy/$f"; then
        mkdir -p "$copy/$(dirname "$f")"
        cp -p "$f" "$copy/$f"
    fi
done
[ -f $work/build/CMakeCache.txt ] ||
    cmake -S $copy -B $work/build -DCMAKE_BUILD_TYPE=Release -DVRXPORT_TESTS=OFF >/dev/null
# The runs' directory on a tmpfs where there is one: on a disk, their
# flushes and directory changes take half of each schedule's time.
scratch_in=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_in=/dev/shm; fi
scratch=$(mktemp -d $scratch_in/mutants.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

field() { sed -n "s/^$1: //p" "$2" | head -1; }

# Replaces the text between <<<< and ==== by the text between ==== and >>>>
# in the file, where it occurs exactly once; exit 3 otherwise.
apply() {
    perl -e '
        local $/;
        open my $m, "<", $ARGV[0] or die; my $mutant = <$m>;
        my ($from, $to) = $mutant =~ /^<<<<\n(.*?)\n^====\n(.*?)\n^>>>>/ms or exit 4;
        open my $s, "<", $ARGV[1] or die; my $source = <$s>;
        my $count = () = $source =~ /\Q$from\E/g;
        exit 3 if $count != 1;
        $source =~ s/\Q$from\E/$to/;
        open my $o, ">", $ARGV[1] or die; print $o $source;' "$1" "$2"
}

failed=0
own_failure=0
results=()
for name in "${names[@]}"; do
    m=tests/mutants/$name.mutant
    file=$(field file "$m")
    args=$(field explore "$m")
    outside=$(field outside "$m")
    missed=$(field missed "$m")
    start=$SECONDS
    cp -p "$root/$file" "$copy/$file"
    if ! apply "$m" "$copy/$file"; then
        cp -p "$root/$file" "$copy/$file"
        results+=("$name: DOES NOT APPLY to $file: its text is not there exactly once; rewrite the mutant")
        failed=1
        continue
    fi
    touch "$copy/$file"
    built=0
    cmake --build $work/build -j2 --target vrxport >"$scratch/build.log" 2>&1 || built=$?
    cp -p "$root/$file" "$copy/$file"
    touch "$copy/$file"
    if [ $built != 0 ]; then
        cat "$scratch/build.log"
        results+=("$name: DOES NOT BUILD")
        failed=1
        continue
    fi
    mkdir -p "$work/bin/$name"
    cp $work/build/vrxport "$work/bin/$name/vrxport"
    tool=$root/$work/bin/$name/vrxport
    if [ $build_only = 1 ]; then
        results+=("$name: built, $work/bin/$name/vrxport")
        continue
    fi
    if [ -n "$outside" ]; then
        results+=("$name: outside the explorer ($outside); caught by $(field caught-by "$m")")
        continue
    fi
    if [ -n "$missed" ]; then
        results+=("$name: MISSED by the bounded plan ($missed); caught by $(field caught-by "$m")")
        continue
    fi
    echo "== mutant $name ($file): explore $args"
    status=0
    if [ $whole = 1 ]; then
        bash scripts/explore.sh --tool "$tool" --no-controls >"$scratch/log" 2>&1 || status=$?
    else
        # shellcheck disable=SC2086 # the options as the mutant lists them
        "${explore[@]}" --tool "$tool" --scratch "$scratch/run" --stop-at-first $args \
            >"$scratch/log" 2>&1 || status=$?
    fi
    # A log without such lines (an explorer that crashed) prints nothing here.
    grep -E 'K=|breaks the invariant|^  [^ ].*' "$scratch/log" | grep -v '^  run \|^    ' | head -8 || true
    if [ $status = 1 ]; then
        results+=("$name: caught ($((SECONDS - start)) s)")
    elif [ $status != 0 ]; then
        cat "$scratch/log"
        results+=("$name: NOT CAUGHT: THE EXPLORER ITSELF FAILED (status $status, $((SECONDS - start)) s)")
        own_failure=1
        failed=1
    else
        cat "$scratch/log"
        results+=("$name: NOT CAUGHT (status $status, $((SECONDS - start)) s)")
        failed=1
    fi
done
echo "== mutants"
printf '%s\n' "${results[@]}"
[ $own_failure = 0 ] || exit 3
exit $failed
