#!/usr/bin/env bash
# Copies the two built pdf.js files and the licence from the pinned npm package
# (node_modules/pdfjs-dist, installed by `npm ci`) into src/lib/pdfjs/, where the
# asset table picks them up. The copies are committed so that a build needs no
# npm; `--check` fails when they differ from the package in the lockfile.
#   scripts/vendor-pdfjs.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pkg=$root/node_modules/pdfjs-dist
dest=$root/src/lib/pdfjs
want=3.11.174

[ -f "$pkg/package.json" ] || { echo "pdfjs-dist is not installed: run npm ci" >&2; exit 1; }
have=$(node -p "require('$pkg/package.json').version")
[ "$have" = "$want" ] || { echo "pdfjs-dist is $have, expected $want" >&2; exit 1; }

files=("build/pdf.min.js:pdf.min.js" "build/pdf.worker.min.js:pdf.worker.min.js" "LICENSE:LICENSE")
if [ "${1:-}" = --check ]; then
    status=0
    for f in "${files[@]}"; do
        cmp -s "$pkg/${f%%:*}" "$dest/${f##*:}" || { echo "src/lib/pdfjs/${f##*:} differs from pdfjs-dist $want" >&2; status=1; }
    done
    exit $status
fi
mkdir -p "$dest"
for f in "${files[@]}"; do
    install -m 0644 "$pkg/${f%%:*}" "$dest/${f##*:}"
done
echo "pdf.js $want copied to src/lib/pdfjs/"
