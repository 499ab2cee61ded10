#!/usr/bin/env bash
# The service under a real systemd: Debian 12 booted with systemd as PID 1
# in a systemd-nspawn container without network, the project's .deb
# installed in it with apt-get, PostgreSQL and the local HTTPS endpoint
# inside. Needs root; run it after scripts/test.sh (.ci/run does).
#
#   bash scripts/test-systemd.sh
#
# The container's root file system, debootstrapped from the Debian mirror
# this machine's apt uses and holding every package the test needs but
# trelvano, is kept in $TRELVANO_SYSTEMD_CACHE (default
# /var/cache/trelvano-test-systemd) and made again when missing or when the
# packages it must hold change; delete the directory to start afresh. Each
# run boots a copy of it, removed at the end whatever happens.
#
# Where it cannot run (no root, no cgroup2, no mirror) it says why and exits
# 77 (skipped), or 1 (failed) when CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# Debian's interpreter, which has Pillow for the sample photos.
py=/usr/bin/python3

say() { echo "test-systemd: $*"; }
fail() {
  echo "test-systemd: FAIL: $*" >&2
  exit 1
}
cannot() {
  if [ "${CI:-}" = true ]; then
    echo "test-systemd: FAIL: cannot run here: $*" >&2
    exit 1
  fi
  echo "test-systemd: SKIPPED: cannot run here: $*" >&2
  exit 77
}

[ "$(id -u)" = 0 ] || cannot "needs root (debootstrap, systemd-nspawn, nsenter)"
grep -qw cgroup2 /proc/filesystems || cannot "the kernel has no cgroup2, which systemd 252 in the container needs"
bash scripts/install-deps.sh
for tool in debootstrap systemd-nspawn nsenter flock; do
  command -v "$tool" >/dev/null || cannot "$tool is missing after scripts/install-deps.sh"
done

started=$SECONDS
cache=${TRELVANO_SYSTEMD_CACHE:-/var/cache/trelvano-test-systemd}
base=$cache/bookworm
client=1234
unit=trelvano@$client.service
test_dir=/srv/trelvano-test # inside the container

# The Debian mirror (and security mirror) this machine's apt is set up with.
repo() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk -v r="$1" '$2 == r && $3 == "main" { print $1; exit }'
}
mirror=${TRELVANO_DEBIAN_MIRROR:-$(repo bookworm)}
security=$(repo bookworm-security)
[ -n "$mirror" ] || cannot "no Debian bookworm mirror in /etc/apt/sources.list(.d)"

mkdir -p "$cache"
# One run at a time on the machine: they share the cached root file system.
exec 8>"$cache/lock"
flock -w 1800 8 || fail "another test-systemd run holds $cache/lock"

# The package --------------------------------------------------------------
# A build directory of its own: the suite's package test uses build/package.
say "building the package (build/systemd-package)"
build=$src/build/systemd-package
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVANO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/trelvano_*.deb
(cd "$build" && cpack -G DEB >"$cache/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$cache/cpack.log")"
deb=$(ls "$build"/trelvano_*.deb)

# What the container holds besides the base system: systemd itself,
# PostgreSQL, the endpoint's Python and openssl, and every package the .deb
# depends on (first of each alternative), so that installing it needs no
# network.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | sort -u)
packages="systemd systemd-sysv dbus postgresql-15 python3 python3-prometheus-client openssl ca-certificates $(echo $depends)"
stamp="setup 2; mirror=$mirror security=$security packages=$packages"

# The cached root file system ---------------------------------------------
setup_run() {
  local status=0
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q --keep-unit --register=no -D "$base" -M "trelvano-setup-$$" \
    --pipe -E DEBIAN_FRONTEND=noninteractive -- "$@" </dev/null || status=$?
  rm -rf "/run/systemd/nspawn/propagate/trelvano-setup-$$"
  return "$status"
}
if [ ! -f "$cache/bootstrapped" ]; then
  say "debootstrap of Debian 12 from $mirror into $base (the first run takes a few minutes)"
  rm -rf "$base" "$cache/ready"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || fail "debootstrap: $(tail -5 "$cache/debootstrap.log")"
  touch "$cache/bootstrapped"
