#!/usr/bin/env bash
# Installs the pinned npm packages of the client end-to-end tests; `--force` reinstalls even when current.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--force" ] && [ -f node_modules/.package-lock.json ] &&
   [ node_modules/.package-lock.json -nt package-lock.json ]; then
  echo "node_modules matches package-lock.json"
  exit 0
fi
npm ci --no-audit --no-fund
