#!/usr/bin/env bash
# Two runs that meet between a replacement and the next claim, the same way
# every time: the schedule explorer replays, step for step, run A up to the
# call after its first rename of temp.vrx into place, then run B from its
# start up to the mark of its pass (its own temp.vrx made and held), then A
# again, and lets both go on from there as the explorer's first choices
# would, each call taking 5 ms of virtual time (two-upgrades-slow-calls).
# B finds the mark held and gives its temp.vrx back, A claims again and goes
# through, B stops before it lists anything. A run that went on under the
# mark, or that took it shared, keeps A out of its next claim past the
# mark's wait, and A stops half way. Runs started together meet there only
# when the timing falls so; this replay meets it every time.
# The step counts are read from the tool's own calls, in A's trace alone, so
# that a call more or less in a conversion moves them with it.
# Usage: explore_replay_test.sh EXPLORE PRELOAD TOOL
set -euo pipefail
explore=$1 preload=$2 tool=$3
scratch=$(mktemp -d /tmp/explore-replay.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
run() {
    "$explore" --preload "$preload" --tool "$tool" --scratch "$scratch/run" \
        --scenario two-upgrades-slow-calls --replay "$1"
}

# A alone first: its steps up to its first rename into place, and B's (the
# same tool's) up to the mark, its flock of the directory.
run A1 >"$scratch/alone" || true
steps=$(grep '^    A ' "$scratch/alone")
renamed=$(grep -n -m1 '^    A rename temp.vrx -> vuro' <<<"$steps" | cut -d: -f1)
marked=$(grep -n -m1 '^    A flock ' <<<"$steps" | cut -d: -f1)
if [ -z "$renamed" ] || [ -z "$marked" ]; then
    echo "A's trace shows no rename of temp.vrx into place or no mark:"
    cat "$scratch/alone"
    exit 1
fi

schedule="A$((renamed + 1)) B$marked A1"
echo "replay: $schedule"
run "$schedule"
