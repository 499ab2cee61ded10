#!/usr/bin/env bash
# Builds the Debian package from a Release build, checks it with lintian,
# installs it on this machine with apt-get, checks files, owners and modes,
# then removes it (settings and data stay) and purges it (they go).
#
#   package_test.sh SOURCE_DIR
#
# It changes the real system, so it runs alone (CTest RUN_SERIAL, and a lock
# against package tests of other checkouts on the same machine) and always
# purges what it installed. Exit 77 (skipped) when a trelvano package is
# already installed: that one is not ours to remove.
set -euo pipefail

src=$(realpath "$1")
build="$src/build/package"
pkg=trelvano

fail() { echo "FAIL: $*" >&2; exit 1; }
# The second letter of dpkg's abbreviated status: i installed, n not
# installed, c only its configuration left, others half-way states.
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^.i'; }
known() { dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^.[^n]'; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
APT=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)

# One package test at a time on this machine: the lock is taken on dpkg's
# own directory (dpkg itself never flocks it), so no lock file is left.
exec 9</var/lib/dpkg
flock -w 900 9 || fail "another package test holds the lock on /var/lib/dpkg"

if known; then
    echo "a $pkg package is already on this machine; not touching it" >&2
    exit 77
fi

ours=0
cleanup() {
    if [ "$ours" = 1 ] && known; then
        "${APT[@]}" purge "$pkg" >"$build/cleanup.log" 2>&1 || $SUDO dpkg --purge "$pkg" >>"$build/cleanup.log" 2>&1 || true
    fi
}
trap cleanup EXIT

# The build ----------------------------------------------------------------
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVANO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/${pkg}_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/${pkg}_*.deb)
[ -f "$deb" ] || fail "cpack made no package"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in fonts-dejavu-core procps libpq5 libcurl4 libcairo2 libqrencode4 libjsoncpp25; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

# lintian leaves scratch files (mldbm-elf-*) in its TMPDIR: give it one
# inside the build directory.
mkdir -p "$build/lintian-tmp"
lintian_out=$(TMPDIR="$build/lintian-tmp" lintian --fail-on error --tag-display-limit 0 "$deb" 2>/dev/null) \
    || fail "lintian reports errors:
$lintian_out"
printf '%s\n' "$lintian_out"

# Install --------------------------------------------------------------------
ours=1
"${APT[@]}" install "$deb" >"$build/apt.log" 2>&1 || fail "apt-get install: $(tail -20 "$build/apt.log")"
installed || fail "$pkg is not installed after apt-get install"

getent passwd trelvano >/dev/null || fail "no user trelvano"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd trelvano)
[ "$uid" -lt 1000 ] || fail "trelvano has uid $uid, not a system uid"
case "$shell" in */nologin|*/false) ;; *) fail "trelvano can log in with $shell" ;; esac

unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
# path | owner | group | mode
while IFS='|' read -r path owner group mode; do
    [ -e "$path" ] || fail "$path is missing"
    got=$(stat -c '%U|%G|%a' "$path")
    [ "$got" = "$owner|$group|$mode" ] || fail "$path is $got, expected $owner|$group|$mode"
done <<EOT
/usr/sbin/trelvano|root|root|755
$unitdir/trelvano@.service|root|root|644
$unitdir/trelvano-metrics@.service|root|root|644
$unitdir/trelvano-metrics@.timer|root|root|644
/usr/lib/sysusers.d/trelvano.conf|root|root|644
/usr/lib/tmpfiles.d/trelvano.conf|root|root|644
/etc/trelvano|root|trelvano|750
/etc/trelvano/trelvano.env.example|root|trelvano|640
/usr/share/trelvano/schema.sql|root|root|644
/usr/share/man/man8/trelvano.8.gz|root|root|644
/usr/share/doc/trelvano/copyright|root|root|644
/usr/share/doc/trelvano/operations.md|root|root|644
/var/lib/trelvano|trelvano|trelvano|750
/var/log/trelvano|trelvano|trelvano|750
EOT

readelf -S /usr/sbin/trelvano | grep -q '\.symtab' && fail "/usr/sbin/trelvano is not stripped"
version=$(/usr/sbin/trelvano --version 2>&1) || fail "the installed binary does not run: $version"
[[ "$version" == *"$(dpkg-deb -f "$deb" Version)"* ]] || fail "--version says $version"
grep -q '^ExecStart=/usr/sbin/trelvano$' "$unitdir/trelvano@.service" || fail "the unit does not start /usr/sbin/trelvano"
grep -q "^ExecStart=/bin/sh -c 'exec /usr/sbin/trelvano --queue --format prometheus " "$unitdir/trelvano-metrics@.service" \
    || fail "the metrics unit does not run /usr/sbin/trelvano"
