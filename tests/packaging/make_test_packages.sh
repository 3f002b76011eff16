#!/bin/bash
# The packages that the packaging tests check, made once per run:
#   make_test_packages.sh MAKE-PACKAGES BUILD-DIR OUT-DIR
# OUT-DIR gets a minisign key pair made here (test.pub, test.key), the release
# archive signed with it, the Debian package and make-packages.sh's output (make.log).
set -u
rm -rf "$3"
mkdir -p "$3"
out=$(cd "$3" && pwd)
minisign -G -W -p "$out/test.pub" -s "$out/test.key" > /dev/null || { echo "no test key pair made"; exit 1; }
SEALDESK_SIGNING_KEY=$out/test.key "$1" "$2" "$out" > "$out/make.log" 2>&1 ||
    { cat "$out/make.log"; echo "make-packages.sh failed"; exit 1; }
echo "packages made in $out"
