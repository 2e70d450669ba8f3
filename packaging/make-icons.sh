#!/usr/bin/env bash
# Renders the hicolor theme sizes of the application icon from the brand image (run by hand when
# the artwork changes; the results are committed). Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 16 22 24 32 48 64 128 256; do
    /usr/bin/convert assets/quellor.png -filter Lanczos -resize "${size}x${size}" \
        -strip "PNG32:packaging/icons/quellor-${size}.png"
done
