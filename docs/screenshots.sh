#!/usr/bin/env bash
# Makes the README's pictures of the message viewer from the pages of the
# latest demo run: docs/viewer-index.png (the index) and
# docs/viewer-invitation.png (the newest visitor invitation).
#
#   bash scripts/run-local.sh --reset    # stop it (Ctrl-C) after its summary
#   bash docs/screenshots.sh
#
# Uses headless Chromium (installed by scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
viewer=$PWD/.local/viewer
[ -f "$viewer/index.html" ] || { echo "screenshots: no $viewer/index.html; run scripts/run-local.sh first" >&2; exit 1; }
invitation=$(grep -l '<title>#[0-9]* Visitor invitation</title>' "$viewer"/[0-9]*.html | sort | tail -n 1)
[ -n "$invitation" ] || { echo "screenshots: no invitation page in $viewer" >&2; exit 1; }

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
shoot() {  # output file, height, page
  local flags=(--headless --disable-gpu --hide-scrollbars --user-data-dir="$profile"
               --window-size="1100,$2" --screenshot="$PWD/$1")
  if [ "$(id -u)" -eq 0 ]; then flags+=(--no-sandbox); fi
  chromium "${flags[@]}" "file://$3" >/dev/null 2>&1
  echo "screenshots: $1"
}
shoot docs/viewer-index.png 560 "$viewer/index.html"
shoot docs/viewer-invitation.png 1250 "$invitation"
