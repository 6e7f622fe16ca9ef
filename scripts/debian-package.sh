#!/usr/bin/env bash
# The Debian source package (debian/), built and checked the way Debian does:
#   debian-package.sh build ARCH DIR   builds the binary package of ARCH (amd64
#                                      here, arm64 cross-built) without tests
#                                      in DIR, from a copy of this tree, and
#                                      prints the .deb's path (scripts/release.sh)
#   debian-package.sh                  builds the source package and the amd64
#                                      package with its tests in build-debian/,
#                                      and checks them: lintian (pedantic, every
#                                      tag), blhc on the build log, the
#                                      autopkgtest suite against the installed
#                                      package (null runner, as root; the
#                                      package is removed again) and reprotest
# The upstream tarball, vrxport_VERSION.orig.tar.gz, is made from the same
# copy, without debian/, its members sorted, owned by root and dated
# SOURCE_DATE_EPOCH (the last commit's by default).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(vrxport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debian_version=$(dpkg-parsechangelog -S Version 2>/dev/null || sed -n '1s/^vrxport (\([^)]*\)).*/\1/p' debian/changelog)
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The tracked and new files of this tree, as they are, in DIR/vrxport-VERSION,
# and the upstream tarball beside it.
source_tree() {
    local dir=$1 name=vrxport-$version
    rm -rf "$dir"
    mkdir -p "$dir/$name"
    git ls-files -z --cached --others --exclude-standard |
        tar --create --null --files-from=- --ignore-failed-read 2>/dev/null |
        tar --extract -C "$dir/$name"
    tar --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=root:0 --group=root:0 \
        --mode='u=rwX,go=rX' --exclude="$name/debian" -C "$dir" "$name" |
        gzip -9n >"$dir/vrxport_$version.orig.tar.gz"
}

# build ARCH DIR: the binary package alone, without its tests.
build() {
    local arch=$1 dir=$2 options=(--build=any,all --build-profiles=nocheck)
    local packages=(debhelper cmake g++ make dpkg-dev)
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then
        options=(--build=any,all --host-arch "$arch" --build-profiles=cross,nocheck)
        # dpkg-shlibdeps finds the package of the target's C library, and the
        # version the program needs, in the target's own libc6: the
        # architecture is added to dpkg's for that package (multiarch).
        dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
        packages+=("crossbuild-essential-$arch" "libc6:$arch")
    fi
    bash scripts/deps.sh "${packages[@]}" >&2
    source_tree "$dir"
    (cd "$dir/vrxport-$version" &&
        DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage --no-sign "${options[@]}") \
        >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
    echo "$dir/vrxport_${debian_version}_$arch.deb"
}

if [ "${1:-}" = build ]; then
    build "$2" "$3"
    exit 0
fi

# reprotest varies the user with a user of its own, made here and removed at
# the end.
builder=vrxport-reprotest
bash scripts/deps.sh debhelper cmake g++ make dpkg-dev libgtest-dev acl groff-base mandoc man-db psmisc \
    lintian blhc autopkgtest reprotest diffoscope-minimal disorderfs faketime locales-all sudo
installed_state() { dpkg-query -W -f='${db:Status-Status}' vrxport 2>/dev/null || true; }
if [ -n "$(installed_state)" ] && [ "$(installed_state)" != not-installed ]; then
    echo "vrxport is already installed as a package; remove it first (dpkg --purge vrxport)" >&2
    exit 1
fi
# autopkgtest installs the package, and one of its own that depends on what
# the tests need, which it fails to remove when another package tool holds
# dpkg's lock at that moment.
remove_installed() {
    local package
    for package in autopkgtest-satdep vrxport; do
        case $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true) in
        "" | not-installed) ;;
        *) $sudo dpkg --purge "$package" >/dev/null ;;
        esac
    done
}
made_builder=""
fuse_mode=""
cleanup() {
    remove_installed
    [ -z "$made_builder" ] || $sudo userdel "$builder"
    [ -z "$fuse_mode" ] || $sudo chmod "$fuse_mode" /dev/fuse
}
trap cleanup EXIT

