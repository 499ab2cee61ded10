#!/usr/bin/env bash
# Builds trelvano with the sanitizers and runs the whole test suite against a
# throwaway PostgreSQL 15 server. Installs missing packages first. Warnings
# in the project's sources fail the build, and anything the tests leave in
# /tmp or /run/lock fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-layers.sh
bash scripts/check-format.sh

# The fuzz targets (clang) first: the suite replays their stored corpora.
# Both builds treat a warning in the project's own sources as an error.
TRELVANO_WERROR=ON bash scripts/fuzz.sh build >/dev/null

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTRELVANO_SANITIZE=ON -DTRELVANO_WERROR=ON \
  -DTRELVANO_FUZZ_BUILD="$PWD/build/fuzz" >/dev/null
cmake --build "$build" -j"$(nproc)"

# What /tmp and /run/lock hold now: the tests must leave them so.
listing() { find /tmp /run/lock -mindepth 1 -maxdepth 1 2>/dev/null | sort; }
before=$(listing)

pgdir=$(mktemp -d /tmp/trelvano-test-pg.XXXXXX)
cleanup() {
  bash scripts/pg-cluster.sh stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
bash scripts/pg-cluster.sh start "$pgdir" 5433

export TRELVANO_TEST_PGHOST="$pgdir/socket"
export TRELVANO_TEST_PGPORT=5433
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?

left=$(comm -13 <(echo "$before") <(listing) | grep -vxF "$pgdir" || true)
if [ -n "$left" ]; then
  echo "test.sh: the tests left these behind (or another program made them meanwhile):" >&2
  echo "$left" | sed 's/^/  /' >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
