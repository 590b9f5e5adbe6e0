#!/usr/bin/env bash
# Load benchmark of the whole server: plain TCP, WebSocket (binary and text) and WebSocket through websockify,
# then the memory of idle connections. Writes build-bench/load.csv and build-bench/load.png.
# Knobs (environment): CLIENTS SENDERS RATE DURATION PAD WINDOW THREADS IDLE_CONNS.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load/server.sh

# The benchmark's own packages, beside those of the build.
bench_packages=(websockify gnuplot-nox)
missing=()
for p in "${bench_packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	SUDO=""
	[ "$(id -u)" -eq 0 ] || SUDO=sudo
	$SUDO apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j 8

out=build-bench
load=$out/bench/load/load
server=$out/quorvane
modules=$(pwd)/$out/modules
clients=${CLIENTS:-50}
senders=${SENDERS:-10}
rate=${RATE:-2000}
duration=${DURATION:-10}
pad=${PAD:-64}
window=${WINDOW:-20}
threads=${THREADS:-8}
idle_conns=${IDLE_CONNS:-10000}

# Idle connections need a descriptor each, in the load generator and in the server.
want_fds=$((idle_conns + 1000))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want_fds" ]; then
	echo "the descriptor limit (hard $hard) is below $want_fds; lowering IDLE_CONNS" >&2
	idle_conns=$((hard - 1000))
	want_fds=$hard
fi
ulimit -n "$want_fds"

work=$(mktemp -d)
server_pid=""
proxy_pid=""
stop_server() {
	for p in $proxy_pid $server_pid; do
		kill "$p" 2>/dev/null || true
		wait "$p" 2>/dev/null || true
	done
	server_pid=""
	proxy_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

read -r tcp_port ws_port proxy_port < <(free_ports 3)
write_bench_config "$work/quorvane.conf" bench "$tcp_port" "$ws_port"

# A fresh server for every run, so that its CPU and memory belong to that run alone.
start_server() {
	stop_server
	"$server" -c "$work/quorvane.conf" -m "$modules" 2>>"$work/server.log" &
	server_pid=$!
	wait_port "$ws_port" "$server_pid"
}

start_proxy() {
	websockify 127.0.0.1:"$proxy_port" 127.0.0.1:"$tcp_port" >>"$work/websockify.log" 2>&1 &
	proxy_pid=$!
	wait_port "$proxy_port"
}

results=$out/load-results.txt
: >"$results"
run() { # scenario label transport port [load options]
	local scenario=$1 label=$2 transport=$3 port=$4
	shift 4
	start_server
	[ "$label" != websockify ] || start_proxy
	echo "=== $scenario: $label" >&2
	local line
	if ! line=$("$load" --transport "$transport" --port "$port" --server-pid "$server_pid" --label "$label" "$@"); then
		echo "load run failed (see above); server log: $work/server.log" >&2
		tail -20 "$work/server.log" >&2
		[ -z "$line" ] || echo "scenario=$scenario $line" >>"$results"
		return 1
	fi
	echo "scenario=$scenario $line" >>"$results"
}

status=0
traffic=(--clients "$clients" --senders "$senders" --duration "$duration" --pad "$pad" --threads "$threads")
for scenario in offered saturated; do
	opts=(--rate "$rate")
	[ "$scenario" = offered ] || opts=(--rate 10000000 --window "$window")
	run "$scenario" tcp tcp "$tcp_port" "${traffic[@]}" "${opts[@]}" || status=1
	run "$scenario" ws-binary ws-binary "$ws_port" "${traffic[@]}" "${opts[@]}" || status=1
	run "$scenario" ws-text ws-text "$ws_port" "${traffic[@]}" "${opts[@]}" || status=1
	run "$scenario" websockify ws "$proxy_port" "${traffic[@]}" "${opts[@]}" || status=1
done
run idle tcp tcp "$tcp_port" --idle --clients "$idle_conns" --hold 2 || status=1
run idle ws-binary ws-binary "$ws_port" --idle --clients "$idle_conns" --hold 2 || status=1
stop_server

python3 - "$results" "$out/load.csv" <<'PY'
import sys
rows = [dict(kv.split("=", 1) for kv in line.split()) for line in open(sys.argv[1]) if line.strip()]
cols = ["scenario", "label", "clients", "senders", "rate", "window", "sent", "expected", "delivered", "lost",
        "corrupt", "reordered", "throughput", "p50_us", "p99_us", "max_us", "server_cpu_s", "cpu_s_per_M",
        "rss_per_conn_bytes", "ok"]
with open(sys.argv[2], "w") as f:
    f.write(",".join(cols) + "\n")
    for r in rows:
        f.write(",".join(r.get(c, "") for c in cols) + "\n")

def get(scenario, label, key):
    for r in rows:
        if r["scenario"] == scenario and r["label"] == label:
            return float(r[key])
    return float("nan")

def ratio(a, b):
    return a / b if b else float("nan")

print()
for scenario in ("offered", "saturated"):
    print(f"{scenario} load" + (" (open loop, same rate for all)" if scenario == "offered" else
          " (closed loop: as fast as the server goes)"))
    print(f"  {'transport':<11} {'deliv/s':>10} {'x tcp':>6} {'p50 us':>8} {'p99 us':>8} {'x tcp':>6}"
          f" {'cpu s/M':>8} {'x tcp':>6} {'lost':>5} {'bad':>5}")
    base = {k: get(scenario, "tcp", k) for k in ("throughput", "p99_us", "cpu_s_per_M")}
    for label in ("tcp", "ws-binary", "ws-text", "websockify"):
        t, p50, p99, cpu = (get(scenario, label, k) for k in ("throughput", "p50_us", "p99_us", "cpu_s_per_M"))
        lost = get(scenario, label, "lost")
        bad = get(scenario, label, "corrupt") + get(scenario, label, "reordered")
        print(f"  {label:<11} {t:>10.0f} {ratio(t, base['throughput']):>6.3f} {p50:>8.0f} {p99:>8.0f}"
              f" {ratio(p99, base['p99_us']):>6.2f} {cpu:>8.2f} {ratio(cpu, base['cpu_s_per_M']):>6.2f}"
              f" {lost:>5.0f} {bad:>5.0f}")
    ws, proxy = get(scenario, "ws-binary", "throughput"), get(scenario, "websockify", "throughput")
    print(f"  ws-binary / websockify throughput: {ratio(ws, proxy):.2f}")
plain, ws = get("idle", "tcp", "rss_per_conn_bytes"), get("idle", "ws-binary", "rss_per_conn_bytes")
print(f"idle connections: plain {plain:.0f} B, WebSocket {ws:.0f} B resident memory each; WebSocket costs {ws - plain:+.0f} B")
PY

awk -F, 'NR > 1 && $1 != "idle" { print $1 "-" $2, $13, $15 }' "$out/load.csv" >"$work/chart.dat"
gnuplot <<GP
set terminal pngcairo size 1200,500 noenhanced
set output "$out/load.png"
set multiplot layout 1,2 title "quorvane: $clients clients, $senders senders, offered $rate msg/s and saturated (window $window)"
set style data histogram
set style fill solid 0.8 border -1
set boxwidth 0.8
set xtics rotate by -35
set grid ytics
unset key
set title "deliveries per second"
set logscale y
plot "$work/chart.dat" using 2:xtic(1) linecolor rgb "#3070b0"
set title "p99 latency (us)"
plot "$work/chart.dat" using 3:xtic(1) linecolor rgb "#b05030"
unset multiplot
GP
echo "wrote $out/load.csv and $out/load.png"
exit "$status"
