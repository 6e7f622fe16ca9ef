#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Another package tool at work (unattended upgrades on a fresh machine, often)
# is waited for, up to ten minutes, rather than taken for a failure.
set -euo pipefail
lock_wait=600
missing=()
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get install waits for dpkg's lock by itself; apt-get update does not wait
# for the lock on the package lists, so it is tried again while that is held.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((waited = 0; ; waited += 5)); do
    status=0
    $sudo apt-get update -q 2>"$log" || status=$?
    cat "$log" >&2
    [ "$status" -ne 0 ] || break
    if ! grep -q 'Could not get lock' "$log" || [ "$waited" -ge "$lock_wait" ]; then
        exit 1
    fi
    echo "waiting for another package tool to finish"
    sleep 5
done
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -q \
    --no-install-recommends "${missing[@]}"
