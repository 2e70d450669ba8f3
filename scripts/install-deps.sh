#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quellor needs.
# Idempotent: returns quickly when everything is already there.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git ccache python3
    qt6-base-dev qt6-image-formats-plugins libgl1-mesa-dev libxkbcommon-dev
    nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libssl-dev
    # The online service on PostgreSQL: the client library, and the server its tests start.
    libpq-dev postgresql
    libicu-dev libsecret-1-dev libcpp-httplib-dev libarchive-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libfuzzer-14-dev
    gnome-keyring dbus dbus-x11 xvfb xauth fonts-dejavu-core
    desktop-file-utils appstream xdg-utils
    # make test-windows: the MinGW-w64 cross compiler (posix threads), GoogleTest's source and Wine.
    g++-mingw-w64-x86-64-posix googletest wine64
    # The free faces the theme's font table maps the Windows families to.
    fonts-inter fonts-roboto-unhinted fonts-noto-core fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
