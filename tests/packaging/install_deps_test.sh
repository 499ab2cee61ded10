#!/usr/bin/env bash
# scripts/install-deps.sh on made-up machines: which packages it installs,
# whether the server package may create its main cluster, and which
# services it turns off afterwards. The package manager and the service
# manager are stand-ins that record what they are asked (this machine's
# packages must not change); whether the cluster setting it writes keeps
# the main cluster away is read by postgresql-common's own pg_conftool, the
# way the server package's set-up reads it.
#
#   install_deps_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?source dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/trelvano-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# The package states of a machine: every package of the list installed,
# except those named (missing), plus postgresql-common unless told.
# cases: name | missing packages | postgresql-common installed | a 15 cluster
#        exists | systemd runs | expected: drop-in during install |
#        services turned off
cases=(
  "fresh machine|ALL|no|no|yes|yes|pgbouncer.service postgresql.service"
  "fresh container|ALL|no|no|no|yes|pgbouncer.service postgresql.service"
  "server there, pooler missing|pgbouncer|yes|yes|yes|no|pgbouncer.service"
  "other version's server there|postgresql-15 postgresql-client-15|yes|no|yes|yes|"
  "15 cluster kept from before|postgresql-15|yes|yes|yes|no|"
  "compilers missing only|clang-14 cmake|yes|yes|yes|no|"
  "all there||yes|yes|yes|no|"
)

template=/usr/share/postgresql-common/createcluster.conf
[ -f "$template" ] && command -v pg_conftool >/dev/null || { echo "postgresql-common is not installed" >&2; exit 1; }

for c in "${cases[@]}"; do
  IFS='|' read -r case_name missing_in common_in cluster_in systemd_in want_dropin want_services <<<"$c"
  m="$work/machine"
  rm -rf "$m"
  mkdir -p "$m/etc/postgresql-common/createcluster.d" "$m/etc/postgresql" "$m/calls" "$m/tmp"
  # The Debian template, reading its drop-ins from this made-up /etc.
  sed "s|^include_dir .*|include_dir '$m/etc/postgresql-common/createcluster.d'|" "$template" \
    >"$m/etc/postgresql-common/createcluster.conf"
  [ "$systemd_in" = yes ] && mkdir -p "$m/run-systemd"
  [ "$cluster_in" = yes ] && mkdir -p "$m/etc/postgresql/15/main" && : >"$m/etc/postgresql/15/main/postgresql.conf"
  out=$(
    export TMPDIR="$m/tmp"
    # shellcheck source=/dev/null
    source "$src/scripts/install-deps.sh"
    createcluster_dir=$m/etc/postgresql-common/createcluster.d
    no_main_dropin=$createcluster_dir/50-trelvano-no-main-cluster.conf
    pg_etc=$m/etc/postgresql
    systemd_run=$m/run-systemd
    all=("${PACKAGES[@]}" postgresql-common)
    if [ "$missing_in" = ALL ]; then gone=("${all[@]}"); else read -ra gone <<<"$missing_in"; fi
    [ "$common_in" = yes ] || gone+=(postgresql-common)
    for p in "${all[@]}"; do
      [[ " ${gone[*]} " == *" $p "* ]] || echo "$p" >>"$m/installed"
    done
    touch "$m/installed"
    dpkg-query() { grep -qx "${!#}" "$m/installed" && printf 'install ok installed'; }
    sudo() { "$@"; }
    id() { echo 1000; }
    apt-get() {
      echo "$*" >>"$m/calls/apt-get"
      if [[ " $* " == *" install "* ]]; then
        # What the server package's set-up would decide now.
        pg_conftool "$m/etc/postgresql-common/createcluster.conf" show -bs create_main_cluster \
          >"$m/calls/create_main_cluster" 2>/dev/null || echo unset >"$m/calls/create_main_cluster"
        [ ! -e "$no_main_dropin" ] || cp "$no_main_dropin" "$m/calls/dropin"
      fi
    }
    systemctl() { echo "$*" >>"$m/calls/systemctl"; }
    invoke-rc.d() { echo "$*" >>"$m/calls/invoke-rc.d"; }
    main 2>&1 </dev/null
    echo "exit $?"
  )
  case "$out" in *"exit 0") ;; *) fail "did not succeed: $out" ;; esac

  if [ -z "$missing_in" ]; then
    [ ! -e "$m/calls/apt-get" ] || fail "apt-get ran though nothing was missing: $(cat "$m/calls/apt-get")"
    [ -z "$out" ] || [ "$out" = "exit 0" ] || fail "not quiet when nothing is missing: $out"
  else
    grep -q ' update' "$m/calls/apt-get" && grep -q ' install ' "$m/calls/apt-get" \
      || fail "apt-get not asked to update and install: $(cat "$m/calls/apt-get" 2>/dev/null)"
    for line in "refreshing the package lists" "downloading and installing" "done"; do
      grep -q "^install-deps: .*$line" <<<"$out" || fail "no progress line '$line' in: $out"
    done
    if [ "$missing_in" != ALL ]; then
      for p in $missing_in; do grep -q " install .* $p\b" "$m/calls/apt-get" || fail "$p not installed"; done
      for p in cmake postgresql-15 pgbouncer; do
        [[ " $missing_in " == *" $p "* ]] || ! grep -q " install .* $p\b" "$m/calls/apt-get" \
          || fail "$p installed though present"
      done
    fi
  fi

  if [ "$want_dropin" = yes ]; then
    [ "$(cat "$m/calls/create_main_cluster" 2>/dev/null)" = off ] \
      || fail "the server package would create its main cluster (create_main_cluster: $(cat "$m/calls/create_main_cluster" 2>/dev/null))"
  elif [ -e "$m/calls/dropin" ]; then
    fail "the cluster setting was changed for a machine that had PostgreSQL 15 clusters or no new server"
  fi
  leftover=$(find "$m/etc/postgresql-common/createcluster.d" "$m/tmp" -mindepth 1)
  [ -z "$leftover" ] || fail "left behind: $leftover"

  got=""
  if [ -e "$m/calls/systemctl" ]; then got=$(sed 's/^disable \(--now \)\{0,1\}--quiet //' "$m/calls/systemctl" | sort | xargs); fi
  [ "$got" = "$want_services" ] || fail "services turned off: '$got', expected '$want_services'"
  if [ -n "$want_services" ]; then
    if [ "$systemd_in" = yes ]; then
      [ "$(grep -c -- '--now' "$m/calls/systemctl")" = "$(wc -l <"$m/calls/systemctl")" ] \
        || fail "a service disabled without being stopped: $(cat "$m/calls/systemctl")"
    else
      # Without systemd the init scripts stop what apt started (only those
      # that exist on this machine can be asked).
      for unit in $want_services; do
        name=${unit%.service}
        [ ! -x "/etc/init.d/$name" ] || grep -qx "$name stop" "$m/calls/invoke-rc.d" \
          || fail "$name not stopped by its init script"
      done
    fi
  fi
done

# The plan, without changing anything, matches this machine.
plan=$(bash "$src/scripts/install-deps.sh" --plan) || fail "--plan failed"
grep -q '^missing: ' <<<"$plan" || fail "--plan printed: $plan"

if [ "$failures" -gt 0 ]; then echo "$failures failure(s)" >&2; exit 1; fi
echo "install-deps: ${#cases[@]} machines as expected"
