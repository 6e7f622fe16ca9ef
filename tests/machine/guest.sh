#!/usr/bin/env bash
# Boots the test machine and runs one job in it: Debian's kernel under qemu
# (software emulation), a busybox initramfs, the host's root shared read-only
# over 9p with a tmpfs overlay on top, so that every program of the host (the
# NFS and SMB servers, the built tool and its tests) runs inside. The job is a
# shell script run as root in the guest, in the checkout's directory (at the
# same path as on the host); the guest powers off when it ends. Exits with the
# job's status, or 1 loudly if the guest did not boot or the job did not
# finish. See tests/machine/README.md.
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: tests/machine/guest.sh [options] JOB [ARG...]
  JOB              a script: a name in tests/machine/jobs/ (network) or a path
  --disk FILE      attach FILE (raw) as the next virtio disk: /dev/vdb, /dev/vdc, ...
  --qemu ARG       pass ARG to qemu as it stands (repeat for each word)
  --env NAME=VALUE set NAME in the job's environment (repeatable)
  --memory SIZE    guest memory (2G)
  --cpus N         guest processors (2)
  --timeout SECS   power the guest off after this long, and fail (1800)
  --results DIR    the job's results directory, also seen by the job as
                   $MACHINE_RESULTS (build/machine/JOB)
USAGE
}

machine=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$machine/../.." && pwd)
disks=()
qemu_args=()
job_env=()
memory=2G
cpus=2
timeout=1800
results=

while [ $# -gt 0 ]; do
    case $1 in
    --disk) disks+=("$2"); shift 2 ;;
    --qemu) qemu_args+=("$2"); shift 2 ;;
    --env) job_env+=("$2"); shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { usage >&2; exit 2; }
job=$1
shift
[ -f "$job" ] || job=$machine/jobs/$job.sh
[ -f "$job" ] || { echo "guest.sh: no job $1" >&2; exit 2; }
job=$(realpath "$job")
name=$(basename "$job" .sh)
results=$(realpath -m "${results:-$root/build/machine/$name}")

# The machine's own packages, and those the job names on a line of its own
# that starts with "# packages:".
# shellcheck disable=SC2046 # one package a word
bash "$root/scripts/deps.sh" qemu-system-x86 linux-image-amd64 busybox-static kmod cpio \
    $(sed -n 's/^# packages://p' "$job")

# The newest Debian kernel whose modules are installed: the guest loads them
# from the shared root.
kernel=
for image in /boot/vmlinuz-*-amd64; do
    version=${image#/boot/vmlinuz-}
    [ -d "/lib/modules/$version" ] && kernel=$version
done
[ -n "$kernel" ] || { echo "guest.sh: no Debian kernel with its modules in /boot" >&2; exit 1; }

# The initramfs: busybox, the modules that reach the shared root, and the
# script that mounts it. Rebuilt every time; it takes a moment.
build=$root/build/machine
mkdir -p "$build"
initramfs=$build/initramfs-$kernel.cpio
staging=$(mktemp -d "$build/initramfs.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mkdir -p "$staging/bin" "$staging/modules"
cp /bin/busybox "$staging/bin/busybox"
cp "$machine/initramfs-init" "$staging/init"
chmod 755 "$staging/init"
# Each module after those it needs, in the order modprobe would load them.
for module in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -S "$kernel" --show-depends "$module" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r path; do
    cp "$path" "$staging/modules/"
    basename "$path" >>"$staging/modules/order"
done
(cd "$staging" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$initramfs"

# What the guest's init reads from the results share: where the checkout is,
# the job, its arguments and environment.
rm -rf "$results"
mkdir -p "$results"
{
    printf 'MACHINE_ROOT=%q\n' "$root"
    printf 'MACHINE_JOB=%q\n' "$job"
    printf 'MACHINE_ARGS=(%s)\n' "${*@Q}"
    [ ${#job_env[@]} -eq 0 ] || printf 'export %s\n' "${job_env[@]@Q}"
} >"$results/job.env"

drives=()
for disk in "${disks[@]}"; do
    drives+=(-drive "file=$(realpath "$disk"),if=virtio,format=raw")
done

echo "== machine: job $name, Linux $kernel, $cpus processors, $memory, results in $results"
start=$SECONDS
status=0
# -no-reboot with panic=-1: a guest whose init dies ends qemu instead of
# hanging. no_timer_check: on a busy host the emulated timer can miss the
# kernel's check of it at boot, which then panics. Standard input is not
# the guest's: a job never waits on it.
timeout --kill-after=10 "$timeout" \
    nice qemu-system-x86_64 -accel tcg -cpu max -smp "$cpus" -m "$memory" \
    -nodefaults -no-reboot -display none -serial stdio -pidfile "$results/qemu.pid" \
    -kernel "/boot/vmlinuz-$kernel" -initrd "$initramfs" \
    -append "console=ttyS0 panic=-1 no_timer_check quiet machine.init=$machine/init" \
    -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev "local,id=results,path=$results,security_model=none" \
    -device virtio-9p-pci,fsdev=results,mount_tag=results \
    "${drives[@]}" "${qemu_args[@]}" </dev/null 2>&1 | tee "$results/console.log" || status=$?
elapsed=$((SECONDS - start))

if [ ! -f "$results/status" ]; then
    if [ ! -f "$results/started" ]; then
        echo "== machine: FAILED: the guest did not boot (qemu status $status); see $results/console.log" >&2
    elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "== machine: FAILED: job $name did not finish within $timeout s" >&2
    else
        echo "== machine: FAILED: job $name ended without a status (qemu status $status)" >&2
    fi
    exit 1
fi
job_status=$(cat "$results/status")
if [ "$job_status" -ne 0 ]; then
    echo "== machine: FAILED: job $name ended with status $job_status after $elapsed s" >&2
    exit 1
fi
echo "== machine: job $name passed in $elapsed s (job $(cat "$results/job-seconds") s)"
