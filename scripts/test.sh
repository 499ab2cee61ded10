#!/usr/bin/env bash
# Builds trelvano with the sanitizers and runs the whole test suite against a
# throwaway PostgreSQL 15 server. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-layers.sh
bash scripts/check-format.sh

# The fuzz targets (clang) first: the suite replays their stored corpora.
bash scripts/fuzz.sh build >/dev/null

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTRELVANO_SANITIZE=ON \
  -DTRELVANO_FUZZ_BUILD="$PWD/build/fuzz" >/dev/null
cmake --build "$build" -j"$(nproc)"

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

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
