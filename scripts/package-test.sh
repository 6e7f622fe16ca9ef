#!/usr/bin/env bash
# Builds the release artifacts (scripts/release.sh) and tries each for real,
# from the artifact, not from the build tree. Every file listed in SHA256SUMS
# matches it. Both Debian packages must get no error from lintian and hold the
# expected files with the expected owners and modes, and install, by their
# dependencies, on every release the guide names for them
# (tests/deb_releases.sh). The tarballs must hold a
# statically linked tool, its manual pages (vrxport.1, vrxport-safety.7), the
# user's guide (README.md) and LICENSE; the .zip vrxport.exe, the guide
# (README.txt), the manual pages as vrxport.html and vrxport-safety.html and
# LICENSE.txt; the packages the guide in /usr/share/doc/vrxport and both
# pages. The guide and the manual pages are the edition for the
# artifact's platform (made from README.md and docs/ here, by
# cmake/user-docs.cmake, and compared), the guide holds no build command, and
# no shipped document links to anything the artifact does not hold; text has CR LF line ends in the .zip, LF elsewhere; the manual
# page carries the release's date; `file` sees no external PDB in the .exe
# (tests/shipped_documents.sh). The tool of each tarball (the aarch64
# one under qemu-aarch64) and the .exe of the .zip (under Wine), unpacked in a
# scratch directory, must do what the native build does, byte for byte, on the
# sample data set and the rule files (tests/same_as_native.sh); the x86_64
# tarball's guide, run block by block against its own tool, must keep its
# promises (tests/guide_test.sh). The .msi must
# install under Wine, put vrxport on the system Path for a new cmd.exe, do
# the same there and uninstall without a trace (tests/windows_installer.sh).
# Last, dpkg
# must install the amd64 package, the installed vrxport must convert the
# sample data set up and back down, and its manual page must be found and
# format cleanly. The package is removed again at the end, whatever happened.
# Installs into /usr, so it runs as root (CI does) or through sudo.
set -Eeuo pipefail
trap 'echo "package test failed at line $LINENO: $BASH_COMMAND" >&2' ERR
source "$(dirname "$0")/wine.sh"
run_with_fixed_layout "$@"
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ cmake make libgtest-dev dpkg-dev file lintian man-db groff-base mandoc unzip \
    qemu-user wine wine64

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
installed_state() { dpkg-query -W -f='${db:Status-Status}' vrxport 2>/dev/null || true; }
if [ -n "$(installed_state)" ] && [ "$(installed_state)" != not-installed ]; then
    echo "vrxport is already installed as a package; remove it first (dpkg --purge vrxport)" >&2
    exit 1
fi

