#!/usr/bin/env bash
# The files that make trelvano a system service, checked with systemd's own
# tools: each service unit verifies (with the timer that starts it, if any)
# and keeps its exposure at most 2.0, the metrics unit keeps every
# protection of the daemon's, the tmpfiles snippet ages out cards and cached
# photos after 30 days and keeps the rest, the sysusers snippet makes a
# system user that cannot log in.
#
#   units_test.sh unit UNIT_FILE BINARY [TIMER_FILE]
#   units_test.sh same-hardening DAEMON_UNIT_FILE OTHER_UNIT_FILE
#   units_test.sh snippets SYSUSERS_SNIPPET TMPFILES_SNIPPET
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/trelvano-units.XXXXXX)
trap 'rm -rf "$work"' EXIT

check_unit() {
    local unit=$1 binary timer=${3:-} name service
    binary=$(realpath "$2")
    [ -x "$binary" ] || fail "no binary at $binary"
    name=$(basename "$unit")
    service=${name/@./@1234.}
    # verify wants the ExecStart binary to exist: point the unit at the built
    # one (a command started through the shell names it in its arguments).
    sed "s|^ExecStart=/[^ ]*/trelvano\$|ExecStart=$binary|" "$unit" > "$work/$name"
    ln -s "$name" "$work/$service"
    local verified=("$work/$service")
    if [ -n "$timer" ]; then
        cp "$timer" "$work/"
        ln -s "$(basename "$timer")" "$work/${service%.service}.timer"
        verified+=("$work/${service%.service}.timer")
    fi
    local out
    if ! out=$(cd "$work" && systemd-analyze verify --man=no "${verified[@]}" 2>&1); then
        fail "systemd-analyze verify: $out"
    fi
    [ -z "$out" ] || fail "systemd-analyze verify complains: $out"

    # The C locale keeps the marks plain: "-" for a protection left off.
    out=$(cd "$work" && LC_ALL=C systemd-analyze security --offline=yes --no-pager \
        "$work/$service" 2>&1) || true
    local exposure
    exposure=$(printf '%s\n' "$out" | sed -n "s/.*Overall exposure level for $service: \\([0-9.]*\\) .*/\\1/p")
    [ -n "$exposure" ] || fail "no exposure figure in: $out"
    echo "exposure: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0: $out"

    # Every protection the review still counts against the unit is one the
    # unit explains in its comments.
    local open
    open=$(printf '%s\n' "$out" | sed -n 's/^- \([A-Za-z]*\).*/\1/p' | sort -u)
    for name in $open; do
        grep -q "^#.*$name" "$unit" || fail "$name is left off without a reason in the unit"
    done
}

# Every setting of the daemon's hardening block (from its "# Hardening"
# comment on) is in the other unit as it is, but the lock directory, which
# only the daemon needs.
check_same_hardening() {
    local daemon=$1 other=$2 line missing=""
    while IFS= read -r line; do
        case "$line" in '#'* | '' | '['* | ReadWritePaths=*) continue ;; esac
        grep -qxF -- "$line" "$other" || missing+="
  $line"
    done < <(sed -n '/^# Hardening/,/^\[Install\]/p' "$daemon")
    [ -z "$missing" ] || fail "$(basename "$other") lacks the daemon's protections:$missing"
    grep -q '^# Hardening' "$daemon" || fail "no hardening block in $daemon"
}

check_tmpfiles() {
    local snippet root="$work/root"
    snippet=$(realpath "$1")
    local lib="$root/var/lib/trelvano"
    # Directories it creates: path | owner:group | mode.
    systemd-tmpfiles --root="$root" --create "$snippet" >"$work/out" 2>&1 \
        || fail "systemd-tmpfiles --create: $(cat "$work/out")"
    local dir uid
    uid=$(grep '^trelvano:' "$root/etc/passwd" | cut -d: -f3)
    for dir in var/lib/trelvano var/log/trelvano; do
        [ "$(stat -c %u:%g:%a "$root/$dir")" = "$uid:$uid:750" ] \
            || fail "$dir is $(stat -c %u:%g:%a "$root/$dir"), not trelvano's, 0750"
    done
    mkdir -p "$lib/1234/convites" "$lib/1234/fotos/77" "$lib/convites" "$lib/fotos/5"
    # path | age in days (last written) | kept after cleaning
    local cases="1234/convites/10.png|31|no
1234/convites/11.png|29|yes
1234/fotos/77/a.jpg|31|no
1234/fotos/77/b.jpg|1|yes
convites/3.png|40|no
fotos/5/c.jpg|31|no
1234/other.txt|400|yes"
    local path days kept
    while IFS='|' read -r path days kept; do
        echo x > "$lib/$path"
        # Read recently, written long ago: the write time decides.
        touch -m -d "$days days ago" "$lib/$path"
    done <<< "$cases"
    # Written by the daemon, so owned by its user (tmpfiles refuses to walk
    # from a directory of the user into one of root).
    chown -R "$uid:$uid" "$lib"
    systemd-tmpfiles --root="$root" --clean "$snippet" >"$work/out" 2>&1 \
        || fail "systemd-tmpfiles: $(cat "$work/out")"
    while IFS='|' read -r path days kept; do
        if [ "$kept" = yes ]; then
            [ -e "$lib/$path" ] || fail "$path ($days days) was removed"
        else
            [ ! -e "$lib/$path" ] || fail "$path ($days days) was kept"
        fi
    done <<< "$cases"
}

check_sysusers() {
    local snippet root="$work/root"
    snippet=$(realpath "$1")
    mkdir -p "$root/etc"
    systemd-sysusers --root="$root" "$snippet" >"$work/out" 2>&1 || fail "systemd-sysusers: $(cat "$work/out")"
    local entry
    entry=$(grep '^trelvano:' "$root/etc/passwd") || fail "no user trelvano in $(cat "$root/etc/passwd")"
    local uid home shell
    IFS=: read -r _ _ uid _ _ home shell <<< "$entry"
    [ "$uid" -lt 1000 ] || fail "uid $uid is not a system uid"
    [ "$home" = /var/lib/trelvano ] || fail "home is $home"
    case "$shell" in */nologin) ;; *) fail "shell is $shell" ;; esac
    grep -q '^trelvano:' "$root/etc/group" || fail "no group trelvano"
}

case "${1:-}" in
unit) check_unit "$2" "$3" "${4:-}" ;;
same-hardening) check_same_hardening "$2" "$3" ;;
snippets) check_sysusers "$2"; check_tmpfiles "$3" ;;
*) fail "usage: $0 unit|same-hardening|snippets ..." ;;
esac
echo ok
