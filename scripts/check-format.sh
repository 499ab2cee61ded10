#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it, so
# that every change keeps the house style. Fix with:
#   clang-format -i $(git ls-files '*.cpp' '*.h')
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find platform utils queue context messages app tests bench fuzz \
  -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/check-format.$$; then
  head -n 40 /tmp/check-format.$$ >&2
  rm -f /tmp/check-format.$$
  echo "check-format: sources differ from .clang-format (run: clang-format -i \$(git ls-files '*.cpp' '*.h'))" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: ${#files[@]} sources follow .clang-format"
