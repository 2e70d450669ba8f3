#!/usr/bin/env bash
# Fails when a filesystem path is built straight from QString::toStdString(): std::filesystem
# reads narrow text in the C locale on Windows, so a non-ASCII path (C:\Users\José\...) turns
# into another file. config::path_from_text reads the UTF-8 correctly on every platform.
# The other way round, a path shown from its narrow string() loses such names as well: the
# program's own code shows paths through config::path_text (ui::qs_path).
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
shown='QString::fromStdString\([^()]*(\.|->)string\(\)\)'
while IFS= read -r -d '' file; do
    if grep -Pq "$shown" "$file"; then
        echo "$file: show the path with ui::qs_path or config::path_text, not string():"
        grep -Pn "$shown" "$file" | sed 's/^/    /'
        echo
        found=1
    fi
done < <(find "$root/src" "$root/tools" \( -name '*.cpp' -o -name '*.h' \) -print0)
exit "$found"
