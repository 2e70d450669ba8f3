#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL cluster made from Debian's postgresql package,
# listening only on a unix socket in a temporary folder, and removes the cluster afterwards.
# The command finds it in QUELLOR_TEST_POSTGRES_URL (the service's tests make one database per
# test in it). Fails, saying why, when no cluster can be started.
#   scripts/with-test-postgres.sh <command> [args...]
set -euo pipefail

bin_dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -z "$bin_dir" || ! -x "$bin_dir/initdb" || ! -x "$bin_dir/pg_ctl" ]]; then
    echo "with-test-postgres: no PostgreSQL server programs in /usr/lib/postgresql/*/bin;" \
        "install the postgresql package (make deps)." >&2
    exit 1
fi

cluster=$(mktemp -d -t quellor-pg-XXXXXX)
as_owner=()
if [[ $(id -u) -eq 0 ]]; then
    # The server refuses to run as root: the cluster belongs to the package's postgres user.
    if ! id postgres >/dev/null 2>&1; then
        echo "with-test-postgres: running as root but there is no postgres user." >&2
        rm -rf "$cluster"
        exit 1
    fi
    chown postgres: "$cluster"
    as_owner=(runuser -u postgres --)
fi

cleanup() {
    "${as_owner[@]}" "$bin_dir/pg_ctl" -D "$cluster/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$cluster"
}
trap cleanup EXIT INT TERM

if ! "${as_owner[@]}" "$bin_dir/initdb" -D "$cluster/data" -U postgres --auth=trust \
    --encoding=UTF8 --no-sync >"$cluster/initdb.log" 2>&1; then
    echo "with-test-postgres: could not create a PostgreSQL cluster:" >&2
    cat "$cluster/initdb.log" >&2
    exit 1
fi
# Durability is not needed for a cluster that is thrown away; speed is.
if ! "${as_owner[@]}" "$bin_dir/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 \
    -o "-c listen_addresses= -k $cluster -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null; then
    echo "with-test-postgres: could not start the PostgreSQL server:" >&2
    cat "$cluster/server.log" >&2
    exit 1
fi

export QUELLOR_TEST_POSTGRES_URL="postgresql:///postgres?host=$cluster&user=postgres"
status=0
"$@" || status=$?
exit $status
