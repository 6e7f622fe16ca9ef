#!/usr/bin/env bash
# Builds the release artifacts into dist/, with SHA256SUMS over them:
#   vrxport-VERSION-linux-x86_64.tar.gz    static vrxport, vrxport.1, vrxport-safety.7,
#                                          README.md (the user's guide), LICENSE
#   vrxport-VERSION-linux-aarch64.tar.gz   the same for 64-bit Arm
#   vrxport_VERSION-1_amd64.deb            Debian packages, built by dpkg-buildpackage from
#   vrxport_VERSION-1_arm64.deb            debian/ (scripts/debian-package.sh), arm64 cross-built
#   vrxport-VERSION-windows-x64.zip        vrxport.exe, README.txt (the guide), LICENSE.txt
#                                          and the manual pages as HTML (vrxport.html), with
#                                          CR LF line ends
#   vrxport-VERSION-windows-x64.msi        the same files in an installer (wixl)
# Each build has a directory of its own under build-release/, without the
# tests. Every time stamp is the last commit's (SOURCE_DATE_EPOCH), archive
# members are sorted and owned by root, and no build path reaches a binary, so
# that two runs from two clones give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ cmake make dpkg-dev file zip mandoc g++-aarch64-linux-gnu \
    g++-mingw-w64-x86-64-posix wixl msitools faketime

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022
version=$(sed -n 's/^project(vrxport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -rf dist build-release
mkdir dist

# Configures a preset in build-release/PRESET and builds the tool.
build() {
    echo "== $1"
    cmake --preset "$1" -B "build-release/$1" -DVRXPORT_TESTS=OFF --no-warn-unused-cli >/dev/null
    cmake --build "build-release/$1" -j 2 >/dev/null
}

# Builds the Debian package of an architecture into dist/.
debian_package() {
    echo "== deb-$1"
    cp "$(bash scripts/debian-package.sh build "$1" "build-release/deb-$1")" dist/
}

# Installs a build, stripped, into build-release/PRESET/installed.
install_stripped() {
    cmake --install "build-release/$1" --prefix "$PWD/build-release/$1/installed" --strip >/dev/null
}

# Packs a static build as dist/vrxport-VERSION-linux-ARCH.tar.gz: one directory
# holding the tool, its manual page, the user's guide and the licence.
linux_tarball() {
    local installed=build-release/$1/installed name=vrxport-$version-linux-$2
    install_stripped "$1"
    mkdir "build-release/$1/$name"
    cp "$installed/bin/vrxport" "$installed/share/man/man1/vrxport.1" \
        "$installed/share/man/man7/vrxport-safety.7" "$installed/share/doc/vrxport/README.md" LICENSE \
        "build-release/$1/$name"
    tar --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=root:0 --group=root:0 \
        --mode='u=rwX,go=rX' -C "build-release/$1" "$name" |
        gzip -9n >"dist/$name.tar.gz"
}

# Packs the Windows build as dist/vrxport-VERSION-windows-x64.zip, its files
# at the root as install() puts them there, in the order of their names.
windows_zip() {
    local installed=build-release/$1/installed
    install_stripped "$1"
    chmod 644 "$installed"/*
    chmod 755 "$installed/vrxport.exe"
    touch -d "@$SOURCE_DATE_EPOCH" "$installed"/*
    # -X: no owners and no time stamps beyond the one every member has.
    (cd "$installed" && zip -X -9 -q - -- *) >"dist/vrxport-$version-windows-x64.zip"
}

# A GUID made from a text: the same text, the same GUID.
guid_of() {
    local hash
    hash=$(printf '%s' "$1" | sha256sum | tr a-f A-F)
    echo "${hash:0:8}-${hash:8:4}-5${hash:13:3}-8${hash:17:3}-${hash:20:12}"
}

# Packs the files of the .zip as dist/vrxport-VERSION-windows-x64.msi, an
# installer into C:\Program Files\vrxport for every user of the machine
# (resources/vrxport.wxs). wixl has no Environment element: msibuild adds the
# row that puts the folder at the end of the system Path on install and takes
# it out on removal, and the two standard actions that carry it out. The
# product code is one per version, the package code one per package (made
# from its files and its description); the summary's times, which both tools
# take from the clock, are the release's.
windows_msi() {
    local installed=build-release/$1/installed msi=$PWD/dist/vrxport-$version-windows-x64.msi
    local package_code product_code
    product_code=$(guid_of "vrxport $version")
    package_code=$(guid_of "$(cat "$installed"/* resources/vrxport.wxs | sha256sum)")
    local at_release=(faketime -f "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")
    (cd "$installed" && "${at_release[@]}" wixl --arch x64 --define "Version=$version" \
        --define "ProductCode=$product_code" --output "$msi" "$OLDPWD/resources/vrxport.wxs")
    "${at_release[@]}" msibuild "$msi" \
        -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL,
            `Value` CHAR(255), `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
        -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
            VALUES ('Path', '=-*Path', '[~];[INSTALLDIR]', 'Program')" \
        -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
            VALUES ('RemoveEnvironmentStrings', 3300)" \
        -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
            VALUES ('WriteEnvironmentStrings', 5200)" \
        -s vrxport "the vrxport developers" "x64;1033" "{$package_code}"
}

debian_package amd64
debian_package arm64
build static
linux_tarball static x86_64
build aarch64-static
linux_tarball aarch64-static aarch64
build windows
windows_zip windows
windows_msi windows

# The programs name no directory of this machine.
if grep -lF -e "$PWD" build-release/*/installed/bin/vrxport build-release/*/installed/vrxport.exe \
    build-release/deb-*/vrxport-*/debian/vrxport/usr/bin/vrxport; then
    echo "the programs above hold the build path $PWD" >&2
    exit 1
fi

(cd dist && sha256sum -- *.deb *.tar.gz *.zip *.msi >SHA256SUMS)
echo "== dist/"
(cd dist && ls -l && cat SHA256SUMS)
