# Shell functions shared by the load scripts: free loopback ports, the benchmark server's configuration, and
# waiting for a port. Sourced, not run.

# The launcher of every test server: free ports outside the ephemeral range, the configuration, the wait for
# the LISTEN_OPEN lines and a restart on other ports when one was taken.
bench_launcher=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e" && pwd)/launch.py

# Prints N free loopback ports on one line, picked by the launcher's own rule.
free_ports() {
	python3 -c '
import sys
sys.path.insert(0, sys.argv[1])
from launch import free_port
ports = []
while len(ports) < int(sys.argv[2]):
    port = free_port()
    if port not in ports:
        ports.append(port)
print(*ports)' "$(dirname "$bench_launcher")" "$1"
}

# write_bench_config FILE NAME TCP_PORT WS_PORT: a server with flood control off, a plain and a binary
# WebSocket listener.
write_bench_config() {
	cat >"$1" <<CONF
me { name "$2.test"; info "$2"; }
class bench { sendq 100000000; recvq 100000; pingfreq 600; flood-control no; }
listen { ip 127.0.0.1; port $3; class bench; }
listen { ip 127.0.0.1; port $4; class bench; options { websocket { type binary; } } }
set { dns-lookups no; }
loadmodule "websocket";
CONF
}

# wait_port PORT [PID]: until something listens on PORT; fails after 10 s, or at once when PID has exited.
wait_port() {
	for _ in $(seq 100); do
		(exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
		if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
			echo "the server exited before it listened on port $1" >&2
			return 1
		fi
		sleep 0.1
	done
	echo "nothing listens on port $1" >&2
	return 1
}

# start_bench_server SERVER MODULE_DIR DIR NAME [WRAPPER...]: starts the server (under WRAPPER, e.g. taskset)
# on free ports with DIR/quorvane.conf, logging to DIR/server.log; sets pid (the server's), tcp_port and ws_port.
# The launcher stays the server's parent and ends with it.
start_bench_server() {
	local server=$1 modules=$2 dir=$3 name=$4 line kv fd
	shift 4
	write_bench_config "$dir/quorvane.conf.in" "$name" @PORT:tcp@ @PORT:ws@
	exec {fd}< <(exec python3 "$bench_launcher" --server "$server" --modules "$modules" \
		--template "$dir/quorvane.conf.in" --config "$dir/quorvane.conf" --log "$dir/server.log" \
		--port tcp --port ws -- "$@")
	line=""
	read -r -u "$fd" line || true
	exec {fd}<&-
	if [[ $line != "ready "* ]]; then
		echo "the server did not start" >&2
		return 1
	fi
	for kv in $line; do
		case $kv in
		pid=*) pid=${kv#pid=} ;;
		tcp=*) tcp_port=${kv#tcp=} ;;
		ws=*) ws_port=${kv#ws=} ;;
		esac
	done
}

# stop_bench_server: ends the server of start_bench_server (its launcher goes with it), waiting up to 10 s.
stop_bench_server() {
	[ -n "${pid:-}" ] || return 0
	kill "$pid" 2>/dev/null || true
	for _ in $(seq 200); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.05
	done
	pid=""
}
