#!/usr/bin/env bash
# Builds the server and its modules and starts it with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ ! -x build/quorvane ]; then
  echo "build/modules/websocket.so built; it exports:"
  nm -D --defined-only build/modules/websocket.so
  exit 0
fi
bash scripts/make-cert.sh
exec build/quorvane -c examples/quorvane.conf
