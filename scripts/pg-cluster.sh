#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for tests and the local demo.
#
#   pg-cluster.sh start DIR PORT [DBNAME]   create (first time) and start;
#                                           DBNAME (default trelvano_tpl) is
#                                           created LATIN1 with db/schema.sql
#   pg-cluster.sh stop DIR                  stop it
#
# The server listens on a Unix socket in DIR/socket only, so it never clashes
# with another server on this machine. With TRELVANO_PG_PASSWORD set when
# the cluster is first created, it asks every client for a password
# (scram-sha-256); the user postgres gets that one. PostgreSQL refuses to run as root, so
# as root the server runs as the user postgres.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
bindir=/usr/lib/postgresql/15/bin

# As root, from /: the caller's directory (a clone in /root, say) may be one
# the user postgres cannot enter.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR PORT [DBNAME] | stop DIR" >&2; exit 2; }
case "$dir" in /*) ;; *) dir=$PWD/$dir ;; esac

case "$cmd" in
  start)
    port=${3:?port missing}
    db=${4:-trelvano_tpl}
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
      if ! as_pg test -x "$dir"; then
        echo "pg-cluster.sh: the user postgres cannot enter $dir (a parent directory is closed to it);" \
          "choose a directory it can reach, e.g. under /var/tmp" >&2
        exit 1
      fi
    fi
    auth=(--auth=trust)
    if [ -n "${TRELVANO_PG_PASSWORD:-}" ]; then
      export PGPASSWORD="$TRELVANO_PG_PASSWORD"
    fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_pg mkdir -p "$dir/data" "$dir/socket"
      if [ -n "${TRELVANO_PG_PASSWORD:-}" ]; then
        as_pg sh -c 'umask 077; cat >"$1"' sh "$dir/pwfile" <<<"$TRELVANO_PG_PASSWORD"
        auth=(--auth=scram-sha-256 "--pwfile=$dir/pwfile")
      fi
      as_pg "$bindir/initdb" -D "$dir/data" -U postgres "${auth[@]}" \
        --encoding=LATIN1 --locale=C >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    as_pg mkdir -p "$dir/socket"
    as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -p $port -c fsync=off -c max_connections=200" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U postgres)
    if ! "${psql[@]}" -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='$db'" | grep -q 1; then
      "${psql[@]}" -d postgres -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'"
      "${psql[@]}" -d "$db" -f "$here/db/schema.sql"
    fi
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_pg "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    fi
    ;;
  *)
    echo "unknown command $cmd" >&2; exit 2 ;;
esac