start=$SECONDS
bash scripts/release.sh
echo "== release artifacts built in $((SECONDS - start)) s"
(cd dist && sha256sum --check --strict SHA256SUMS)
version=$(sed -n 's/^project(vrxport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The release's date, as release.sh takes it.
release_date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" +%Y-%m-%d)
# The native tool the artifacts are compared with.
cmake --preset release >/dev/null
cmake --build --preset release --target vrxport >/dev/null

work=$(mktemp -d)
cleanup() {
    stop_wine
    rm -rf "$work"
    [ "$(installed_state)" = not-installed ] || [ -z "$(installed_state)" ] ||
        dpkg_waiting --purge vrxport >/dev/null
}
trap cleanup EXIT

# The tool unpacked from an artifact, run by COMMAND..., against the native build.
same_as_native() {
    bash tests/same_as_native.sh "$PWD/build/vrxport" "$PWD/samples" "$@" >"$work/same.log" ||
        { cat "$work/same.log"; exit 1; }
    tail -n 1 "$work/same.log"
}

# Each platform's edition of the guide and the manual, made from the sources.
for platform in linux windows; do
    cmake "-DSOURCE_DIR=$PWD" "-DOUTPUT_DIR=$work/editions/$platform" "-DPLATFORM=$platform" \
        "-DRELEASE_DATE=$release_date" -DMANDOC=mandoc -P cmake/user-docs.cmake
done

# The documents of an artifact: shipped_documents ARTIFACT LINE_END GUIDE MANUAL SAFETY OTHER...
# Its guide and manual pages must be its platform's edition.
shipped_documents() {
    local edition=$work/editions/linux document
    [ "$2" = lf ] || edition=$work/editions/windows
    bash tests/shipped_documents.sh "$2" "$release_date" "${@:3}"
    for document in "$3" "$4" "$5"; do
        cmp <(gzip -dcf "$document") "$edition/$(basename "${document%.gz}")"
    done
}

deb_contents="drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/vrxport
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vrxport/
-rw-r--r-- root/root ./usr/share/doc/vrxport/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/vrxport/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vrxport/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/vrxport
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/vrxport.1.gz
drwxr-xr-x root/root ./usr/share/man/man7/
-rw-r--r-- root/root ./usr/share/man/man7/vrxport-safety.7.gz"
for arch in amd64:x86-64 arm64:aarch64; do
    deb=dist/vrxport_$version-1_${arch%:*}.deb
    echo "== lintian $deb"
    lintian --fail-on error --display-info "$deb"
    diff -u <(echo "$deb_contents") <(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' | sort -k3)
    [ "$(dpkg-deb --field "$deb" Architecture)" = "${arch%:*}" ]
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/vrxport | file - | grep -q "${arch#*:}"
    echo "$deb: $(dpkg-deb --field "$deb" Depends)"
    bash tests/deb_releases.sh README.md "$deb"
    mkdir "$work/${arch%:*}"
    dpkg-deb --extract "$deb" "$work/${arch%:*}"
    doc=$work/${arch%:*}/usr/share/doc/vrxport
    shipped_documents "$deb" lf "$doc/README.md.gz" "$work/${arch%:*}/usr/share/man/man1/vrxport.1.gz" \
        "$work/${arch%:*}/usr/share/man/man7/vrxport-safety.7.gz" "$doc/copyright" "$doc/changelog.Debian.gz"
done

for arch in x86_64 aarch64; do
    tarball=dist/vrxport-$version-linux-$arch.tar.gz
    echo "== $tarball"
    name=vrxport-$version-linux-$arch
    diff -u <(printf '%s\n' "drwxr-xr-x root/root $name/" "-rw-r--r-- root/root $name/LICENSE" \
        "-rw-r--r-- root/root $name/README.md" "-rwxr-xr-x root/root $name/vrxport" \
        "-rw-r--r-- root/root $name/vrxport-safety.7" "-rw-r--r-- root/root $name/vrxport.1") \
        <(tar -tvzf "$tarball" | awk '{print $1, $2, $6}')
    tar -xzf "$tarball" -C "$work"
    shipped_documents "$tarball" lf "$work/$name/README.md" "$work/$name/vrxport.1" \
        "$work/$name/vrxport-safety.7" "$work/$name/LICENSE"
    cmp "$work/$name/LICENSE" LICENSE
    file "$work/$name/vrxport" | grep "statically linked"
    if readelf --program-headers "$work/$name/vrxport" | grep -E 'INTERP|DYNAMIC'; then
        echo "$tarball: the tool asks for a loader or shared libraries" >&2
        exit 1
    fi
    # Static: the emulator needs no library directory.
    runner=()
    [ "$arch" = x86_64 ] || runner=("qemu-$arch")
    same_as_native "${runner[@]}" "$work/$name/vrxport"
    # The guide's commands, as this tarball ships them, against its own tool.
    [ "$arch" != x86_64 ] || VRXPORT_TOOL=$work/$name/vrxport sh tests/guide_test.sh "$work/$name/README.md"
done

zip=dist/vrxport-$version-windows-x64.zip
echo "== $zip"
# The manual pages as HTML, one per page of the Windows edition.
manual_pages=()
for page in "$work"/editions/windows/*.html; do manual_pages+=("${page##*/}"); done
diff -u <(printf '%s\n' LICENSE.txt README.txt vrxport.exe "${manual_pages[@]}" | LC_ALL=C sort) <(unzip -Z1 "$zip")
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
shipped_documents "$zip" crlf "$work/zip/README.txt" "$work/zip/vrxport.html" "$work/zip/LICENSE.txt" \
    "${manual_pages[@]/#/$work/zip/}"
cmp <(tr -d '\r' <"$work/zip/LICENSE.txt") LICENSE
file "$work/zip/vrxport.exe" | tee "$work/file.txt"
grep -q 'PE32+ executable (console) x86-64' "$work/file.txt"
if grep -i 'PDB' "$work/file.txt"; then
    echo "$zip: file takes vrxport.exe for one whose debug information is in a PDB, which is not shipped" >&2
    exit 1
fi
start_wine
same_as_native wine "$work/zip/vrxport.exe"
echo "== dist/vrxport-$version-windows-x64.msi"
bash tests/windows_installer.sh "$PWD/dist/vrxport-$version-windows-x64.msi" "$work/zip" \
    "$PWD/build/vrxport" "$PWD/samples"
stop_wine

# dpkg refuses to start while another package tool holds its lock; wait for
# it rather than fail.
dpkg_waiting() {
    local attempt log
    log=$(mktemp)
    for attempt in $(seq 60); do
        if $sudo dpkg "$@" 2>"$log"; then
            rm -f "$log"
            return 0
        fi
        grep -q 'lock' "$log" || break
        sleep 5
    done
    cat "$log" >&2
    rm -f "$log"
    return 1
}

deb=dist/vrxport_$version-1_amd64.deb
echo "== dpkg -i $deb"
# Some minimal systems tell dpkg to leave out manual pages and documentation;
# this package's own are wanted here.
dpkg_waiting -i --path-include='/usr/share/man/man1/vrxport.1.gz' \
    --path-include='/usr/share/man/man7/vrxport-safety.7.gz' \
    --path-include='/usr/share/doc/vrxport/*' "$deb"
[ "$(installed_state)" = installed ]

echo "== the installed /usr/bin/vrxport on the sample data set"
mkdir "$work/installed"
cp samples/*.vrx "$work/installed"
expected_listing=$(cd samples && printf '%s\r\n' \
    "vrxport - VURO data file header converter (VER200 <-> VER210)" vuro*.vrx)
(
    cd "$work/installed"
    [ "$(/usr/bin/vrxport)" = "$expected_listing" ]
    [ "$(head -n 1 vuro007.vrx)" = $'210 5 7\r' ]
    [ "$(/usr/bin/vrxport -r)" = "$expected_listing" ]
    for file in vuro*.vrx; do
        cmp "$file" "$OLDPWD/samples/$file"
    done
    status=0
    /usr/bin/vrxport -x >/dev/null || status=$?
    [ "$status" -eq 1 ]
)
echo "converted up and back down byte for byte"

echo "== the manual page"
page=$(man -w vrxport)
[ "$page" = /usr/share/man/man1/vrxport.1.gz ]
safety=$(man -w vrxport-safety)
[ "$safety" = /usr/share/man/man7/vrxport-safety.7.gz ]
bash scripts/check-man-page.sh "$page" "$safety"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings vrxport vrxport-safety 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
[ -f /usr/share/doc/vrxport/copyright ]

echo "== dpkg --purge vrxport"
dpkg_waiting --purge vrxport
[ "$(installed_state)" = not-installed ] || [ -z "$(installed_state)" ]
for path in /usr/bin/vrxport /usr/share/man/man1/vrxport.1.gz /usr/share/man/man7/vrxport-safety.7.gz \
    /usr/share/doc/vrxport; do
    [ ! -e "$path" ] || { echo "$path is still there after removal" >&2; exit 1; }
done
echo "package test passed: every artifact built, checked and run; the package lint-free, installed, run, documented and removed"
