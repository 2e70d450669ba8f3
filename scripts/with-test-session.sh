#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring, so the Secret Service
# tests talk to a real daemon and never to the user's own keyring or home folder.
set -euo pipefail
if [ -n "${QUELLOR_TEST_SESSION:-}" ]; then
    exec "$@"
fi
export QUELLOR_TEST_SESSION=1
exec dbus-run-session -- bash -c '
    keyring_home="$(mktemp -d)"
    mkdir -m 700 "$keyring_home/run"
    trap "rm -rf \"$keyring_home\"" EXIT
    echo -n "quellor-test" | HOME="$keyring_home" XDG_RUNTIME_DIR="$keyring_home/run" \
        XDG_DATA_HOME="$keyring_home/data" XDG_CACHE_HOME="$keyring_home/cache" \
        gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    "$@"
' bash "$@"