fi
if [ "$(cat "$cache/ready" 2>/dev/null)" != "$stamp" ]; then
  say "installing the container's packages"
  {
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    [ -z "$security" ] || echo "deb $security bookworm-security main"
  } >"$base/etc/apt/sources.list"
  # Nothing starts while the packages are set up: the container is not
  # booted yet.
  printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
  chmod 755 "$base/usr/sbin/policy-rc.d"
  setup_run apt-get -q update >"$cache/apt.log" 2>&1 || fail "apt-get update: $(tail -5 "$cache/apt.log")"
  # shellcheck disable=SC2086
  setup_run apt-get -q -y --no-install-recommends install $packages >>"$cache/apt.log" 2>&1 ||
    fail "apt-get install: $(tail -5 "$cache/apt.log")"
  setup_run apt-get clean >>"$cache/apt.log" 2>&1
  rm -f "$base/usr/sbin/policy-rc.d" "$base/etc/machine-id"
  # The container has loopback only: network-online.target (which the
  # unit wants) would wait two minutes for a network that never comes.
  ln -sf /dev/null "$base/etc/systemd/system/systemd-networkd-wait-online.service"
  echo "trelvano-test" >"$base/etc/hostname"
  echo "$stamp" >"$cache/ready"
fi
say "root file system ready after $((SECONDS - started)) s"

# The container -------------------------------------------------------------
machine=trelvano-test-$$
root=$cache/run-$$
# The last run's logs stay for a look after a failure.
logs=$cache/logs
rm -rf "$logs"
mkdir -p "$logs"
nspawn_pid=""
leader=""
boots=0

# Runs a command inside the booted container, with a clean environment.
in_ct() {
  nsenter -t "$leader" -m -u -i -n -p -C -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

boot() {
  boots=$((boots + 1))
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn -q -b --keep-unit --register=no --private-network \
    -D "$root" -M "$machine" >"$logs/boot-$boots.log" 2>&1 </dev/null &
  nspawn_pid=$!
  leader=""
  for _ in $(seq 1 200); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended: $(tail -5 "$logs/boot-$boots.log")"
    sleep 0.1
  done
  [ -n "$leader" ] || fail "no systemd in the container after 20 s: $(tail -5 "$logs/boot-$boots.log")"
  # systemctl fails at once until PID 1 listens; then it waits for the boot.
  local state="" end=$((SECONDS + 120))
  while [ -z "$state" ] && [ "$SECONDS" -lt "$end" ]; do
    state=$(in_ct timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] || sleep 0.2
  done
  case "$state" in
  running) ;;
  *) fail "the container's systemd is '$state' after booting: $(in_ct systemctl --failed --no-legend || true)" ;;
  esac
}

poweroff() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    in_ct timeout 10 systemctl poweroff --no-block >/dev/null 2>&1 || true
    for _ in $(seq 1 600); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      kill -KILL "$nspawn_pid" 2>/dev/null || true
      [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
    fi
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  rm -rf "/run/systemd/nspawn/propagate/$machine"
}

