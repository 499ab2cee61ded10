#!/usr/bin/env bash
# Installs the Debian packages trelvano needs to build, test and run.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run.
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
  python3-pil chromium python3-prometheus-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another apt run on the machine holds the lock for a while: wait for it.
APT_WAIT=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${APT_WAIT[@]}" update -qq
$SUDO apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
