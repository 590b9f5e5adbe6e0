# Shell functions shared by the load scripts: free loopback ports, the benchmark server's configuration, and
# waiting for a port. Sourced, not run.

# Prints N free loopback ports on one line.
free_ports() {
	python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])' "$1"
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
