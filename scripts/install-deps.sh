#!/usr/bin/env bash
# Installs the Debian packages trelvano needs to build, test and run.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run. Prints a line per phase, and apt's own
# progress when standard output is a terminal.
#
# The project runs PostgreSQL clusters and pgbouncer of its own, so the
# machine's services are left as they were found: when this run installs
# the PostgreSQL server, Debian's automatic "main" cluster is not created,
# and a postgresql or pgbouncer service that this run installed is disabled
# and stopped. What the machine had before is not touched.
#
#   install-deps.sh          install what is missing
#   install-deps.sh --plan   print what it would do, change nothing
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libpq-dev libjsoncpp-dev libspdlog-dev libcurl4-openssl-dev
  libqrencode-dev libcairo2-dev libfontconfig-dev libssl-dev
  libgtest-dev libsystemd-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  postgresql-15 postgresql-client-15 pgbouncer
  openssl ca-certificates python3 zbar-tools fonts-dejavu-core
  systemd dpkg-dev lintian
  systemd-container debootstrap
  python3-pil chromium python3-prometheus-client
)

# postgresql-common reads this directory last when it decides whether a new
# server package gets a "main" cluster.
createcluster_dir=/etc/postgresql-common/createcluster.d
no_main_dropin=$createcluster_dir/50-trelvano-no-main-cluster.conf
pg_etc=/etc/postgresql
systemd_run=/run/systemd/system

say() { echo "install-deps: $*" >&2; }

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# Sets missing (packages to install), no_main (1: keep the server package
# from creating a main cluster) and services (the services to turn off after
# the installation: only those of packages this run installs).
make_plan() {
  missing=()
  for p in "${PACKAGES[@]}"; do
    installed "$p" || missing+=("$p")
  done
  no_main=0
  services=()
  local p
  for p in "${missing[@]}"; do
    case "$p" in
      postgresql-15)
        # A machine that already has clusters of this version keeps them;
        # the package itself only creates one when there is none.
        if ! compgen -G "$pg_etc/15/*/postgresql.conf" >/dev/null; then no_main=1; fi ;;
      pgbouncer) services+=(pgbouncer.service) ;;
    esac
  done
  # postgresql.service comes with postgresql-common, pulled in by the server.
  if [ "$no_main" = 1 ] && ! installed postgresql-common; then services+=(postgresql.service); fi
}

print_plan() {
  echo "missing: ${missing[*]}"
  echo "no-main-cluster: $no_main"
  echo "services-off: ${services[*]}"
}

# Disables a service and stops it, with systemd when it runs the machine
# and with the init script otherwise (a container, a chroot).
service_off() {
  local unit=$1 name=${1%.service}
  if [ -d "$systemd_run" ]; then
    $SUDO systemctl disable --now --quiet "$unit" || return 1
  else
    # Offline, systemctl edits the links (and the init script's links) only.
    $SUDO systemctl disable --quiet "$unit" 2>/dev/null || true
    if [ -x "/etc/init.d/$name" ]; then
      $SUDO invoke-rc.d "$name" stop >/dev/null 2>&1 || true
    fi
  fi
}

remove_dropin() {
  if [ "$no_main" = 1 ]; then $SUDO rm -f "$no_main_dropin"; fi
}

main() {
  local plan_only=0
  case "${1:-}" in
    --plan) plan_only=1 ;;
    "") ;;
    *) echo "usage: $0 [--plan]" >&2; exit 2 ;;
  esac
  make_plan
  if [ "$plan_only" = 1 ]; then print_plan; return 0; fi
  [ ${#missing[@]} -gt 0 ] || return 0

  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run on the machine holds the lock for a while: wait for it.
  local apt=($SUDO apt-get -o DPkg::Lock::Timeout=600)
  local quiet=(-qq)
  # Global: the exit trap that removes it runs after main has returned.
  log=""
  if [ -t 1 ]; then
    quiet=(-o Dpkg::Progress-Fancy=1)
  else
    # Kept for the failure message only.
    log=$(mktemp "${TMPDIR:-/tmp}/trelvano-install-deps.XXXXXX")
  fi
  trap 'remove_dropin; [ -z "$log" ] || rm -f "$log"' EXIT
  show_log() {
    if [ -n "$log" ]; then tail -n 30 "$log" >&2; fi
  }
  run_apt() {
    if [ -n "$log" ]; then "${apt[@]}" "${quiet[@]}" "$@" >"$log" 2>&1; else "${apt[@]}" "${quiet[@]}" "$@"; fi
  }

  say "${#missing[@]} packages to install: ${missing[*]}"
  say "refreshing the package lists"
  if ! run_apt update; then
    show_log
    say "apt-get update failed: check the network and /etc/apt/sources.list*, then run this again"
    exit 1
  fi
  if [ "$no_main" = 1 ]; then
    say "PostgreSQL comes without its default cluster: the project starts clusters of its own"
    $SUDO mkdir -p "$createcluster_dir"
    echo "create_main_cluster = false" | $SUDO tee "$no_main_dropin" >/dev/null
  fi
  say "downloading and installing (on a fresh machine a few minutes)"
  if ! run_apt install -y --no-install-recommends "${missing[@]}"; then
    show_log
    say "apt-get install failed: see the messages above, then run this again"
    exit 1
  fi
  remove_dropin
  local unit
  for unit in "${services[@]}"; do
    say "disabling and stopping $unit, which came with this installation"
    service_off "$unit" || say "could not turn $unit off; do it with: systemctl disable --now $unit"
  done
  if [ "$no_main" = 1 ] && compgen -G "$pg_etc/15/main/postgresql.conf" >/dev/null; then
    say "a cluster 15/main was created all the same; remove it with: pg_dropcluster --stop 15 main"
  fi
  say "done"
}

# Sourced (by its test), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
