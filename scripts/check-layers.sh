#!/usr/bin/env bash
# Fails when a source file includes from a layer above its own, when a
# header names a class, struct or enum that a header of a layer above
# defines (a forward declaration hides such a dependency from the include
# check), or when a C library's or the operating system's header is pulled
# into a layer that must stay free of it. Layers, bottom up: platform/,
# utils/ (the database layer), queue/ (the queue table), context/ (the
# access-system context), messages/, app/.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(platform utils queue context messages app)

status=0
complain() { echo "check-layers: $*" >&2; status=1; }

# forbidden_includes DIR PATTERN WHY
forbidden_includes() {
  local dir=$1 pattern=$2 why=$3 hits
  [ -d "$dir" ] || return 0
  hits=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*$pattern" -r "$dir" --include='*.h' --include='*.cpp' || true)
  if [ -n "$hits" ]; then
    complain "$why:"
    printf '%s\n' "$hits" >&2
  fi
}

# The types a layer's headers define at namespace level (the house style
# does not indent namespaces; nested types are indented).
defined_types() {
  [ -d "$1" ] || return 0
  grep -hE '^(enum[[:space:]]+class|enum|class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[^;]*$' -r "$1" \
    --include='*.h' |
    sed -E 's/^(enum[[:space:]]+class|enum|class|struct)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\2/' | sort -u
}

for ((i = 0; i < ${#layers[@]}; i++)); do
  dir=${layers[i]}
  above=("${layers[@]:i+1}")
  if [ ${#above[@]} -gt 0 ]; then
    alternatives=$(IFS='|'; echo "${above[*]}")
    forbidden_includes "$dir" "\"($alternatives)/" "$dir/ includes from a layer above it"
  fi

  # Types of the layers above, named in this layer's headers (comments aside).
  [ -d "$dir" ] || continue
  names=$(for upper in "${above[@]}"; do defined_types "$upper"; done | sort -u | paste -sd'|' -)
  [ -n "$names" ] || continue
  while IFS= read -r header; do
    hits=$(sed -E 's#//.*##' "$header" | grep -nwE "($names)" || true)
    if [ -n "$hits" ]; then
      complain "$header names a type a layer above it defines:"
      printf '%s\n' "$hits" >&2
    fi
  done < <(find "$dir" -name '*.h' | sort)
done

for dir in platform queue context messages app; do
  forbidden_includes "$dir" '<libpq-fe\.h>' "<libpq-fe.h> belongs to utils/ only"
done
for dir in messages app; do
  forbidden_includes "$dir" '<(curl/curl\.h|cairo\.h|qrencode\.h|systemd/[^>]*|unistd\.h|fcntl\.h|poll\.h|signal\.h|sys/[^>]*)>' \
    "$dir/ goes through platform/ for C libraries and the operating system"
done

[ "$status" -eq 0 ] && echo "check-layers: every include runs down the layers"
exit "$status"