dir=build-debian
start=$SECONDS
echo "== dpkg-buildpackage: the source package and the amd64 package, tests run"
source_tree "$dir"
log=$dir/vrxport_${debian_version}_amd64.build
(cd "$dir/vrxport-$version" && dpkg-buildpackage --no-sign) >"$log" 2>&1 ||
    { tail -n 100 "$log"; exit 1; }
grep -E 'tests passed' "$log"
changes=$dir/vrxport_${debian_version}_amd64.changes
echo "built in $((SECONDS - start)) s: $(sed -n '/^Files:/,$p' "$changes" | awk 'NF == 5 {print $5}' | tr '\n' ' ')"

echo "== lintian, pedantic, every tag"
lintian --info --display-info --display-experimental --pedantic \
    --fail-on error,warning,info,pedantic,experimental "$changes"
# (--show-overrides would make the overridden tags fail the run too.)
echo "no tag but those accepted, each for the reason above it:"
cat debian/source/lintian-overrides debian/vrxport.lintian-overrides

echo "== blhc: every compile and link line carries the hardening flags"
blhc --all --debian --line-numbers "$log"

echo "== autopkgtest (null runner: this machine, as root)"
step=$SECONDS
# It installs the packages the tests need with apt, which another package
# tool at work makes fail at once: tried again then, up to ten minutes.
for ((waited = 0; ; waited += 10)); do
    rm -rf "$dir/autopkgtest"
    status=0
    autopkgtest --output-dir "$dir/autopkgtest" "$changes" -- null >"$dir/autopkgtest.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || break
    if ! grep -qE 'dpkg/updates contains some files|Could not get lock|lock was locked' "$dir/autopkgtest.log" ||
        [ "$waited" -ge 600 ]; then
        tail -n 60 "$dir/autopkgtest.log"
        exit 1
    fi
    echo "waiting for another package tool to finish"
    sleep 10
done
cat "$dir/autopkgtest/summary"
echo "in $((SECONDS - step)) s"
remove_installed

echo "== reprotest: two builds of the source package, the second varied"
step=$SECONDS
if ! id "$builder" >/dev/null 2>&1; then
    $sudo useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$builder"
    made_builder=yes
fi
# disorderfs mounts the build tree as that user through /dev/fuse, which udev
# opens to everybody (0666); a machine without udev may leave it to root alone:
# it is opened up so for the build, and set back afterwards.
if [ -c /dev/fuse ] && ! sudo -u "$builder" test -r /dev/fuse -a -w /dev/fuse; then
    fuse_mode=$(stat -c %a /dev/fuse)
    $sudo chmod 0666 /dev/fuse
fi
# reprotest changes the user, and the host name in a namespace, through
# `sudo -h localhost`, which this sudo refuses ("a remote host may only be
# specified when listing privileges"); the host is this one anyway, so a sudo
# first on the PATH drops it.
mkdir -p "$dir/sudo"
printf '%s\n' '#!/bin/sh' '[ "$1" = -h ] && [ "$2" = localhost ] && shift 2' 'exec /usr/bin/sudo "$@"' \
    >"$dir/sudo/sudo"
chmod 755 "$dir/sudo/sudo"
# Every variation reprotest has: the build path, the time (faketime), the
# locale, the umask, the user and group, the order of directory entries
# (disorderfs), the environment, the host and domain names, the kernel
# version and processor name, address space randomisation, the number of
# processors, the home directory, the PATH and the time zone. The tests are
# no part of the package: both builds leave them out (nocheck).
rm -rf "$dir/reprotest"
PATH=$PWD/$dir/sudo:$PATH reprotest \
    --vary=user_group.available+="$builder:$builder",domain_host.use_sudo=1 \
    --auto-preset-expr '_.str_replace.build_command("dpkg-buildpackage", "DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage")' \
    --store-dir "$dir/reprotest" "$dir/vrxport_$debian_version.dsc" -- null >"$dir/reprotest.log" 2>&1 ||
    { tail -n 60 "$dir/reprotest.log"; exit 1; }
sed -n '/^Reproduction successful/,$p' "$dir/reprotest.log"
echo "in $((SECONDS - step)) s; all in $((SECONDS - start)) s"
