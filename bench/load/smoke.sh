#!/usr/bin/env bash
# A short load run against a server of its own: nothing may be lost or corrupted over TCP, binary or text WebSocket.
# usage: smoke.sh QUORVANE_BINARY MODULE_DIR LOAD_BINARY
set -euo pipefail
server=$1
modules=$2
load=$3
dir=$(mktemp -d)
pid=""
stop() {
	if [ -n "$pid" ]; then
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	fi
	rm -rf "$dir"
}
trap stop EXIT

read -r tcp_port ws_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

cat >"$dir/quorvane.conf" <<CONF
me { name "smoke.test"; info "load smoke test"; }
class bench { sendq 100000000; recvq 100000; pingfreq 600; flood-control no; }
listen { ip 127.0.0.1; port $tcp_port; class bench; }
listen { ip 127.0.0.1; port $ws_port; class bench; options { websocket { type binary; } } }
set { dns-lookups no; }
loadmodule "websocket";
CONF

"$server" -c "$dir/quorvane.conf" -m "$modules" 2>"$dir/server.log" &
pid=$!
for _ in $(seq 100); do
	if (exec 3<>"/dev/tcp/127.0.0.1/$ws_port") 2>/dev/null; then
		break
	fi
	kill -0 "$pid" 2>/dev/null || { cat "$dir/server.log"; exit 1; }
	sleep 0.1
done

status=0
for transport in tcp ws-binary ws-text; do
	port=$tcp_port
	[ "$transport" = tcp ] || port=$ws_port
	"$load" --transport "$transport" --port "$port" --clients 10 --senders 3 --rate 200 --duration 3 \
		--drain 10 --setup-timeout 20 --server-pid "$pid" --nick-prefix "s${transport:3:1}" || status=1
done
if [ "$status" -ne 0 ]; then
	echo "--- server log"
	cat "$dir/server.log"
fi
exit "$status"
