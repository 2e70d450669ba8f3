#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package from it, then checks
# the layout, that the program answers --version/--help without a display, the desktop entry and
# AppStream metadata, and the package's control fields and file list.
set -euo pipefail
build_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"

app_id=app.quellor.Quellor
for f in bin/quellor share/quellor/assets/quellor.png share/quellor/assets/quellor.ico \
         share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    if [ ! -f "$icon" ]; then
        fail "missing icon ${size}x${size}"
        continue
    fi
    # PNG width and height are the big-endian words at bytes 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$dims" = "${size}x${size}" ] || fail "icon ${size}x${size} is $dims"
done
if find "$prefix" -name 'fake-ollama*' -o -name '*_tests' -o -name 'quellor-screenshots' | grep -q .; then
    fail "tools or tests were installed"
fi

# The program answers on the terminal, without a display or a platform plugin.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/quellor" --version)
[ "$out" = "Quellor $version" ] || fail "--version printed '$out'"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/quellor" --help)
grep -q -- '--setup-preview' <<< "$out" || fail "--help does not list --setup-preview"

desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "desktop entry invalid"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/$app_id.metainfo.xml" \
    > "$work/appstream.log" || { cat "$work/appstream.log"; fail "metainfo invalid"; }

# The Debian package: dependencies come from the libraries the program really links.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/pkg" > "$work/cpack.log" ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/quellor_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
    fail "no package built"
else
    [ "$(dpkg-deb -f "$deb" Package)" = quellor ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6widgets6 libcurl4 libsqlite3-0 qt6-image-formats-plugins; do
        grep -q "$lib" <<< "$depends" || fail "Depends lacks $lib: $depends"
    done
    files=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/bin/quellor ./usr/share/applications/$app_id.desktop \
             ./usr/share/metainfo/$app_id.metainfo.xml ./usr/share/quellor/assets/quellor.png \
             ./usr/share/icons/hicolor/256x256/apps/$app_id.png; do
        grep -qx -- "$f" <<< "$files" || fail "package lacks $f"
    done
    if grep -q -e fake-ollama -e _tests -e '/include/' <<< "$files"; then
        fail "package holds tools, tests or headers"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "packaging checks passed"
