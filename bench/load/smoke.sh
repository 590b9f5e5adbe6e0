#!/usr/bin/env bash
# A short load run against a server of its own: nothing may be lost or corrupted over TCP, binary or text WebSocket.
# usage: smoke.sh QUORVANE_BINARY MODULE_DIR LOAD_BINARY
set -euo pipefail
. "$(dirname "$0")/server.sh"
server=$1
modules=$2
load=$3
dir=$(mktemp -d)
pid=""
stop() {
	stop_bench_server
	rm -rf "$dir"
}
trap stop EXIT

start_bench_server "$server" "$modules" "$dir" smoke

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
