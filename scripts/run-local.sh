#!/usr/bin/env bash
# Runs trelvano in debug mode on a local default setup: a PostgreSQL cluster
# in .local/pg (kept between runs) with the schema and freshly queued sample
# messages, and the local HTTPS messaging endpoint with its own certificate.
# Ctrl-C stops the daemon and everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
local_dir=$root/.local
pg_port=5460
msg_port=8443
client_id=${TRELVANO_CLIENT_ID:-1}

bash scripts/install-deps.sh

cmake -S . -B build/local -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVANO_TESTS=OFF >/dev/null
cmake --build build/local -j"$(nproc)"

mkdir -p "$local_dir"
chmod 755 "$local_dir"

endpoint_pid=""
pg_conn=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "${pg_conn:-}" ]; then
    echo "run-local: latest queue rows:" >&2
    /usr/lib/postgresql/15/bin/psql -X -d "$pg_conn" -c \
      "SELECT id, tipo, status, statusmsg, msgid FROM tblmessages ORDER BY id DESC LIMIT 6" >&2 || true
  fi
  if [ -n "$endpoint_pid" ]; then kill "$endpoint_pid" 2>/dev/null || true; wait "$endpoint_pid" 2>/dev/null || true; fi
  bash scripts/pg-cluster.sh stop "$local_dir/pg" || true
  echo "run-local: stopped; received requests are in $local_dir/endpoint" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/pg-cluster.sh start "$local_dir/pg" "$pg_port" trelvano
pg_conn="host=$local_dir/pg/socket port=$pg_port dbname=trelvano user=postgres"
/usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -d "$pg_conn" -f db/sample.sql
echo "run-local: queued one invitation, one parcel notice and one report notice" >&2

mkdir -p "$local_dir/cert" "$local_dir/endpoint"
python3 scripts/msg-endpoint.py --make-cert --cert "$local_dir/cert/cert.pem" --key "$local_dir/cert/key.pem" \
  --store "$local_dir/endpoint" --port "$msg_port" >"$local_dir/endpoint.port" &
endpoint_pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT' "$local_dir/endpoint.port" 2>/dev/null && break
  kill -0 "$endpoint_pid" 2>/dev/null || { echo "run-local: the messaging endpoint did not start" >&2; exit 1; }
  sleep 0.1
done

export TRELVANO_CLIENT_ID=$client_id
export TRELVANO_CLIENT_NAME=${TRELVANO_CLIENT_NAME:-"Condomínio Exemplo"}
export TRELVANO_CLIENT_SHORT_NAME=${TRELVANO_CLIENT_SHORT_NAME:-"Exemplo"}
export TRELVANO_DB="$pg_conn"
export TRELVANO_MSG_HOST=localhost:$msg_port
export TRELVANO_MSG_RW_HOST=localhost:$msg_port
export TRELVANO_CA_FILE=$local_dir/cert/cert.pem
export TRELVANO_LOG_DIR=$local_dir/log
export TRELVANO_DATA_DIR=$local_dir/data

echo "run-local: daemon starting (Ctrl-C stops everything); log in $TRELVANO_LOG_DIR" >&2
set +e
build/local/trelvano -dbg "$@"
status=$?
set -e
exit $status
