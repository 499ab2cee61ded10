#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz (or $TRELVANO_FUZZ_BUILD_DIR).
#
#   fuzz.sh build                    builds every target
#   fuzz.sh replay TARGET [RUNS]     runs the stored corpus fuzz/corpus/TARGET
#                                    and mutations of it, RUNS runs in all,
#                                    with a fixed seed: the same runs every
#                                    time (scripts/test.sh does this)
#   fuzz.sh explore TARGET SECONDS   searches for SECONDS; new inputs go to
#                                    build/fuzz/explore/TARGET, failing ones
#                                    to build/fuzz/crashes/
#   fuzz.sh merge TARGET             adds the explored inputs that reach new
#                                    code to the stored corpus
#
# Targets: json_reply, utf8, db_datetime, quote. quote needs the test
# server: TRELVANO_TEST_PGHOST and TRELVANO_TEST_PGPORT, as scripts/test.sh
# sets them (start one with scripts/pg-cluster.sh for a run of your own).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TRELVANO_FUZZ_BUILD_DIR:-build/fuzz}
cmd=${1:-}
target=${2:-}

usage() {
  echo "usage: $0 build | replay TARGET [RUNS] | explore TARGET SECONDS | merge TARGET" >&2
  exit 2
}

binary() {
  [ -n "$target" ] && [ -f "fuzz/${target}_fuzz.cpp" ] || { echo "fuzz.sh: no target '$target'" >&2; exit 2; }
  local bin="$build/fuzz/${target}_fuzz"
  [ -x "$bin" ] || { echo "fuzz.sh: $bin is not built (run: bash scripts/fuzz.sh build)" >&2; exit 2; }
  echo "$bin"
}

case "$cmd" in
  build)
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
      -DTRELVANO_FUZZ=ON -DTRELVANO_TESTS=OFF -DTRELVANO_WERROR="${TRELVANO_WERROR:-OFF}" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target fuzz_targets
    ;;
  replay)
    bin=$(binary)
    # Each input of quote runs a few statements on four databases.
    default_runs=50000
    [ "$target" = quote ] && default_runs=150
    runs=${3:-$default_runs}
    # New inputs land in a scratch directory, never in the stored corpus.
    # Its path stays the same from run to run: libFuzzer's choices depend on
    # it.
    scratch="$build/replay/$target"
    rm -rf "$scratch"
    mkdir -p "$scratch/new"
    # The same runs every time: a fixed seed, no reloading of the corpus on
    # a timer, and no address randomisation (the compared values libFuzzer
    # records and mutates with include addresses).
    fixed=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then fixed=(setarch "$(uname -m)" -R); fi
    status=0
    "${fixed[@]}" "$bin" -seed=1 -runs="$runs" -reload=0 -max_len=4096 -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch/new" "fuzz/corpus/$target" >"$scratch/log" 2>&1 || status=$?
    grep -v '^#[0-9]' "$scratch/log" || true
    for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      [ -e "$f" ] || continue
      echo "fuzz.sh: $target failed on the input (base64): $(base64 -w0 "$f")" >&2
    done
    exit "$status"
    ;;
  explore)
    bin=$(binary)
    seconds=${3:-}
    [[ "$seconds" =~ ^[0-9]+$ ]] || usage
    mkdir -p "$build/explore/$target" "$build/crashes"
    exec "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$target-" "$build/explore/$target" "fuzz/corpus/$target"
    ;;
  merge)
    bin=$(binary)
    exec "$bin" -merge=1 -max_len=4096 "fuzz/corpus/$target" "$build/explore/$target"
    ;;
  *)
    usage
    ;;
esac
