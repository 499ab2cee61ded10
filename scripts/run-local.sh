#!/usr/bin/env bash
# Runs trelvano in debug mode on a local default setup: a PostgreSQL cluster
# in .local/pg (kept between runs) with the schema and freshly queued sample
# messages, and the local HTTPS messaging endpoint with its own certificate.
# Prints one line per step, one per outcome written into a queue row and a
# summary, keeps the message viewer in .local/viewer/ up to date, and runs
# until it is stopped: SIGINT (Ctrl-C) or SIGTERM stops the daemon, the
# endpoint and PostgreSQL, in a terminal or not.
#
#   run-local.sh [--reset] [--replies FILE] [--dir DIR] [--port N]
#                [--binary PATH] [daemon arguments...]
#
# --reset        removes .local/ (or DIR) first: database, requests, pages,
#                logs.
# --replies FILE the endpoint's reply plan for this run (default
#                db/replies.json); see README, "The local endpoint's replies".
# --dir DIR      keeps everything in DIR instead of .local/.
# --port N       the endpoint's port (default 8443; 0 picks a free one).
# --binary PATH  runs this daemon binary instead of building build/local.
#
# Run as root, PostgreSQL runs as the user postgres; when that user cannot
# enter .local/ (a clone in /root), the cluster lives in a directory of its
# own under postgres' home, named after .local/, and .local/pg links to it.
# A step that fails says which, why and what to do, and the script exits
# non-zero.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD
local_dir=$root/.local
pg_port=5460
msg_port=8443
client_id=${TRELVANO_CLIENT_ID:-1}
replies=db/replies.json
reset=0
binary=""
daemon_args=()
# Debian's interpreter: Pillow (python3-pil) is installed for it.
py=/usr/bin/python3
psql=/usr/lib/postgresql/15/bin/psql

while [ $# -gt 0 ]; do
  case "$1" in
    --reset) reset=1 ;;
    --replies | --dir | --port | --binary)
      [ $# -ge 2 ] || { echo "run-local: $1 needs a value; see --help" >&2; exit 2; }
      case "$1" in
        --replies) replies=$2 ;;
        --dir) local_dir=$2 ;;
        --port) msg_port=$2 ;;
        --binary) binary=$2 ;;
      esac
      shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) daemon_args+=("$1") ;;
  esac
  shift
done
# Relative paths in options are meant from where the script was started.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$caller_dir/$1" ;; esac; }
if [ "$replies" != db/replies.json ]; then replies=$(absolute "$replies"); fi
if [ "$local_dir" != "$root/.local" ]; then local_dir=$(absolute "$local_dir"); fi
if [ -n "$binary" ]; then
  binary=$(absolute "$binary")
  [ -x "$binary" ] || { echo "run-local: --binary $binary is not an executable; give the path of a built trelvano" >&2; exit 2; }
fi
[ -f "$replies" ] || { echo "run-local: no reply plan $replies; give an existing file to --replies" >&2; exit 2; }
replies=$(cd "$(dirname "$replies")" && pwd)/$(basename "$replies")

say() { echo "run-local: $*"; }

# The step under way and what to do when it fails: the exit path names them.
step="setting up"
hint="see the messages above"
explained=0
failed=""
trap 'failed="$BASH_COMMAND (status $?)"' ERR
# A failure the script has explained itself: step, reason, what to do.
fail() {
  say "$step failed: $1; $2" >&2
  explained=1
  exit 1
}

# Where the cluster lives (see the header). Before the packages are
# installed the user postgres may not exist yet: then only the link counts.
pg_dir=$local_dir/pg
pg_linked() { [ -L "$local_dir/pg" ]; }
outside_pg_dir() {
  local home base
  home=$(getent passwd postgres | cut -d: -f6)
  [ -d "$home" ] || home=/var/lib/postgresql
  base=$(basename "$local_dir")
  [ "$base" != .local ] || base=$(basename "$(dirname "$local_dir")")
  base=$(printf '%s' "$base" | tr -c 'A-Za-z0-9._-' '_')
  echo "$home/trelvano-local/$base-$(printf '%s' "$local_dir" | sha256sum | cut -c1-8)"
}
postgres_can_enter() { (cd / && runuser -u postgres -- test -x "$1") 2>/dev/null; }
if pg_linked; then pg_dir=$(readlink "$local_dir/pg"); fi