cleanup() {
  local status=$?
  trap - EXIT
  if [ "$status" != 0 ] && [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    in_ct timeout 30 journalctl -b --no-pager >"$logs/journal.log" 2>&1 || true
    say "the container's journal is in $logs/journal.log"
  fi
  poweroff
  rm -rf "$root"
  say "took $((SECONDS - started)) s"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "copying the root file system and booting it"
rm -rf "$root"
cp -a --reflink=auto "$base" "$root"
mkdir -p "$root$test_dir/endpoint"
cp "$deb" "$root$test_dir/"
cp scripts/msg-endpoint.py db/schema.sql db/sample.sql "$root$test_dir/"
# The metrics check reads the README's table with the tests' parser.
mkdir -p "$root$test_dir/src/tests/systemd" "$root$test_dir/src/tests/support"
cp README.md "$root$test_dir/src/"
cp tests/systemd/metrics-timer-check.sh "$root$test_dir/src/tests/systemd/"
cp tests/support/prom_parse.py "$root$test_dir/src/tests/support/"
$py scripts/sample-photos.py "$root$test_dir/samples" >/dev/null
chmod -R a+rX "$root$test_dir"
boot

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "$what: not within $limit s"
    sleep 0.5
  done
}
prop() { in_ct systemctl show -P "$2" "$1"; }
is_state() { [ "$(prop "$1" ActiveState)" = "$2" ]; }
sql() { in_ct runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 -d trelvano -c "$1"; }
journal() { in_ct journalctl -q --no-pager -u "$unit" -o cat "$@"; }
check() {
  local what=$1
  shift
  "$@" || fail "$what"
  say "ok: $what"
}
journal_has() { # PRIORITY TEXT [UNIT]: the unit's journal at that priority holds TEXT
  in_ct journalctl -q --no-pager -u "${3:-$unit}" -o cat -p "$1" | grep -q -- "$2"
}
status_text() { [ -n "$(prop "$unit" StatusText)" ]; }
undelivered_none() { [ "$(sql "SELECT count(*) FROM tblmessages WHERE status <> 46")" = 0 ]; }
delivered() { [ "$(sql "SELECT status FROM tblmessages WHERE id = $1")" = 46 ]; }
posts() { find "$root$test_dir/endpoint" -name '*.meta' | wc -l; }
more_posts_than() { [ "$(posts)" -gt "$1" ]; }
restarted() { [ "$(prop "$unit" NRestarts)" = "$1" ] && is_state "$unit" active; }

# EnvironmentFile= as systemd 252 reads it ----------------------------------
$py tests/packaging/env_files_check.py tests/data/env_files.txt "$root" "$test_dir/env" -- \
  nsenter -t "$leader" -m -u -i -n -p -C -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ||
  fail "trelvano's environment file reader and systemd disagree (tests/data/env_files.txt)"

# Install, database, endpoint -----------------------------------------------
in_ct sh -c "cd $test_dir && apt-get install -y -q ./$(basename "$deb")" >"$logs/apt.log" 2>&1 ||
  fail "apt-get install ./$(basename "$deb"): $(tail -5 "$logs/apt.log")"
say "ok: apt-get install ./$(basename "$deb")"

in_ct runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -c "CREATE ROLE trelvano LOGIN" \
  -c "CREATE DATABASE trelvano OWNER trelvano TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'" \
  >/dev/null
in_ct runuser -u trelvano -- psql -X -q -v ON_ERROR_STOP=1 -d trelvano -f "$test_dir/schema.sql" >/dev/null
hex() { od -An -v -tx1 "$root$test_dir/samples/$1.jpg" | tr -d ' \n'; }
in_ct runuser -u trelvano -- psql -X -q -v ON_ERROR_STOP=1 -d trelvano -v chegada1="$(hex chegada-1)" \
  -v chegada2="$(hex chegada-2)" -v entrega2="$(hex entrega-2)" -f "$test_dir/sample.sql" >/dev/null
samples=$(sql "SELECT count(*) FROM tblmessages WHERE status = 3")
[ "$samples" -ge 5 ] || fail "only $samples sample rows queued"

# The endpoint runs as a transient unit, gone after a reboot.
endpoint_listens() { in_ct journalctl -b -u test-endpoint -o cat | grep -q '^PORT 8443'; }
start_endpoint() {
  in_ct systemd-run -q --unit=test-endpoint /usr/bin/python3 "$test_dir/msg-endpoint.py" --make-cert \
    --cert "$test_dir/cert.pem" --key "$test_dir/key.pem" --store "$test_dir/endpoint" --port 8443
  wait_for 30 "the endpoint listens" endpoint_listens
}
start_endpoint
in_ct install -m 0640 -g trelvano "$test_dir/cert.pem" /etc/trelvano/ca.pem

settings="TRELVANO_CLIENT_ID=$client
TRELVANO_CLIENT_NAME=\"Condom\xc3\xadnio Exemplo\"
TRELVANO_DB=\"host=/run/postgresql dbname=trelvano user=trelvano\"
TRELVANO_MSG_HOST=localhost:8443
TRELVANO_MSG_RW_HOST=localhost:8443
TRELVANO_CA_FILE=/etc/trelvano/ca.pem
TRELVANO_PAUSE_MS=500
TRELVANO_LOG_LEVEL=warning"
write_settings() { # FILE [EXTRA LINE]
  printf '%b\n%s\n' "$settings" "${2:-}" >"$root/etc/trelvano/$1"
  in_ct chown root:trelvano "/etc/trelvano/$1"
  in_ct chmod 0640 "/etc/trelvano/$1"
}
write_settings "$client.env"
in_ct runuser -u trelvano -- trelvano --check --env-file "/etc/trelvano/$client.env" >"$logs/check.log" 2>&1 ||
  fail "trelvano --check: $(grep -v '^OK' "$logs/check.log")"
say "ok: trelvano --check --env-file passes as the service's user"

# Start, delivery, journal --------------------------------------------------
in_ct systemctl start "$unit" || fail "systemctl start $unit: $(journal | tail -5)"
check "start reaches active (READY=1)" is_state "$unit" active
wait_for 30 "a STATUS= line" status_text
say "ok: status: $(prop "$unit" StatusText)"
wait_for 120 "every sample row delivered" undelivered_none
check "sample rows of every type delivered (46)" \
  test "$(sql "SELECT string_agg(DISTINCT tipo::text, ',' ORDER BY tipo::text) FROM tblmessages WHERE status = 46")" \
  = "0,100,101,102,103"
check "the journal holds the start at priority warning" journal_has warning..warning "started for client $client"

# Reload reopens the log ----------------------------------------------------
log=/var/log/trelvano/$client-trelvano.log
in_ct mv "$log" "$log.1"
in_ct systemctl reload "$unit"
wait_for 20 "the log reopened after systemctl reload" in_ct grep -q "reopened after SIGHUP" "$log"
say "ok: systemctl reload reopens the log"

# The metrics timer's run writes the textfile collector's file --------------
in_ct bash "$test_dir/src/tests/systemd/metrics-timer-check.sh" "$client" >"$logs/metrics.log" 2>&1 ||
  fail "the metrics timer: $(tail -15 "$logs/metrics.log")"
say "ok: the metrics timer's run leaves a file the Prometheus parser reads, every documented series in it"

# Stop during a post -------------------------------------------------------
echo '{"mode": "hang", "seconds": 5}' >"$root$test_dir/endpoint/reply.json"
before=$(posts)
row=$(sql "INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
  SELECT 3, 0, min(id), 0, 'stop@example.test' FROM tblvisitas RETURNING id")
wait_for 30 "the post of row $row" more_posts_than "$before"
in_ct systemctl stop "$unit"
check "stop during a post writes the row back" test "$(sql "SELECT status FROM tblmessages WHERE id = $row")" = 46
check "stop during a post exits 0" test "$(prop "$unit" ExecMainStatus)/$(prop "$unit" Result)" = "0/success"
check "the row was posted once" test "$(posts)" = $((before + 1))
rm -f "$root$test_dir/endpoint/reply.json"

# The watchdog restarts a stuck daemon (a shorter watchdog for the test) ---
# /run is the container's own tmpfs: written from inside.
in_ct sh -c "mkdir -p /run/systemd/system/$unit.d &&
  printf '[Service]\\nWatchdogSec=6s\\nRestartSec=1s\\n' >/run/systemd/system/$unit.d/test.conf"
in_ct systemctl daemon-reload
in_ct systemctl start "$unit"
[ "$(prop "$unit" WatchdogUSec)" = 6s ] || fail "the test's watchdog drop-in is not in effect"
pid=$(prop "$unit" MainPID)
restarts=$(prop "$unit" NRestarts)
in_ct kill -STOP "$pid"
wait_for 60 "a watchdog restart" restarted $((restarts + 1))
check "SIGSTOP leads to a watchdog restart" journal_has debug "Watchdog timeout"
in_ct rm -r "/run/systemd/system/$unit.d"
in_ct systemctl daemon-reload

# Refusals: exit 2 or 3, not restarted, in the journal as errors ----------
write_settings "$client.env" "TRELVANO_PAUSE_MS=1"
in_ct systemctl restart "$unit" 2>/dev/null || true
wait_for 30 "$unit failed with a bad setting" is_state "$unit" failed
check "a bad setting exits 2 and is not restarted" \
  test "$(prop "$unit" ExecMainStatus)/$(prop "$unit" Result)/$(prop "$unit" SubState)" = "2/exit-code/failed"
check "journalctl -p err shows the bad setting" journal_has err "^trelvano: TRELVANO_PAUSE_MS"
write_settings "$client.env"
in_ct systemctl reset-failed "$unit"

write_settings 999.env
in_ct systemctl start trelvano@999 2>/dev/null || true
wait_for 30 "trelvano@999 failed" is_state trelvano@999.service failed
check "an instance/client mismatch exits 2" test "$(prop trelvano@999.service ExecMainStatus)" = 2
check "journalctl -p err shows the mismatch" journal_has err "differs from TRELVANO_CLIENT_ID" trelvano@999
in_ct systemctl reset-failed trelvano@999
in_ct rm /etc/trelvano/999.env

in_ct systemctl start "$unit"
set +e
in_ct runuser -u trelvano -- sh -c "set -a; . /etc/trelvano/$client.env; exec /usr/sbin/trelvano" \
  >"$logs/hand.log" 2>&1
hand=$?
set -e
check "a daemon started by hand beside the service exits 3" test "$hand" = 3
grep -q "another trelvano for client $client" "$logs/hand.log" || fail "the second daemon says: $(cat "$logs/hand.log")"

# The sandbox's rating, as the README gives it ------------------------------
readme=$(sed -n 's/.*systemd-analyze security trelvano@1234` rates it \([0-9.]*\).*/\1/p' README.md)
exposure=$(in_ct systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
check "systemd-analyze security rates it $exposure, as the README says" test "$exposure" = "$readme"

# An enabled instance starts at boot, after PostgreSQL ----------------------
in_ct systemctl enable "$unit" 2>/dev/null
in_ct systemctl stop "$unit"
row=$(sql "INSERT INTO tblmessages (status, tipo, objid, deliverytype, toemail)
  SELECT 3, 0, min(id), 0, 'boot@example.test' FROM tblvisitas RETURNING id")
poweroff
boot
check "an enabled instance is active after boot" is_state "$unit" active
pg_ready=$(prop postgresql@15-main.service ActiveEnterTimestampMonotonic)
ours=$(prop "$unit" ExecMainStartTimestampMonotonic)
check "it started after PostgreSQL was up" test "$ours" -ge "$pg_ready"
start_endpoint
wait_for 60 "row $row delivered after boot" delivered "$row"
say "ok: the row queued while it was down is delivered after boot"

# Reinstall, remove, purge ----------------------------------------------------
pid=$(prop "$unit" MainPID)
in_ct sh -c "cd $test_dir && apt-get install -y -q --reinstall ./$(basename "$deb")" >>"$logs/apt.log" 2>&1 ||
  fail "apt-get install --reinstall: $(tail -5 "$logs/apt.log")"
wait_for 30 "$unit active again after reinstall" is_state "$unit" active
check "reinstall restarts a running instance" test "$(prop "$unit" MainPID)" != "$pid"

in_ct apt-get remove -y -q trelvano >>"$logs/apt.log" 2>&1 || fail "apt-get remove: $(tail -5 "$logs/apt.log")"
check "remove stops the instance" sh -c "! nsenter -t $leader -m -p -- systemctl is-active -q $unit"
for kept in "/etc/trelvano/$client.env" "/var/lib/trelvano/$client" "$log" \
  "/etc/systemd/system/multi-user.target.wants/$unit"; do
  [ -e "$root$kept" ] || [ -L "$root$kept" ] || fail "remove took $kept"
done
say "ok: remove keeps settings, data, log and the enable link"

in_ct apt-get purge -y -q trelvano >>"$logs/apt.log" 2>&1 || fail "apt-get purge: $(tail -5 "$logs/apt.log")"
left=$(in_ct find / /run /tmp /var/tmp -xdev -name '*trelvano*' -not -path "$test_dir*" \
  -not -path '/var/log/journal/*' 2>/dev/null | sort -u)
[ -z "$left" ] || fail "purge leaves: $left"
units=$(in_ct systemctl list-units --all --no-legend 'trelvano@*')
[ -z "$units" ] || fail "systemd still lists after purge: $units"
say "ok: purge leaves no file, directory, symlink or unit of the package"

say "all checks passed"
