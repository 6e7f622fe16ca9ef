#!/usr/bin/env bash
# Checks the sources' format and what the static analyzers find in them (no
# finding may be left unexplained), then builds vrxport and runs every test:
# once on a release build, torture tests included, and once more under
# AddressSanitizer and UndefinedBehaviorSanitizer without them (the same kills
# and large files, only slower); then the end-to-end suite again on xfs, btrfs
# and NTFS, and on NFS and SMB shares in the test machine, the fuzzers for a
# bounded time, the cross builds under their emulators; then the Debian source
# package is built and checked as Debian does (lintian, blhc, autopkgtest,
# reprotest); last the release artifacts are built and tried (the Debian
# package installed, run and removed again, the Windows installer under Wine),
# and built twice more to show that they are reproducible.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ cmake make libgtest-dev groff-base mandoc clang-format acl attr strace psmisc

echo "== every source file follows .clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
bash scripts/analyze.sh # clang-tidy and cppcheck on the sources of both platforms

for preset in release sanitize; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
done

bash scripts/filesystems.sh # the release build's end-to-end suite on xfs, btrfs and NTFS images
# The test machine's quick jobs (tests/machine/README.md): Debian's kernel
# under qemu; NFSv3, NFSv4.2 and SMB 3.1.1 servers, two clients each
bash scripts/machine.sh
# Every schedule of two runs at once within one preemption (and a sample
# within two), the real tool stopped at each call on shared state, with its
# controls (scripts/explore.sh; --full: two preemptions, three runs)
bash scripts/explore.sh
# The same explorer in the test machine: run A in one client mount of each
# share, run B in the other, at three cache settings, with the share controls
bash scripts/explore.sh --share nfs3,nfs4,nfs4-hosts,smb

bash scripts/fuzz.sh
# vrxport.exe under Wine, the aarch64 and i686 builds under qemu-user: cross
# builds, their tests, the same bytes as the native build; files past 4 GiB on i686
bash scripts/cross.sh windows aarch64 i686
bash scripts/debian-package.sh # dpkg-buildpackage, lintian, blhc, autopkgtest, reprotest
bash scripts/package-test.sh   # every release artifact, tried from the artifact
bash scripts/reproducible.sh   # the same artifacts from two clones of the last commit
bash scripts/power-cuts.sh     # power cuts at every flush on ext4, xfs and btrfs, in the test machine (--full: all)
