#!/usr/bin/env bash
# Fails when a filesystem path is built straight from QString::toStdString(): std::filesystem
# reads narrow text in the C locale on Windows, so a non-ASCII path (C:\Users\José\...) turns
# into another file. config::path_from_text reads the UTF-8 correctly on every platform.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
pattern='(std::filesystem::|\bfs::)path\s*(\w+\s*)?[({=]\s*(?:[\w:.\[\]>-]|\(\))+\.toStdString\(\)'
found=0
while IFS= read -r -d '' file; do
    if grep -Pzq "$pattern" "$file"; then
        echo "$file: build the path with config::path_from_text, not from toStdString():"
        grep -Pzo "$pattern" "$file" | tr '\0' '\n' | tr -s ' \n' ' ' | sed 's/^/    /'
        echo
        found=1
    fi
done < <(find "$root/src" "$root/tools" "$root/tests" "$root/bench" \
              \( -name '*.cpp' -o -name '*.h' \) -print0)
exit "$found"
