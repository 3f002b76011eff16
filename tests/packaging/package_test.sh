#!/bin/bash
# The release archive and the Debian package, checked with outside tools:
#   package_test.sh PACKAGES-DIR VERSION JAVA-MODULES
# PACKAGES-DIR is what make_test_packages.sh made. The archive is signed with
# the key pair made there and checked with minisign,
# listed with tar, unpacked and installed by its own install.sh into a fresh
# HOME, and the installed engine is started with the installed runtime. The
# Debian package is read with dpkg-deb.
set -u

out=$1
version=$2
modules=$3
app_id=com.corvane.sealdesk.offline

tmp=$(mktemp -d /tmp/package-test-XXXXXX)
engine_pid=
cleanup() {
    [ -n "$engine_pid" ] && kill -9 "$engine_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
give_up() {
    fail "$1"
    exit 1
}
for tool in minisign dpkg-deb desktop-file-validate identify unzip file curl; do
    command -v "$tool" > /dev/null || give_up "$tool is installed"
done

# ---- built and signed ----------------------------------------------------------------
archive=$out/sealdesk-offline-$version-linux-x86_64.tar.gz
deb=$out/sealdesk-offline_${version}_amd64.deb
top=sealdesk-offline-$version
check "the archive, its signature and the Debian package are there" test -s "$archive" -a -s "$archive.minisig" -a -s "$deb"

# ---- the release archive -------------------------------------------------------------
check "minisign verifies the archive's prehashed signature" \
    minisign -V -H -q -p "$out/test.pub" -m "$archive" -x "$archive.minisig"
cp "$archive" "$tmp/tampered.tar.gz"
printf 'x' >> "$tmp/tampered.tar.gz"
check "minisign refuses a tampered archive" \
    bash -c '! minisign -V -H -q -p "$0" -m "$1" -x "$2" 2>/dev/null' "$out/test.pub" "$tmp/tampered.tar.gz" "$archive.minisig"
check "the archive is sound gzip" gzip -t "$archive"
listing=$(tar -tzf "$archive")
check "every entry lies in the one top folder $top/" \
    bash -c '! grep -v -e "^$0/" -e "^$0\$" <<<"$1"' "$top" "$listing"
check "no entry names '..'" bash -c '! grep -E "(^|/)\.\.(/|$)" <<<"$0"' "$listing"
escaping=
while read -r path target; do
    case $target in /*) escaping="$escaping $path" ; continue ;; esac
    case $(realpath -m "/x/$(dirname "$path")/$target") in "/x/$top"/*) ;; *) escaping="$escaping $path" ;; esac
done < <(tar -tvzf "$archive" | awk '$1 ~ /^l/ {print $(NF - 2), $NF}')
check "every link stays inside the top folder" test -z "$escaping"
for entry in sealdesk-offline install.sh binaries/quillcore.jar binaries/jre/bin/java \
    share/applications/$app_id.desktop share/icons/hicolor/256x256/apps/$app_id.png; do
    check "the archive holds $entry" grep -qx "$top/$entry" <<<"$listing"
done

# ---- installed for one user ------------------------------------------------------------
mkdir -p "$tmp/unpack" "$tmp/home"
tar -xzf "$archive" -C "$tmp/unpack"
run_install() { env -i PATH=/usr/bin:/bin HOME="$tmp/home" sh "$tmp/unpack/$top/install.sh" > "$tmp/install.log" 2>&1; }
check "install.sh runs as a plain user would" run_install
root=$tmp/home/.local/opt/corvane-sealdesk
dir=$root/versions/$version
check "current -> versions/$version, a relative link" test "$(readlink "$root/current")" = "versions/$version"
check "the launcher ~/.local/bin/sealdesk-offline -> ../opt/corvane-sealdesk/current/sealdesk-offline" \
    test "$(readlink "$tmp/home/.local/bin/sealdesk-offline")" = "../opt/corvane-sealdesk/current/sealdesk-offline"
check "the launcher reaches the program of this version" \
    test "$(readlink -f "$tmp/home/.local/bin/sealdesk-offline")" = "$(readlink -f "$dir/sealdesk-offline")"
check "the program is a stripped 64-bit executable" \
    bash -c 'file -L "$0" | grep -q "ELF 64-bit.*executable\|ELF 64-bit.*pie executable" && file -L "$0" | grep -q ", stripped"' \
    "$dir/sealdesk-offline"
check "the engine jar is sound" unzip -tq "$dir/binaries/quillcore.jar"
class_path=$(unzip -p "$dir/binaries/quillcore.jar" META-INF/MANIFEST.MF | tr -d '\r' |
    sed -n '/^Class-Path:/,/^[^ ]/p' | sed 's/^Class-Path://; /^[A-Z]/d; s/^ //' | tr -d '\n')
missing=
for jar in $class_path; do
    unzip -tq "$dir/binaries/$jar" > /dev/null 2>&1 || missing="$missing $jar"
done
check "every jar of the engine's Class-Path is there and sound ($class_path)" test -n "$class_path" -a -z "$missing"
listed=$("$dir/binaries/jre/bin/java" --list-modules 2>/dev/null | sed 's/@.*//')
missing=
for module in ${modules//,/ }; do grep -qx "$module" <<<"$listed" || missing="$missing $module"; done
check "the private runtime has the engine's modules ($modules)" test -n "$listed" -a -z "$missing"
# The class-data archive the build made from the engine's start: it must map where it is installed
# (-Xshare:on refuses otherwise) and hold the TLS classes the engine loads before listening.
archive=$("$dir/binaries/jre/bin/java" -Xshare:on -XX:+PrintSharedArchiveAndExit 2>&1)
check "the private runtime maps its start-up class-data archive" grep -q "sun.security.ssl.SSLContextImpl " <<<"$archive"
outside=
while IFS= read -r link; do
    case $(readlink -f "$link") in "$(readlink -f "$dir")"/*) ;; *) outside="$outside $link" ;; esac
done < <(find "$dir" -type l)
check "every link in the installed version stays inside it (the runtime is its own)" test -z "$outside"

# The installed engine starts with the installed runtime and answers over HTTPS.
(cd "$dir/binaries" && exec ./jre/bin/java -Dsigner.port=0 -Dsigner.pin.dialog=/bin/false -jar quillcore.jar) \
    > "$tmp/engine.out" 2> "$tmp/engine.err" &
engine_pid=$!
for ((i = 0; i < 300; i++)); do
    grep -q "listening on" "$tmp/engine.out" && break
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.1
done
port=$(sed -n 's/.*listening on https:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$tmp/engine.out")
code=000
[ -n "$port" ] && code=$(curl -sk --noproxy '*' -m 20 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/certificates")
check "the installed engine answers /certificates over HTTPS (HTTP $code)" test "$code" = 200
kill "$engine_pid" 2>/dev/null
wait "$engine_pid" 2>/dev/null
engine_pid=

entry=$tmp/home/.local/share/applications/$app_id.desktop
check "the desktop entry is valid" desktop-file-validate "$entry"
check "the desktop entry starts the launcher by its full path" grep -qx "Exec=$tmp/home/.local/bin/sealdesk-offline" "$entry"
for size in 16 32 128 256; do
    icon=$tmp/home/.local/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    check "the ${size} px icon is ${size} x ${size}" test "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}"
done
check "the scalable icon is there" test -s "$tmp/home/.local/share/icons/hicolor/scalable/apps/$app_id.svg"
run_install
check "installing the same archive again keeps one version folder, current and the program" \
    bash -c '[ "$(readlink "$0/current")" = "versions/$1" ] && [ -x "$0/versions/$1/sealdesk-offline" ] &&
             [ "$(ls -A "$0/versions")" = "$1" ]' "$root" "$version"

# ---- the Debian package ----------------------------------------------------------------
info=$(dpkg-deb --info "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
check "package sealdesk-offline $version for amd64" \
    test "$(field Package)|$(field Version)|$(field Architecture)" = "sealdesk-offline|$version|amd64"
check "it depends on GTK and WebKitGTK ($(field Depends))" \
    bash -c 'grep -q "libgtk-3-0" <<<"$0" && grep -q "libwebkit2gtk-4.1-0" <<<"$0"' "$(field Depends)"
contents=$(dpkg-deb --contents "$deb")
check "every file belongs to root" bash -c '[ -z "$(awk "\$2 != \"root/root\"" <<<"$0")" ]' "$contents"
for path in "./usr/bin/sealdesk-offline -> ../lib/corvane-sealdesk/sealdesk-offline" \
    ./usr/lib/corvane-sealdesk/sealdesk-offline ./usr/lib/corvane-sealdesk/binaries/quillcore.jar \
    ./usr/lib/corvane-sealdesk/binaries/jre/bin/java ./usr/share/applications/$app_id.desktop \
    ./usr/share/icons/hicolor/16x16/apps/$app_id.png ./usr/share/icons/hicolor/256x256/apps/$app_id.png; do
    check "the package holds $path" grep -qF -- " $path" <<<"$contents"
done
mkdir -p "$tmp/deb"
dpkg-deb -x "$deb" "$tmp/deb"
check "its desktop entry is valid and starts the program from PATH" \
    bash -c 'desktop-file-validate "$0" && grep -qx "Exec=sealdesk-offline" "$0"' "$tmp/deb/usr/share/applications/$app_id.desktop"

if [ "$failures" -ne 0 ]; then
    echo "---- make-packages"
    cat "$out/make.log"
    echo "---- install.sh"
    cat "$tmp/install.log" 2>/dev/null
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
