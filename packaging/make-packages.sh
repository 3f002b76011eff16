#!/bin/bash
# Builds the release archive and the Debian package from a configured and
# built CMake folder:
#   packaging/make-packages.sh BUILD-DIR OUT-DIR
# writes OUT-DIR/sealdesk-offline-<X.Y.Z>-linux-x86_64.tar.gz (the updater's
# unit, one top folder sealdesk-offline-<X.Y.Z>/ with install.sh and share/),
# its minisign signature <archive>.minisig when SEALDESK_SIGNING_KEY names a
# minisign secret key (minisign asks for its password, if it has one), and
# OUT-DIR/sealdesk-offline_<X.Y.Z>_amd64.deb.
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-packages: no project version in $build" >&2; exit 1; }
name=sealdesk-offline-$version
archive=$out/$name-linux-x86_64.tar.gz
deb=$out/sealdesk-offline_${version}_amd64.deb
# Fixed times and owners, so the same build gives the same archive.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || date +%s)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the release archive --------------------------------------------------------
cmake --install "$build" --prefix "$work/stage" --strip > /dev/null
top=$work/archive/$name
mkdir -p "$top"
cp -R -p "$work/stage/lib/corvane-sealdesk/." "$top/"
cp -R -p "$work/stage/share" "$top/share"
install -m 755 "$build/packaging/install.sh" "$top/install.sh"
rm -f "$archive" "$archive.minisig"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
    -C "$work/archive" -cf - "$name" | gzip -n -9 > "$archive"
echo "$archive"
if [ -n "${SEALDESK_SIGNING_KEY:-}" ]; then
    minisign -S -s "$SEALDESK_SIGNING_KEY" -m "$archive" -x "$archive.minisig" \
        -t "$(basename "$archive") $version"
    echo "$archive.minisig"
fi

# ---- the Debian package -----------------------------------------------------------
root=$work/deb
DESTDIR=$root cmake --install "$build" --prefix /usr --strip > /dev/null
mkdir -p "$root/DEBIAN"
# The shared libraries the program links decide the dependencies.
mkdir -p "$work/shlibs/debian"
printf 'Source: sealdesk-offline\n\nPackage: sealdesk-offline\nArchitecture: amd64\n' > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/lib/corvane-sealdesk/sealdesk-offline" 2> /dev/null |
    sed -n 's/^shlibs:Depends=//p')
# The dialogs and the default-application opener are separate programs; the
# engine reaches the tokens through p11-kit's proxy module. The stamp's fonts cover Latin, Greek,
# Cyrillic, Arabic and Hebrew (DejaVu), Devanagari (Lohit), CJK (WenQuanYi) and emoji in black and
# white (Symbola); the engine finds them through fontconfig.
depends="$depends, zenity, xdg-utils, p11-kit-modules, fontconfig, fonts-dejavu-core, fonts-lohit-deva,"
depends="$depends fonts-wqy-zenhei, fonts-symbola"
cat > "$root/DEBIAN/control" <<EOF
Package: sealdesk-offline
Version: $version
Architecture: amd64
Maintainer: Corvane
Section: utils
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Description: Corvane Sealdesk Offline Edition
 Signs PDF documents on the user's own machine: a visible stamp from a
 signature image, a signature with a certificate on a hardware token, or both.
 The signing engine travels with the program, with the Java runtime it needs.
EOF
find "$root" -exec touch -h -d "@$epoch" {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" > /dev/null
echo "$deb"
