#!/usr/bin/env bash
# Makes a self-signed certificate and key for the example TLS listener when both are missing; refuses when only one is.
# Usage: make-cert.sh [DIR]   (default: examples/tls of this tree); writes DIR/server.crt and DIR/server.key.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/examples/tls}"
crt="$dir/server.crt"
key="$dir/server.key"
if [ -s "$crt" ] && [ -s "$key" ]; then
  exit 0
fi
# One half without the other is someone's own file: a new pair would overwrite it.
refuse_half() {
  if [ -s "$1" ]; then
    echo "make-cert.sh: $1 exists but $2 does not; not overwriting $1: put its other half beside it," \
      "or move it away for a new pair" >&2
    exit 1
  fi
}
refuse_half "$crt" "$key"
refuse_half "$key" "$crt"
mkdir -p "$dir"
# The key is written by openssl itself; a umask keeps it private from the start. Its progress lines ("-----") say
# nothing: they are shown only when it fails.
said="$(mktemp)"
trap 'rm -f "$said"' EXIT
if ! (
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$key" -out "$crt" 2>"$said"
); then
  cat "$said" >&2
  exit 1
fi
chmod 644 "$crt"
echo "made $crt and $key"
