#!/usr/bin/env bash
# Runs the app against the fake engine with every selectable model "installed" and the
# development online service with its sample catalog and an owner account, in a throwaway data
# folder (or QUELLOR_DEMO_DATA when set, which is kept): scripts/demo.sh <build dir>
set -euo pipefail

build_dir=${1:-build/release}
fake="$build_dir/tools/fake_ollama/fake-ollama"
tags_tool="$build_dir/tools/demo/quellor-model-tags"
dev_service="$build_dir/tools/dev_service/quellor-dev-service"
sign_in_tool="$build_dir/tools/demo/quellor-demo-sign-in"
for program in "$fake" "$tags_tool" "$dev_service" "$sign_in_tool" "$build_dir/src/app/quellor"; do
    if [[ ! -x "$program" ]]; then
        echo "demo: $program is missing; build first (make build)." >&2
        exit 1
    fi
done

port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
free_port() {
    local candidate
    for _ in $(seq 1 50); do
        candidate=$((20000 + RANDOM % 40000))
        if port_free "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
if ! port=$(free_port) || ! service_port=$(free_port) || [[ "$port" == "$service_port" ]]; then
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
owner_email="owner@demo.quellor.test"
if [[ ! -e "$data_dir/Quellor/config.json" ]]; then
    printf '{\n  "selected_model_id": "lightweight",\n  "account_email": "%s"\n}' \
        "$owner_email" >"$data_dir/Quellor/config.json"
fi
# The owner's password is made up for this demo folder and kept beside the service's data, so a
# kept demo folder signs in with the same one next time.
service_data="$data_dir/dev-service"
mkdir -p "$service_data"
password_file="$service_data/demo-owner-password"
if [[ ! -s "$password_file" ]]; then
    (umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$password_file")
fi
owner_password=$(cat "$password_file")

fake_pid=""
service_pid=""
cleanup() {
    for pid in "$fake_pid" "$service_pid"; do
        if [[ -n "$pid" ]]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [[ $keep_data -eq 0 ]]; then
        # The session token of a thrown-away folder must not stay in the credential store.
        APPDATA="$data_dir" "$sign_in_tool" --sign-out 2>/dev/null || true
        rm -rf "$data_dir"
    fi
}
trap cleanup EXIT INT TERM

# Waits until something listens on port $1, failing when process $2 ($3) ends first.
wait_for_listener() {
    for _ in $(seq 1 100); do
        if ! port_free "$1"; then
            return 0
        fi
        if ! kill -0 "$2" 2>/dev/null; then
            echo "demo: $3 did not start." >&2
            exit 1
        fi
        sleep 0.05
    done
}

"$fake" serve --port "$port" --models "$("$tags_tool")" --delay-ms 15 &
fake_pid=$!
wait_for_listener "$port" "$fake_pid" "the fake engine"
echo "demo: fake engine on 127.0.0.1:$port, data in $data_dir"

QUELLOR_DEV_OWNER_PASSWORD="$owner_password" "$dev_service" --port "$service_port" \
    --data "$service_data" --seed --owner-email "$owner_email" >/dev/null &
service_pid=$!
wait_for_listener "$service_port" "$service_pid" "the development service"
echo "demo: development service on http://127.0.0.1:$service_port/api/v1"
# Signed in as the owner from the start, so the Review booth can be tried at once.
if APPDATA="$data_dir" QUELLOR_ACCOUNT_API_BASE="http://127.0.0.1:$service_port/api/v1" \
    QUELLOR_DEV_OWNER_PASSWORD="$owner_password" "$sign_in_tool" "$owner_email"; then
    echo "demo: signed in as $owner_email (owner); the password is $owner_password"
else
    echo "demo: sign in as $owner_email with password $owner_password to try the Review booth"
fi

status=0
APPDATA="$data_dir" OLLAMA_HOST="http://127.0.0.1:$port" \
    QUELLOR_ACCOUNT_API_BASE="http://127.0.0.1:$service_port/api/v1" \
    bash "$(dirname "$0")/run-app.sh" "$build_dir" || status=$?
exit $status
