#!/bin/bash
# Renders the application icon app/icons/icon.svg into the PNG sizes that the
# window, the desktop entry and the packages use. Run after changing the
# artwork (needs rsvg-convert, Debian's librsvg2-bin); the PNGs are committed.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../app/icons" && pwd)
for size in 16 32 128; do
    rsvg-convert -w "$size" -h "$size" "$dir/icon.svg" -o "$dir/${size}x${size}.png"
done
# The 128 x 128 image at double resolution.
rsvg-convert -w 256 -h 256 "$dir/icon.svg" -o "$dir/128x128@2x.png"
