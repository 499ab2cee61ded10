#!/usr/bin/env bash
# scripts/check-layers.sh against planted violations: each case copies the
# sources to a scratch tree, plants one file, and expects the check to pass
# or fail as the case says (the untouched tree must pass).
#
#   layers_test.sh SOURCE_DIR
set -euo pipefail

src=$(realpath "$1")
work=$(mktemp -d /tmp/trelvano-layers.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0

# check WHAT EXPECT(pass|fail) FILE CONTENT: plants FILE (relative to the
# tree; empty: nothing) with CONTENT in a fresh copy and runs the check.
check() {
    local what=$1 expect=$2 file=$3 content=$4 tree out code=0
    tree="$work/tree"
    rm -rf "$tree"
    mkdir -p "$tree/scripts"
    cp "$src/scripts/check-layers.sh" "$tree/scripts/"
    for dir in platform utils queue context messages app; do cp -r "$src/$dir" "$tree/"; done
    if [ -n "$file" ]; then
        mkdir -p "$(dirname "$tree/$file")"
        printf '%s\n' "$content" > "$tree/$file"
    fi
    out=$(bash "$tree/scripts/check-layers.sh" 2>&1) || code=$?
    if { [ "$expect" = pass ] && [ "$code" -ne 0 ]; } || { [ "$expect" = fail ] && [ "$code" -eq 0 ]; }; then
        echo "FAIL: $what: expected the check to $expect, it exited $code: $out" >&2
        failures=$((failures + 1))
    elif [ "$expect" = fail ] && [ -n "$file" ] && ! grep -qF "$file" <<<"$out"; then
        echo "FAIL: $what: the complaint does not name $file: $out" >&2
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

check "the tree as it is" pass "" ""
check "queue/ may include utils/" pass queue/planted.cpp '#include "utils/DataReader.h"'
check "context/ may include queue/" pass context/planted.cpp '#include "queue/row_claims.h"'
check "queue/ includes context/" fail queue/planted.cpp '#include "context/vivovi.h"'
check "queue/ includes messages/" fail queue/planted.h '#include "messages/senders.h"'
check "utils/ includes queue/" fail utils/planted.cpp '#include "queue/batch.h"'
check "platform/ includes queue/" fail platform/planted.cpp '#  include "queue/outcome.h"'
check "context/ includes app/" fail context/planted.cpp '#include "app/poll.h"'
check "platform/ header forward-declares a class of utils/" fail platform/planted.h \
    "$(printf 'namespace VORN {\nclass DataReader;\nvoid Take(DataReader& r);\n}')"
check "utils/ header names a class of queue/" fail utils/planted.h \
    "$(printf 'namespace VORN {\nclass sRowClaims;\n}')"
check "queue/ header names a struct of messages/" fail queue/planted.h 'struct TableNeed;'
check "a comment may name a type above" pass platform/planted.h '// Read by a DataReader of utils/.'
check "queue/ pulls libpq" fail queue/planted.cpp '#include <libpq-fe.h>'
check "messages/ pulls a system header" fail messages/planted.cpp '#include <unistd.h>'

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
