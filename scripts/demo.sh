#!/usr/bin/env bash
# Runs the app against the fake engine with every selectable model "installed", in a throwaway
# data folder (or QUELLOR_DEMO_DATA when set, which is kept): scripts/demo.sh <build dir>
set -euo pipefail

build_dir=${1:-build/release}
fake="$build_dir/tools/fake_ollama/fake-ollama"
tags_tool="$build_dir/tools/demo/quellor-model-tags"
for program in "$fake" "$tags_tool" "$build_dir/src/app/quellor"; do
    if [[ ! -x "$program" ]]; then
        echo "demo: $program is missing; build first (make build)." >&2
        exit 1
    fi
done

port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
port=""
for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 40000))
    if port_free "$candidate"; then
        port=$candidate
        break
    fi
done
if [[ -z "$port" ]]; then
    echo "demo: no free loopback port found." >&2
    exit 1
fi

if [[ -n "${QUELLOR_DEMO_DATA:-}" ]]; then
    data_dir=$QUELLOR_DEMO_DATA
    keep_data=1
else
    data_dir=$(mktemp -d -t quellor-demo-XXXXXX)
    keep_data=0
fi
mkdir -p "$data_dir/Quellor"
# A first start lands on the chats page with the lightweight model chosen.
if [[ ! -e "$data_dir/Quellor/config.json" ]]; then
    printf '{\n  "selected_model_id": "lightweight"\n}' >"$data_dir/Quellor/config.json"
fi

fake_pid=""
cleanup() {
    if [[ -n "$fake_pid" ]]; then
        kill "$fake_pid" 2>/dev/null || true
        wait "$fake_pid" 2>/dev/null || true
    fi
    if [[ $keep_data -eq 0 ]]; then
        rm -rf "$data_dir"
    fi
}
trap cleanup EXIT INT TERM

"$fake" serve --port "$port" --models "$("$tags_tool")" --delay-ms 15 &
fake_pid=$!
for _ in $(seq 1 100); do
    if ! port_free "$port"; then
        break
    fi
    if ! kill -0 "$fake_pid" 2>/dev/null; then
        echo "demo: the fake engine did not start." >&2
        exit 1
    fi
    sleep 0.05
done
echo "demo: fake engine on 127.0.0.1:$port, data in $data_dir"

status=0
APPDATA="$data_dir" OLLAMA_HOST="http://127.0.0.1:$port" \
    bash "$(dirname "$0")/run-app.sh" "$build_dir" || status=$?
exit $status
