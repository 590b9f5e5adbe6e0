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
# WebSocket listener. With relay_port set, both listeners relay their clients to the IRC server on that
# loopback port instead (a gateway), with the WebIRC password of the upstreams that ircd.py starts. With
# output_hold set, the server holds a busy loop's output up to that many microseconds (set::output-hold).
write_bench_config() {
	local relay=""
	if [ -n "${relay_port:-}" ]; then
		relay="gateway up;"
		printf 'gateway up { upstream { host 127.0.0.1; port %s; } webirc-password "%s"; }\n' \
			"$relay_port" "$bench_webirc" >"$1"
	else
		: >"$1"
	fi
	cat >>"$1" <<CONF
me { name "$2.test"; info "$2"; }
class bench { sendq 100000000; recvq 100000; pingfreq 600; flood-control no; }
listen { ip 127.0.0.1; port $3; class bench; $relay }
listen { ip 127.0.0.1; port $4; class bench; $relay options { websocket { type binary; } } }
set { dns-lookups no; output-hold ${output_hold:-0}; }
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

# launched COMMAND...: runs a launcher, which prints "ready pid=PID NAME=PORT..." once its server listens and
# stays the server's parent; sets launched_pid and launched_ports (NAME -> PORT). Fails when it did not start.
launched() {
	local line kv fd
	exec {fd}< <(exec "$@")
	line=""
	read -r -u "$fd" line || true
	exec {fd}<&-
	[[ $line == "ready "* ]] || return 1
	launched_pid=""
	declare -gA launched_ports=()
	for kv in ${line#ready }; do
		case $kv in
		pid=*) launched_pid=${kv#pid=} ;;
		*) launched_ports[${kv%%=*}]=${kv#*=} ;;
		esac
	done
}

# stop_pid PID: SIGTERM, then a wait of up to 10 s for the process to be gone (its launcher reaps it).
stop_pid() {
	[ -n "$1" ] || return 0
	kill "$1" 2>/dev/null || true
	for _ in $(seq 200); do
		kill -0 "$1" 2>/dev/null || return 0
		sleep 0.05
	done
}

# start_bench_server SERVER MODULE_DIR DIR NAME [WRAPPER...]: starts the server (under WRAPPER, e.g. taskset)
# on free ports with DIR/quorvane.conf, logging to DIR/server.log; sets pid (the server's), tcp_port and ws_port.
start_bench_server() {
	local server=$1 modules=$2 dir=$3 name=$4
	shift 4
	write_bench_config "$dir/quorvane.conf.in" "$name" @PORT:tcp@ @PORT:ws@
	if ! launched python3 "$bench_launcher" --server "$server" --modules "$modules" \
		--template "$dir/quorvane.conf.in" --config "$dir/quorvane.conf" --log "$dir/server.log" \
		--port tcp --port ws -- "$@"; then
		echo "the server did not start" >&2
		return 1
	fi
	pid=$launched_pid
	tcp_port=${launched_ports[tcp]}
	ws_port=${launched_ports[ws]}
}

# The launcher of the IRC servers from Debian that stand as a gateway's upstream, and their WebIRC password.
upstream_launcher=$(dirname "$bench_launcher")/ircd.py
bench_webirc=webirc-e2e

# start_upstream KIND NAME [WRAPPER...]: starts ngircd or inspircd (under WRAPPER) on a free port; sets
# upstream_pid (the daemon's) and upstream_port. Its launcher stays its parent and ends with it.
start_upstream() {
	local kind=$1 name=$2
	shift 2
	if ! launched "$@" python3 "$upstream_launcher" "$kind" "$name"; then
		echo "$kind did not start" >&2
		return 1
	fi
	upstream_pid=$launched_pid
	upstream_port=${launched_ports[irc]}
}

# stop_upstream: ends the server of start_upstream, waiting up to 10 s.
stop_upstream() {
	stop_pid "${upstream_pid:-}"
	upstream_pid=""
}

# tree_cpu PID...: the CPU seconds each process has used with its children, live and reaped (websockify forks
# one process per connection), summed over the PIDs given.
tree_cpu() {
	python3 - "$@" <<'PY'
import os
import sys
tick = os.sysconf("SC_CLK_TCK")
def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []
def cpu(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    own = sum(int(x) for x in fields[11:15]) / tick  # utime stime cutime cstime
    return own + sum(cpu(c) for c in children(pid))
print("%.3f" % sum(cpu(int(p)) for p in sys.argv[1:]))
PY
}

# stop_bench_server: ends the server of start_bench_server (its launcher goes with it), waiting up to 10 s.
stop_bench_server() {
	stop_pid "${pid:-}"
	pid=""
}