# Everything started below is stopped here, whichever way the script ends.
build_pid=""
daemon_pid=""
watch_pid=""
endpoint_pid=""
pg_started=0
# TERM, then up to $2 seconds for the process to end; fails if it is still
# running then.
term_and_wait() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  return 1
}
stop_pid() {
  [ -n "$1" ] || return 0
  term_and_wait "$1" 10 || { kill -KILL "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
  return 0
}
cleanup() {
  local status=$?
  # Ignored, not reset: a second signal (a supervisor's group-wide one, a
  # second Ctrl-C) must not cut the stopping short and leave things running.
  trap '' INT TERM
  trap - EXIT ERR
  set +e  # stop all of it, whatever fails on the way
  # The build runs in a process group of its own: stop the compilers too.
  if [ -n "$build_pid" ]; then kill -TERM -- "-$build_pid" 2>/dev/null || true; wait "$build_pid" 2>/dev/null || true; fi
  # The daemon first: it ends at its next pause, never between a post and
  # its write-back. A post the endpoint holds back keeps it busy; stopping
  # the endpoint ends that post (the row stays pending) and so the daemon.
  if [ -n "$daemon_pid" ] && ! term_and_wait "$daemon_pid" 3; then
    say "the daemon is waiting for a reply; stopping the endpoint first"
    stop_pid "$endpoint_pid"
    stop_pid "$daemon_pid"
  fi
  stop_pid "$watch_pid"
  stop_pid "$endpoint_pid"
  if [ "$pg_started" = 1 ]; then bash scripts/pg-cluster.sh stop "$pg_dir" || true; fi
  if [ -n "$daemon_pid$endpoint_pid" ]; then
    say "stopped; requests in $local_dir/endpoint, pages in $local_dir/viewer/index.html"
  fi
  case "$status" in
    0 | 130 | 143) ;;
    *) if [ "$explained" = 0 ]; then say "$step failed: ${failed:-exit status $status}; $hint" >&2; fi ;;
  esac
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$reset" = 1 ] && [ -d "$local_dir" ]; then
  # Only what this script makes there, so that a mistyped --dir loses nothing.
  strays=$(find "$local_dir" -mindepth 1 -maxdepth 1 -not \( -name cert -o -name data -o -name endpoint \
    -o -name endpoint.port -o -name log -o -name pg -o -name samples -o -name viewer \) -printf '%f ')
  if [ -n "$strays" ]; then
    echo "run-local: not resetting $local_dir: it holds more than a demo run's files ($strays);" \
      "move them away or choose another --dir" >&2
    exit 2
  fi
  step="resetting"
  hint="stop what still uses $local_dir and run again"
  bash scripts/pg-cluster.sh stop "$pg_dir" || true
  if pg_linked; then
    say "resetting: removing $local_dir and the cluster in $pg_dir"
    # Only a directory this script made there.
    case "$pg_dir" in */trelvano-local/*) rm -rf "$pg_dir" ;; esac
  else
    say "resetting: removing $local_dir"
  fi
  rm -rf "$local_dir"
  pg_dir=$local_dir/pg
fi
step="preparing $local_dir"
hint="check that $local_dir can be written, or choose another with --dir"
mkdir -p "$local_dir/log"
chmod 755 "$local_dir"

step="[1/5] installing missing packages"
hint="run bash scripts/install-deps.sh to see apt's messages, mend the network or the package sources, and run again"
say "[1/5] installing missing packages (the first run takes a few minutes)"
bash scripts/install-deps.sh

if [ -n "$binary" ]; then
  say "[2/5] not building: running $binary"
else
  step="[2/5] building build/local"
  hint="see $local_dir/log/build.log"
  say "[2/5] building build/local (output in $local_dir/log/build.log)"
  # In the background and waited for, so that a signal stops it at once.
  setsid bash -c 'cmake -S . -B build/local -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVANO_TESTS=OFF &&
    cmake --build build/local -j"$(nproc)"' >"$local_dir/log/build.log" 2>&1 </dev/null &
  build_pid=$!
  set +e
  wait "$build_pid"
  build_status=$?
  set -e
  build_pid=""
  if [ "$build_status" != 0 ]; then
    tail -n 30 "$local_dir/log/build.log" >&2
    fail "the build ended with status $build_status" \
      "see $local_dir/log/build.log; bash scripts/install-deps.sh installs what the build needs"
  fi
  binary=$root/build/local/trelvano
fi

step="[3/5] starting PostgreSQL"
if [ "$(id -u)" = 0 ] && ! pg_linked && [ ! -e "$local_dir/pg" ] && ! postgres_can_enter "$local_dir"; then
  pg_dir=$(outside_pg_dir)
  hint="check that the user postgres can write $(dirname "$pg_dir")"
  install -d -m 755 "$(dirname "$pg_dir")"
  ln -s "$pg_dir" "$local_dir/pg"
  say "the user postgres cannot enter $local_dir: the cluster lives in $pg_dir ($local_dir/pg links to it)"
fi
hint="see $pg_dir/server.log or $pg_dir/initdb.log; bash scripts/run-local.sh --reset starts with a new cluster"
say "[3/5] starting PostgreSQL in $pg_dir and queueing the sample messages"
# A second run of the same directory must neither share nor stop the
# first one's server.
running=$(head -n 1 "$pg_dir/data/postmaster.pid" 2>/dev/null || true)
if [ -n "$running" ] && [ "$(cat "/proc/$running/comm" 2>/dev/null)" = postgres ]; then
  fail "a PostgreSQL server (pid $running) already runs in $pg_dir, for another run of this script" \
    "stop that run first (Ctrl-C or SIGTERM), or give this one a directory of its own with --dir"
fi
pg_started=1
bash scripts/pg-cluster.sh start "$pg_dir" "$pg_port" trelvano || fail "the cluster did not start (messages above)" "$hint"
pg_conn="host=$pg_dir/socket port=$pg_port dbname=trelvano user=postgres"
$py scripts/sample-photos.py "$local_dir/samples"
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# Rows an interrupted earlier run left pending would be sent first and take
# the replies planned for this run's samples.
leftover=$($psql -X -q -At -v ON_ERROR_STOP=1 -d "$pg_conn" \
  -c "WITH d AS (DELETE FROM tblmessages WHERE status = 3 RETURNING id) SELECT count(*) FROM d")
[ "$leftover" = 0 ] || say "dropped $leftover message(s) an earlier run left pending"
after=$($psql -X -q -At -v ON_ERROR_STOP=1 -d "$pg_conn" -c "SELECT coalesce(max(id), 0) FROM tblmessages")
$psql -X -q -v ON_ERROR_STOP=1 -d "$pg_conn" \
  -v chegada1="$(hex "$local_dir/samples/chegada-1.jpg")" \
  -v chegada2="$(hex "$local_dir/samples/chegada-2.jpg")" \
  -v entrega2="$(hex "$local_dir/samples/entrega-2.jpg")" -f db/sample.sql
samples=$($psql -X -q -At -d "$pg_conn" -c "SELECT count(*) FROM tblmessages WHERE id > $after")
say "queued $samples sample messages: a visitor invitation, three parcel notices, a report notice"

step="[4/5] starting the HTTPS endpoint"
hint="see $local_dir/log/endpoint.log; when port $msg_port is taken, choose another with --port (0 picks a free one)"
say "[4/5] starting the HTTPS endpoint (reply plan $replies)"
mkdir -p "$local_dir/cert" "$local_dir/endpoint"
cp "$replies" "$local_dir/endpoint/reply.json"
: >"$local_dir/endpoint.port"
$py scripts/msg-endpoint.py --make-cert --cert "$local_dir/cert/cert.pem" --key "$local_dir/cert/key.pem" \
  --store "$local_dir/endpoint" --port "$msg_port" \
  >"$local_dir/endpoint.port" 2>"$local_dir/log/endpoint.log" </dev/null &
endpoint_pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT' "$local_dir/endpoint.port" 2>/dev/null && break
  if ! kill -0 "$endpoint_pid" 2>/dev/null; then
    cat "$local_dir/log/endpoint.log" >&2
    fail "the messaging endpoint ended at start-up" "$hint"
  fi
  sleep 0.1
done
grep -q '^PORT' "$local_dir/endpoint.port" || fail "the messaging endpoint did not start in 10 s" "$hint"
msg_port=$(sed -n 's/^PORT //p' "$local_dir/endpoint.port")
say "the endpoint listens on https://localhost:$msg_port"

export TRELVANO_CLIENT_ID=$client_id
export TRELVANO_CLIENT_NAME=${TRELVANO_CLIENT_NAME:-"Condomínio Exemplo"}
export TRELVANO_CLIENT_SHORT_NAME=${TRELVANO_CLIENT_SHORT_NAME:-"Exemplo"}
export TRELVANO_DB="$pg_conn"
export TRELVANO_MSG_HOST=localhost:$msg_port
export TRELVANO_MSG_RW_HOST=localhost:$msg_port
export TRELVANO_CA_FILE=$local_dir/cert/cert.pem
export TRELVANO_LOG_DIR=$local_dir/log
export TRELVANO_DATA_DIR=$local_dir/data

step="[5/5] running the daemon"
hint="see $local_dir/log/daemon.out and $local_dir/log/"
say "[5/5] starting the daemon (output in $local_dir/log/daemon.out); it pauses 5 s after each message"
"$binary" -dbg "${daemon_args[@]}" >"$local_dir/log/daemon.out" 2>&1 </dev/null &
daemon_pid=$!
$py scripts/viewer/watch.py --psql "$psql" --conn "$pg_conn" --store "$local_dir/endpoint" \
  --out "$local_dir/viewer" --after "$after" --samples "$samples" --log "$local_dir/log/daemon.out" </dev/null &
watch_pid=$!

# wait returns as soon as a trapped signal arrives, so SIGTERM is acted on
# at once even when no terminal is involved.
set +e
wait -n "$daemon_pid" "$watch_pid"
status=$?
set -e
if ! kill -0 "$daemon_pid" 2>/dev/null; then
  daemon_pid=""
  tail -n 20 "$local_dir/log/daemon.out" >&2
  fail "the daemon stopped by itself (exit status $status)" "see $local_dir/log/daemon.out above and $local_dir/log/"
else
  watch_pid=""
  fail "the queue watcher stopped (exit status $status)" "see the messages above; run the script again"
fi
