# Shell functions shared by the load scripts: free loopback ports, the benchmark server's configuration, and
# waiting for a port. Sourced, not run.

# Prints N free loopback ports on one line, picked at random outside the kernel's ephemeral range: a port
# from bind(0) is an ephemeral one, which a client socket opened meanwhile may be given as its local port.
free_ports() {
	python3 -c '
import random, socket, sys
try:
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except (OSError, ValueError):
    low, high = 32768, 60999
pool = range(10000, low) if low > 11000 else range(high + 1, 65536)
ports = []
while len(ports) < int(sys.argv[1]):
    port = random.choice(pool)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    if port not in ports:
        ports.append(port)
print(*ports)' "$1"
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

# wait_open LOG PID PORT...: until LOG has a LISTEN_OPEN line for every PORT; fails after 10 s, at the first
# LISTEN_FAILED, or when PID has exited. A connect alone could reach another server that holds the port.
wait_open() {
	local log=$1 pid=$2 port
	shift 2
	for _ in $(seq 500); do
		grep -q LISTEN_FAILED "$log" && return 1
		local missing=0
		for port in "$@"; do
			grep " LISTEN_OPEN " "$log" | grep -Eq ":$port( |\$)" || missing=1
		done
		[ "$missing" -eq 0 ] && return 0
		kill -0 "$pid" 2>/dev/null || return 1
		sleep 0.02
	done
	return 1
}

# start_bench_server SERVER MODULE_DIR DIR NAME: writes DIR/quorvane.conf on free ports and starts the server,
# logging to DIR/server.log; sets pid, tcp_port and ws_port. A port taken between picking and binding makes the
# server exit, and it is started again on other ports.
start_bench_server() {
	local attempt
	for attempt in 1 2 3 4 5; do
		read -r tcp_port ws_port < <(free_ports 2)
		write_bench_config "$3/quorvane.conf" "$4" "$tcp_port" "$ws_port"
		"$1" -c "$3/quorvane.conf" -m "$2" 2>"$3/server.log" &
		pid=$!
		wait_open "$3/server.log" "$pid" "$tcp_port" "$ws_port" && return 0
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
		pid=""
		grep -q "Address already in use" "$3/server.log" || break
	done
	echo "the server did not start (attempt $attempt):" >&2
	cat "$3/server.log" >&2
	return 1
}
