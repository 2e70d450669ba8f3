#!/usr/bin/env bash
# Fails when a file under src/ui reaches up into src/app: pages get what they use and the
# Navigator, never the controller, so a page can be read and built on its own.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
found=0
while IFS= read -r -d '' file; do
    if grep -nE '#include "app/|\bQuellorApp\b' "$file"; then
        echo "$file: src/ui must not depend on src/app (take a Navigator, the stores or settings)"
        found=1
    fi
done < <(find "$root/src/ui" \( -name '*.cpp' -o -name '*.h' \) -print0)
exit "$found"
