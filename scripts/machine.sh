#!/usr/bin/env bash
# The test machine's jobs (tests/machine/README.md), after the release build
# they run: with no argument, the quick jobs CI runs, and the smoke job from a
# clone under /tmp; otherwise the one job named, with its arguments:
#   bash scripts/machine.sh                    # every quick job
#   bash scripts/machine.sh network --long     # 10 rounds, the slow cases too
#   VRXPORT_ROUNDS=30 bash scripts/machine.sh network
# Each job boots the machine afresh; the script fails on the first job that
# fails or a guest that does not boot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ cmake make libgtest-dev

QUICK_JOBS=(network)

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

settings=()
[ -z "${VRXPORT_ROUNDS:-}" ] || settings+=(--env "VRXPORT_ROUNDS=$VRXPORT_ROUNDS")
if [ $# -gt 0 ]; then
    bash tests/machine/guest.sh "${settings[@]}" "$@"
    exit
fi
for job in "${QUICK_JOBS[@]}"; do
    bash tests/machine/guest.sh "${settings[@]}" "$job"
done

# The machine runs from a checkout wherever it lies, under /tmp too, where
# the guest mounts a tmpfs of its own: a clone of the last commit there, with
# the tool built here, runs the smoke job.
clone=$(mktemp -d -p /tmp vrxport-clone.XXXXXX)
trap 'rm -rf "$clone"' EXIT
git clone --quiet . "$clone"
mkdir "$clone/build"
cp build/vrxport "$clone/build/"
bash "$clone/tests/machine/guest.sh" smoke
