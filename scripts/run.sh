#!/usr/bin/env bash
# Builds the server and its modules (nothing else) and starts it in the foreground with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)"
bash scripts/make-cert.sh examples/tls
cat <<INFO
Quorvane is starting with examples/quorvane.conf (Ctrl-C stops it, kill -HUP rehashes):
  plain IRC         irc://localhost:6667/           e.g. irssi -c localhost -p 6667
  WebSocket         ws://localhost:8097/            new WebSocket("ws://localhost:8097/", "text.ircv3.net")
  WebSocket on TLS  wss://localhost:8443/           self-signed certificate in examples/tls/: accept it once at
                                                    https://localhost:8443/ in the browser
open http://localhost:8097/ in a browser
INFO
exec build/quorvane -c examples/quorvane.conf
