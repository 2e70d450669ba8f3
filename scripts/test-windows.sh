#!/usr/bin/env bash
# Cross-compiles the Windows-API parts of the core with MinGW-w64 and runs their tests under
# Wine in a throwaway prefix, removed again at the end. Usage: test-windows.sh [build dir] [jobs]
set -euo pipefail

BUILD=${1:-build/windows}
JOBS=${2:-$(nproc)}
HERE=$(cd "$(dirname "$0")/.." && pwd)
cd "$HERE"

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in "$WINE" "$WINESERVER"; do
    [ -x "$tool" ] || { echo "test-windows: $tool is missing (run make deps)" >&2; exit 1; }
done

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja --toolchain cmake/toolchains/mingw-w64.cmake \
    -DQUELLOR_WINDOWS_CORE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}"
cmake --build "$BUILD" -j"$JOBS"
TESTS="$HERE/$BUILD/tests/windows/quellor_windows_tests.exe"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quellor-wine-XXXXXX")
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install prompts, and no window on any display.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

wine_run() {
    timeout --kill-after=10 "$1" "$WINE" "${@:2}"
}

echo "== creating the Wine prefix"
wine_run 300 wineboot -i >/dev/null 2>&1
"$WINESERVER" -w

# The handoff folder lets the second run read the session token file the first one saved.
HANDOFF="$WORK/handoff"
mkdir -p "$HANDOFF"
export QUELLOR_HANDOFF_DIR="Z:$HANDOFF"

echo "== Windows tests"
wine_run 600 "$TESTS" --gtest_filter=-SessionTokenAcrossRuns.LoadsTheTokenOfTheEarlierRun
# The second run starts a fresh Wine server, as a new start of the program would.
"$WINESERVER" -w

echo "== Windows tests: the token saved by the first run"
wine_run 120 "$TESTS" --gtest_filter=SessionTokenAcrossRuns.LoadsTheTokenOfTheEarlierRun \
    | tee "$WORK/second-run.txt"
grep -q '^\[       OK \] SessionTokenAcrossRuns.LoadsTheTokenOfTheEarlierRun' "$WORK/second-run.txt"