# The metrics timer waits for an operator to enable it.
if ls /etc/systemd/system/*.wants/ 2>/dev/null | grep -q trelvano-metrics; then
    fail "the metrics timer is enabled by the installation"
fi
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q '^ /etc/trelvano/trelvano.env.example ' \
    || fail "the example settings are not a conffile"
cmp -s "$src/scripts/trelvano.env.example" /etc/trelvano/trelvano.env.example \
    || fail "the installed example differs from scripts/trelvano.env.example"
zcat /usr/share/man/man8/trelvano.8.gz | grep -q '^\.TH TRELVANO 8' || fail "no manual page"

# What an operator adds: their settings, and what the daemon wrote.
install -m 0640 -g trelvano /etc/trelvano/trelvano.env.example /etc/trelvano/1234.env
# The operator's preflight check on the installed example, pointed at a
# database of the test server (CTest passes its socket): every item is
# reported; only the messaging hosts, unreachable here, may fail.
if [ -n "${TRELVANO_TEST_PGHOST:-}" ]; then
    psql=(/usr/lib/postgresql/15/bin/psql -X -q -h "$TRELVANO_TEST_PGHOST" -p "$TRELVANO_TEST_PGPORT" -U postgres)
    checkdb="pkg_check_$$"
    "${psql[@]}" -d postgres -c "CREATE DATABASE $checkdb TEMPLATE trelvano_tpl" >/dev/null
    sed -e "s|^TRELVANO_DB=.*|TRELVANO_DB=\"host=$TRELVANO_TEST_PGHOST port=$TRELVANO_TEST_PGPORT dbname=$checkdb user=postgres\"|" \
        /etc/trelvano/1234.env >"$build/check.env"
    echo "TRELVANO_MSG_HOST=127.0.0.1:9" >>"$build/check.env"
    echo "TRELVANO_MSG_RW_HOST=127.0.0.1:9" >>"$build/check.env"
    set +e
    /usr/sbin/trelvano --check --env-file "$build/check.env" >"$build/check.out" 2>&1
    checkrc=$?
    # The metrics the timer's service writes, from the installed binary.
    /usr/sbin/trelvano --queue --format prometheus --env-file "$build/check.env" >"$build/metrics.prom" 2>&1
    metricsrc=$?
    set -e
    "${psql[@]}" -d postgres -c "DROP DATABASE $checkdb WITH (FORCE)" >/dev/null
    [ "$metricsrc" = 0 ] || fail "--queue --format prometheus exited $metricsrc: $(cat "$build/metrics.prom")"
    /usr/bin/python3 "$src/tests/support/prom_parse.py" --require "$build/metrics.prom" "$src/README.md" >/dev/null \
        || fail "the installed binary's metrics lack documented series: $(cat "$build/metrics.prom")"
    [ "$checkrc" = 1 ] || fail "--check exited $checkrc: $(cat "$build/check.out")"
    for item in "queue database" "sender database" "card font" "queue table tblmessages" \
        "sender table tblfotos" "TRELVANO_LOG_LEVEL" "TRELVANO_MSG_HOST 127.0.0.1:9"; do
        grep -q "$item" "$build/check.out" || fail "--check does not report $item: $(cat "$build/check.out")"
    done
    failed=$(grep -c '^FAIL' "$build/check.out" || true)
    hosts=$(grep -c '^FAIL  TRELVANO_MSG_\(RW_\)\?HOST 127.0.0.1:9' "$build/check.out" || true)
    [ "$failed" = 2 ] && [ "$hosts" = 2 ] || fail "--check failed on more than the messaging hosts: $(cat "$build/check.out")"
fi

# 1234 made by root by hand, not by systemd: nothing may trip over it.
install -d /var/lib/trelvano/1234
install -d -o trelvano -g trelvano /var/lib/trelvano/1234/convites
echo card > /var/lib/trelvano/1234/convites/1.png
echo log > /var/log/trelvano/1234-trelvano.log

# Again over itself, as an upgrade runs the maintainer scripts: an edited
# example stays as the operator left it, with its group and mode.
echo "# edited" >> /etc/trelvano/trelvano.env.example
"${APT[@]}" -o Dpkg::Options::=--force-confold install --reinstall "$deb" >>"$build/apt.log" 2>&1 \
    || fail "apt-get install --reinstall: $(tail -20 "$build/apt.log")"
tail -n1 /etc/trelvano/trelvano.env.example | grep -qx '# edited' || fail "the edited example was replaced"
[ "$(stat -c '%U|%G|%a' /etc/trelvano/trelvano.env.example)" = "root|trelvano|640" ] \
    || fail "after reinstall the example is $(stat -c '%U|%G|%a' /etc/trelvano/trelvano.env.example)"
[ -e /etc/trelvano/1234.env ] && [ -e /var/lib/trelvano/1234/convites/1.png ] || fail "reinstall lost settings or data"

# Metrics a timer left for the exporter, beside another program's.
textfiles=/var/lib/prometheus/node-exporter
made_textfiles=0
if [ ! -d "$textfiles" ]; then
    install -d -m 0755 "$textfiles"
    made_textfiles=1
fi
[ ! -e "$textfiles/other.prom" ] || fail "$textfiles/other.prom is already there"
echo "other 1" > "$textfiles/other.prom"
echo "trelvano_pending_rows{client=\"1234\"} 0" > "$textfiles/trelvano-1234.prom"
echo "trelvano_pending_rows{client=\"1234\"} 0" > "$textfiles/.trelvano-1234.prom.tmp"

# Remove: the program goes, settings, data and logs stay ----------------------
"${APT[@]}" remove "$pkg" >>"$build/apt.log" 2>&1 || fail "apt-get remove: $(tail -20 "$build/apt.log")"
installed && fail "$pkg is still installed after remove"
# Its metrics go: the exporter would serve their last values for ever.
for gone in "$textfiles/trelvano-1234.prom" "$textfiles/.trelvano-1234.prom.tmp"; do
    [ ! -e "$gone" ] || fail "$gone is still there after remove"
done
[ -e "$textfiles/other.prom" ] || fail "another program's metrics went with the package"
rm -f "$textfiles/other.prom"
if [ "$made_textfiles" = 1 ]; then
    rmdir "$textfiles"
    rmdir /var/lib/prometheus 2>/dev/null || true
fi
for gone in /usr/sbin/trelvano "$unitdir/trelvano@.service" "$unitdir/trelvano-metrics@.service" \
    "$unitdir/trelvano-metrics@.timer" /usr/share/trelvano/schema.sql; do
    [ ! -e "$gone" ] || fail "$gone is still there after remove"
done
for kept in /etc/trelvano/1234.env /etc/trelvano/trelvano.env.example \
    /var/lib/trelvano/1234/convites/1.png /var/log/trelvano/1234-trelvano.log; do
    [ -e "$kept" ] || fail "$kept was removed with the package"
done

# Purge: settings, data, logs and enable links go too; an operator's drop-in
# stays and is named --------------------------------------------------------
etc_units=/etc/systemd/system
wants="$etc_units/multi-user.target.wants/trelvano@1234.service"
requires="$etc_units/trelvano-test.target.requires/trelvano@1234.service"
timer="$etc_units/timers.target.wants/trelvano-metrics@1234.timer"
dropin="$etc_units/trelvano@1234.service.d"
[ ! -e "$wants" ] && [ ! -e "$requires" ] && [ ! -e "$timer" ] && [ ! -e "$dropin" ] ||
    fail "units of trelvano@1234 already in $etc_units"
mkdir -p "${wants%/*}" "${requires%/*}" "${timer%/*}" "$dropin"
ln -s "$unitdir/trelvano@.service" "$wants"
ln -s "$unitdir/trelvano@.service" "$requires"
ln -s "$unitdir/trelvano-metrics@.timer" "$timer"
printf '[Service]\nRestartSec=5\n' >"$dropin/override.conf"
"${APT[@]}" purge "$pkg" >"$build/purge.log" 2>&1 || fail "apt-get purge: $(tail -20 "$build/purge.log")"
cat "$build/purge.log" >>"$build/apt.log"
known && fail "$pkg is still known to dpkg after purge"
for gone in /etc/trelvano /var/lib/trelvano /var/log/trelvano "$wants" "$requires" "${requires%/*}" "$timer"; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone is still there after purge"
done
[ -f "$dropin/override.conf" ] || fail "purge removed the operator's drop-in $dropin"
grep -q "kept $dropin" "$build/purge.log" || fail "purge does not name the drop-in it kept: $(cat "$build/purge.log")"
rm -r "$dropin"
echo ok
