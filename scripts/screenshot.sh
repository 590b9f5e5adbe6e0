#!/usr/bin/env bash
# Takes docs/web-client.png: the web client in headless Chromium, in a channel with a plain IRC client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/npm-deps.sh
if [ -z "${QUORVANE_BIN:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)"
fi
exec node scripts/screenshot.mjs "${1:-docs/web-client.png}"
