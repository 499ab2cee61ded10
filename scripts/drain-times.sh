#!/usr/bin/env bash
# Measures how long one and three daemons sharing a queue take to drain it,
# at the default pace and at a short one (figures for the operator
# documentation; nothing is asserted). Builds without sanitizers into
# build/rel and runs against a throwaway PostgreSQL 15 server, like the test
# command.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build/rel
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVANO_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target trelvano shared_queue_test

pgdir=$(mktemp -d /tmp/trelvano-drain-pg.XXXXXX)
cleanup() {
  bash scripts/pg-cluster.sh stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
bash scripts/pg-cluster.sh start "$pgdir" 5433

export TRELVANO_TEST_PGHOST="$pgdir/socket"
export TRELVANO_TEST_PGPORT=5433
"$build/tests/shared_queue_test" --gtest_also_run_disabled_tests --gtest_filter='*DrainTimes' 2>/dev/null |
  grep -E '^drain of|OK|FAILED'
