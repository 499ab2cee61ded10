#!/usr/bin/env bash
# The queue-metrics timer of one installation under a real systemd (PID 1),
# with the package installed and /etc/trelvano/<client>.env reaching a
# database: the timer is disabled by default; without the exporter's
# directory a run is skipped, not failed; a run leaves
# trelvano-<client>.prom in that directory, root's with mode 0644, no hidden
# copy beside it and no runtime directory behind it, and the file holds
# every series of the README's table, as python3-prometheus-client reads it.
#
#   metrics-timer-check.sh CLIENT
#
# Run as root. Leaves the timer stopped and removes what it made.
set -euo pipefail

client=${1:?usage: metrics-timer-check.sh CLIENT}
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=/var/lib/prometheus/node-exporter
unit=trelvano-metrics@$client
file=$dir/trelvano-$client.prom

fail() {
    echo "FAIL: $unit: $*" >&2
    journalctl -u "$unit.service" -n 20 --no-pager >&2 || true
    exit 1
}

/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null || fail "python3-prometheus-client is not installed"

state=$(systemctl is-enabled "$unit.timer" 2>/dev/null || true)
[ "$state" = disabled ] || fail "the timer is '$state', not disabled, after installation"

made=0
cleanup() {
    systemctl stop "$unit.timer" >/dev/null 2>&1 || true
    if [ "$made" = 1 ]; then
        rm -rf "$dir"
        rmdir /var/lib/prometheus 2>/dev/null || true
    fi
}
trap cleanup EXIT

if [ ! -d "$dir" ]; then
    # No exporter: the run is skipped by its condition, and is no failure.
    systemctl start "$unit.service" || fail "a run without the exporter's directory failed to start"
    [ "$(systemctl show -p ConditionResult --value "$unit.service")" = no ] \
        || fail "a run without the exporter's directory was not skipped"
    systemctl is-failed -q "$unit.service" && fail "a skipped run counts as failed"
    install -d -m 0755 "$dir"
    made=1
fi

systemctl start "$unit.timer" || fail "the timer does not start"
systemctl is-active -q "$unit.timer" || fail "the timer is not active once started"
[ -n "$(systemctl show -p NextElapseUSecRealtime --value "$unit.timer")" ] || fail "the timer has no next run"

# One run now (a oneshot: start returns once the run and its copy are done).
rm -f "$file"
systemctl start "$unit.service" || fail "the run failed"
[ "$(systemctl show -p Result --value "$unit.service")" = success ] || fail "the run did not succeed"
[ -f "$file" ] || fail "no $file after a run"
[ "$(stat -c '%U:%G:%a' "$file")" = root:root:644 ] || fail "$file is $(stat -c '%U:%G:%a' "$file")"
if ls -A "$dir" | grep -q "^\.trelvano-$client\."; then fail "a hidden copy is left in $dir"; fi
[ ! -e "/run/trelvano-metrics/$client" ] || fail "the runtime directory outlived the run"
/usr/bin/python3 "$src/tests/support/prom_parse.py" --require "$file" "$src/README.md" >/dev/null \
    || fail "$file lacks documented series or does not parse: $(cat "$file")"
grep -q "^trelvano_pending_rows{client=\"$client\"} [0-9]*\$" "$file" || fail "no pending rows of client $client in: $(cat "$file")"
echo "ok: $file"
