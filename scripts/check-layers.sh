#!/usr/bin/env bash
# Fails when a source file includes from a layer above its own, or pulls a
# C library's or the operating system's header into a layer that must stay
# free of it. Layers, bottom up: platform/, utils/ (the database layer),
# context/ (the access-system context), messages/, app/.
set -euo pipefail
cd "$(dirname "$0")/.."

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

forbidden_includes platform '"(utils|context|messages|app)/' "platform/ includes from a layer above it"
forbidden_includes utils '"(context|messages|app)/' "utils/ includes from a layer above it"
forbidden_includes context '"(messages|app)/' "context/ includes from a layer above it"
forbidden_includes messages '"app/' "messages/ includes from app/"
for dir in platform context messages app; do
  forbidden_includes "$dir" '<libpq-fe\.h>' "<libpq-fe.h> belongs to utils/ only"
done
for dir in messages app; do
  forbidden_includes "$dir" '<(curl/curl\.h|cairo\.h|qrencode\.h|systemd/[^>]*|unistd\.h|fcntl\.h|poll\.h|signal\.h|sys/[^>]*)>' \
    "$dir/ goes through platform/ for C libraries and the operating system"
done

[ "$status" -eq 0 ] && echo "check-layers: every include runs down the layers"
exit "$status"
