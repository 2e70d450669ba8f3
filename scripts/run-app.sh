#!/usr/bin/env bash
# Starts the built app: scripts/run-app.sh <build dir> [app arguments...]
set -euo pipefail

build_dir=${1:-build/release}
shift || true
app="$build_dir/src/app/quellor"

if [[ ! -x "$app" ]]; then
    echo "run-app: $app is missing; build it first (make build)." >&2
    exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    cat >&2 <<'MSG'
run-app: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).
Quellor is a desktop application and needs a graphical session to open its window.
  - On a desktop: run `make run` from a terminal inside the session.
  - Over SSH: connect with X forwarding (ssh -X) or use a remote desktop.
  - To look at the screens without a display: `make screenshots` writes them to ./screenshots/.
MSG
    exit 1
fi
exec "$app" "$@"
