#!/usr/bin/env bash
# The loadable module exports its interface and nothing else: the websocket module's names, or those given.
set -euo pipefail
so="$1"
expected="${2:-Mod_Header Mod_Init Mod_Load Mod_Test Mod_Unload Mod_Version add_lf_if_needed compiler_version
websocket_config_run_ex websocket_config_test websocket_create_packet websocket_create_packet_simple
websocket_handle_forwarded websocket_handle_handshake websocket_handle_packet websocket_handle_packet_ping
websocket_handle_packet_pong websocket_handle_websocket websocket_handshake_helper
websocket_handshake_send_response websocket_handshake_valid websocket_ip_compare websocket_md
websocket_mdata_free websocket_packet_in websocket_packet_out websocket_parse_forwarded_header
websocket_secure_connect websocket_send_pong}"
got=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$got" != "$want" ]; then
  diff <(echo "$want") <(echo "$got") || true
  echo "FAIL: exported names differ (< expected, > exported)"
  exit 1
fi
echo "exports ok: $(echo "$got" | wc -l) names"
