#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring, so the Secret Service
# tests talk to a real daemon and never to the user's own keyring.
set -euo pipefail
if [ -n "${QUELLOR_TEST_SESSION:-}" ]; then
    exec "$@"
fi
export QUELLOR_TEST_SESSION=1
exec dbus-run-session -- bash -c '
    export XDG_DATA_HOME="$(mktemp -d)"
    export HOME_FOR_KEYRING="$XDG_DATA_HOME"
    echo -n "quellor-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    trap "rm -rf \"$XDG_DATA_HOME\"" EXIT
    "$@"
' bash "$@"
