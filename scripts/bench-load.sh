#!/usr/bin/env bash
# Load benchmark of the whole server: plain TCP, WebSocket (binary and text) and WebSocket through websockify at a
# light and an offered load and at saturation; then the gateway: the offered load straight to an upstream IRC
# server from Debian, through a quorvane gateway and through websockify in front of it; then the memory of idle
# connections. Writes build-bench/load.csv
# and build-bench/load.png, and prints the targets beside the figures of bench/load/baseline.csv.
# Knobs (environment): CLIENTS SENDERS LIGHT_RATE RATE DURATION PAD WINDOW CAPS THREADS (default: one per core of
# the generator) DRAIN (seconds the generator waits for the last deliveries, 15) IDLE_CONNS (0: none)
# SCENARIOS TRANSPORTS UPSTREAM (ngircd or inspircd), and SERVER_CPU LOAD_CPUS PROXY_CPU UPSTREAM_CPU to pin the
# server, the generator, websockify and the upstream (defaults: the last four cores, and the one before for the
# upstream, when there are that many; "" leaves one unpinned). Scenario scale (not in the defaults): the saturated
# load through HAProxy and 1, 2, 3 gateways (SCALE_GATEWAYS) in front of two linked upstreams, pinned by
# BALANCER_CPU, GATEWAY_CPUS and UPSTREAM_CPUS (comma lists; defaults: the six cores before the generator's),
# with a window of SCALE_WINDOW (400: at 20 the chain's latency, not a tier's CPU, bounds the rate).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load/server.sh

# The benchmark's own packages, beside those of the build.
bench_packages=(websockify gnuplot-nox ngircd inspircd haproxy)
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
bash scripts/setup.sh --test
cmake --preset bench >/dev/null
cmake --build --preset bench -j 6

out=build-bench
load=$out/bench/load/load
server=$out/quorvane
modules=$(pwd)/$out/modules
clients=${CLIENTS:-50}
senders=${SENDERS:-10}
light_rate=${LIGHT_RATE:-50}
rate=${RATE:-2000}
duration=${DURATION:-10}
pad=${PAD:-64}
window=${WINDOW:-20}
drain=${DRAIN:-15}
idle_conns=${IDLE_CONNS:-10000}
scenarios=${SCENARIOS:-light offered saturated gateway hold oper storm}
upstream_kind=${UPSTREAM:-ngircd}
transports=${TRANSPORTS:-tcp ws-binary ws-text websockify}
holds=${HOLDS:-0 250 1000}
# Other work on the machine moves an unpinned benchmark between cores; pinned runs repeat.
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
	server_cpu=${SERVER_CPU-$((cores - 4))}
	load_cpus=${LOAD_CPUS-$((cores - 3))-$((cores - 1))}
	proxy_cpu=${PROXY_CPU-$((cores - 3))}
	upstream_cpu=${UPSTREAM_CPU-$((cores > 4 ? cores - 5 : cores - 4))}
else
	server_cpu=${SERVER_CPU-}
	load_cpus=${LOAD_CPUS-}
	proxy_cpu=${PROXY_CPU-}
	upstream_cpu=${UPSTREAM_CPU-}
fi
# The scale scenario's tiers: the balancer, one core per gateway, one per upstream, below the generator's cores.
if [ "$cores" -ge 10 ]; then
	balancer_cpu=${BALANCER_CPU-$((cores - 4))}
	gateway_cpus=${GATEWAY_CPUS-$((cores - 7)),$((cores - 6)),$((cores - 5))}
	upstream_cpus=${UPSTREAM_CPUS-$((cores - 9)),$((cores - 8))}
else
	balancer_cpu=${BALANCER_CPU-}
	gateway_cpus=${GATEWAY_CPUS-}
	upstream_cpus=${UPSTREAM_CPUS-}
fi
scale_gateways=${SCALE_GATEWAYS:-1 2 3}
scale_window=${SCALE_WINDOW:-400}
# Pinned, the generator runs a thread per core it has: more would wait for each other and show as latency.
default_threads=8
[ -z "$load_cpus" ] || default_threads=$(taskset -c "$load_cpus" nproc)
threads=${THREADS:-$default_threads}
# pinned CPUS COMMAND...: COMMAND on CPUS, or unpinned when CPUS is empty. COMMAND replaces the shell it runs in,
# so run it in a subshell (in $(...) or with &): $! is then COMMAND itself, which a kill reaches.
pinned() {
	local cpus=$1
	shift
	if [ -n "$cpus" ]; then
		exec taskset -c "$cpus" "$@"
	fi
	exec "$@"
}
# Idle connections need a descriptor each, in the load generator and in the server, and so do the storm's clients.
want_fds=$(((idle_conns > 5000 ? idle_conns : 5000) + 1000))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want_fds" ]; then
	echo "the descriptor limit (hard $hard) is below $want_fds; lowering IDLE_CONNS" >&2
	idle_conns=$((hard - 1000))
	want_fds=$hard
fi
ulimit -n "$want_fds"

work=$(mktemp -d)
pid=""
proxy_pid=""
scale_pid=""
stop_server() {
	[ -z "$proxy_pid" ] || { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
	stop_pid "$scale_pid"
	scale_pid=""
	stop_bench_server
	stop_upstream
	proxy_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# A fresh server for every run, so that its CPU and memory belong to that run alone.
start_server() {
	stop_server
	local wrap=()
	[ -z "$server_cpu" ] || wrap=(taskset -c "$server_cpu")
	start_bench_server "$server" "$modules" "$work" bench "${wrap[@]}"
}

start_proxy() { # [CPUS TARGET_PORT]: websockify in front of the server's plain port (or TARGET_PORT)
	read -r proxy_port < <(free_ports 1)
	pinned "${1-$proxy_cpu}" websockify 127.0.0.1:"$proxy_port" 127.0.0.1:"${2:-$tcp_port}" >>"$work/websockify.log" 2>&1 &
	proxy_pid=$!
	wait_port "$proxy_port"
}

results=$out/load-results.txt
: >"$results"
run() { # scenario label transport [load options]
	local scenario=$1 label=$2 transport=$3 port
	shift 3
	start_server
	port=$ws_port
	[ "$transport" != tcp ] || port=$tcp_port
	if [ "$label" = websockify ]; then
		start_proxy
		port=$proxy_port
	fi
	echo "=== $scenario: $label" >&2
	local line
	if ! line=$(pinned "$load_cpus" "$load" --transport "$transport" --port "$port" --server-pid "$pid" \
		--label "$label" "$@"); then
		echo "load run failed (see above); server log: $work/server.log" >&2
		tail -20 "$work/server.log" >&2
		[ -z "$line" ] || echo "scenario=$scenario $line" >>"$results"
		return 1
	fi
	echo "scenario=$scenario $line" >>"$results"
}

# One run of the gateway scenario: a fresh upstream, then in front of it nothing (direct), a quorvane gateway or
# websockify, both on the server's core. Records the CPU of the front process and of the upstream beside the load
# generator's figures, which measure the front process (the upstream for direct).
run_gateway() { # label [load options]
	local label=$1 transport front port line up0 front0
	shift
	stop_server
	local wrap=()
	[ -z "$upstream_cpu" ] || wrap=(taskset -c "$upstream_cpu")
	start_upstream "$upstream_kind" up.bench.test "${wrap[@]}" || return 1
	case $label in
	direct) transport=tcp; port=$upstream_port; front=$upstream_pid ;;
	gateway)
		local gw_wrap=()
		[ -z "$server_cpu" ] || gw_wrap=(taskset -c "$server_cpu")
		relay_port=$upstream_port start_bench_server "$server" "$modules" "$work" gateway "${gw_wrap[@]}" || return 1
		transport=ws-binary; port=$ws_port; front=$pid ;;
	gw-websockify)
		start_proxy "$server_cpu" "$upstream_port"
		transport=ws; port=$proxy_port; front=$proxy_pid ;;
	esac
	echo "=== gateway: $label in front of $upstream_kind" >&2
	up0=$(tree_cpu "$upstream_pid")
	front0=$(tree_cpu "$front")
	if ! line=$(pinned "$load_cpus" "$load" --transport "$transport" --port "$port" --server-pid "$front" \
		--label "$label" "$@"); then
		echo "load run failed (see above); logs in $work" >&2
		return 1
	fi
	local up1 front1
	up1=$(tree_cpu "$upstream_pid")
	front1=$(tree_cpu "$front")
	[ "$label" != direct ] || front1=$front0
	echo "scenario=gateway $line upstream=$upstream_kind front_cpu_s=$(awk "BEGIN { print $front1 - $front0 }")" \
		"upstream_cpu_s=$(awk "BEGIN { print $up1 - $up0 }")" >>"$results"
}

# One run of bench/stall.py: a bystander's round trips while a crowd loads a fresh server (oper, storm).
run_stall() { # scenario
	stop_server
	echo "=== $1: a bystander's round trips" >&2
	local wrap=""
	[ -z "$server_cpu" ] || wrap="taskset -c $server_cpu"
	if ! (QUORVANE_BIN=$server QUORVANE_MODULES=$modules QUORVANE_WRAPPER=$wrap \
		pinned "$load_cpus" python3 bench/stall.py "$1" --label "$1") >>"$results"; then
		echo "stall run failed (see above)" >&2
		return 1
	fi
}

# One run of the scale scenario: a fresh topology of bench/load/scale.py (HAProxy, N gateways, two linked
# upstreams), the saturated load through the balancer, and the CPU of each tier over the run. Each tier's
# configuration as tested goes to build-bench/scale/N/.
run_scale() { # gateways [load options]
	local n=$1 line b0 g0 u0 b1 g1 u1 gateways upstreams
	shift
	stop_server
	rm -rf "$out/scale/$n"
	mkdir -p "$out/scale/$n"
	if ! launched python3 bench/load/scale.py --server "$server" --modules "$modules" --dir "$out/scale/$n" \
		--gateways "$n" --upstream "$upstream_kind" --balancer-cpu "$balancer_cpu" --gateway-cpus "$gateway_cpus" \
		--upstream-cpus "$upstream_cpus"; then
		echo "the scale topology did not start" >&2
		return 1
	fi
	scale_pid=$launched_pid
	gateways=${launched_ports[gateways]//,/ }
	upstreams=${launched_ports[upstreams]//,/ }
	echo "=== scale: $n gateways behind haproxy in front of two linked $upstream_kind" >&2
	b0=$(tree_cpu "${launched_ports[balancer]}")
	g0=$(tree_cpu $gateways)
	u0=$(tree_cpu $upstreams)
	if ! line=$(pinned "$load_cpus" "$load" --transport ws-binary --port "${launched_ports[port]}" \
		--server-pid "${launched_ports[balancer]}" --label "gw$n" "$@"); then
		echo "load run failed (see above); logs in $out/scale/$n" >&2
		return 1
	fi
	b1=$(tree_cpu "${launched_ports[balancer]}")
	g1=$(tree_cpu $gateways)
	u1=$(tree_cpu $upstreams)
	echo "scenario=scale $line gateways=$n upstream=$upstream_kind balancer_cpu_s=$(awk "BEGIN { print $b1 - $b0 }")" \
		"gateways_cpu_s=$(awk "BEGIN { print $g1 - $g0 }") upstreams_cpu_s=$(awk "BEGIN { print $u1 - $u0 }")" \
		>>"$results"
}

status=0
traffic=(--clients "$clients" --senders "$senders" --duration "$duration" --pad "$pad" --threads "$threads"
	--drain "$drain")
[ -z "${CAPS:-}" ] || traffic+=(--caps "$CAPS")
for scenario in $scenarios; do
	case $scenario in
	light) opts=(--rate "$light_rate") ;;
	offered) opts=(--rate "$rate") ;;
	saturated) opts=(--rate 10000000 --window "$window") ;;
	gateway)
		for label in direct gateway gw-websockify; do
			run_gateway "$label" "${traffic[@]}" --rate "$rate" || status=1
		done
		continue ;;
	oper | storm)
		run_stall "$scenario" || status=1
		continue ;;
	hold)
		for h in $holds; do
			output_hold=$h run hold "hold=$h" ws-binary "${traffic[@]}" --rate "$rate" || status=1
		done
		continue ;;
	scale)
		for n in $scale_gateways; do
			run_scale "$n" "${traffic[@]}" --rate 10000000 --window "$scale_window" || status=1
		done
		continue ;;
	*) echo "unknown scenario $scenario" >&2; exit 2 ;;
	esac
	for label in $transports; do
		transport=$label
		[ "$label" != websockify ] || transport=ws
		run "$scenario" "$label" "$transport" "${traffic[@]}" "${opts[@]}" || status=1
	done
done
if [ "$idle_conns" -gt 0 ]; then
	run idle tcp tcp --idle --clients "$idle_conns" --hold 2 || status=1
	run idle ws-binary ws-binary --idle --clients "$idle_conns" --hold 2 || status=1
fi
stop_server

python3 - "$results" "$out/load.csv" bench/load/baseline.csv <<'PY'
import csv
import sys
rows = [dict(kv.split("=", 1) for kv in line.split()) for line in open(sys.argv[1]) if line.strip()]
cols = ["scenario", "label", "clients", "senders", "rate", "window", "sent", "expected", "delivered", "lost",
        "corrupt", "reordered", "throughput", "p50_us", "p99_us", "max_us", "server_cpu_s", "server_user_s",
        "cpu_s_per_M", "load_cpu_s", "load_user_s", "rss_per_conn_bytes", "upstream", "front_cpu_s",
        "upstream_cpu_s", "gateways", "balancer_cpu_s", "gateways_cpu_s", "upstreams_cpu_s", "ok"]
with open(sys.argv[2], "w") as f:
    f.write(",".join(cols) + "\n")
    for r in rows:
        f.write(",".join(r.get(c, "") for c in cols) + "\n")
# The figures the targets are set against: this machine before the server coalesced its writes with TCP_NODELAY.
baseline = list(csv.DictReader(open(sys.argv[3])))

def get(table, scenario, label, key):
    for r in table:
        if r["scenario"] == scenario and r["label"] == label and r.get(key, "") != "":
            return float(r[key])
    return float("nan")

def ratio(a, b):
    return a / b if b else float("nan")

LABELS = ("tcp", "ws-binary", "ws-text", "websockify")
DESCRIBE = {"light": " (open loop, a quiet server)", "offered": " (open loop, same rate for all)",
            "saturated": " (closed loop: as fast as the server goes)"}
print()
for scenario in ("light", "offered", "saturated"):
    if not any(r["scenario"] == scenario for r in rows):
        continue
    print(f"{scenario} load" + DESCRIBE[scenario])
    print(f"  {'transport':<11} {'window':>6} {'deliv/s':>10} {'x tcp':>6} {'x base':>6} {'p50 us':>8} {'p99 us':>8}"
          f" {'x tcp':>6} {'cpu s/M':>8} {'x tcp':>6} {'x base':>6} {'+gen s/M':>8} {'lost':>5} {'bad':>5}")
    base = {k: get(rows, scenario, "tcp", k) for k in ("throughput", "p99_us", "cpu_s_per_M")}
    for label in LABELS:
        t, p50, p99, cpu, window = (get(rows, scenario, label, k)
                                    for k in ("throughput", "p50_us", "p99_us", "cpu_s_per_M", "window"))
        if t != t:
            continue
        lost = get(rows, scenario, label, "lost")
        bad = get(rows, scenario, label, "corrupt") + get(rows, scenario, label, "reordered")
        # The whole cost of a delivery on this machine: the load generator's CPU too, since which of the two
        # processes the kernel bills for moving a segment between them depends on when it goes out.
        delivered = get(rows, scenario, label, "delivered")
        with_generator = ratio(get(rows, scenario, label, "server_cpu_s") + get(rows, scenario, label, "load_cpu_s"),
                               delivered / 1e6)
        print(f"  {label:<11} {window:>6.0f} {t:>10.0f} {ratio(t, base['throughput']):>6.3f}"
              f" {ratio(t, get(baseline, scenario, label, 'throughput')):>6.2f} {p50:>8.0f} {p99:>8.0f}"
              f" {ratio(p99, base['p99_us']):>6.2f} {cpu:>8.2f} {ratio(cpu, base['cpu_s_per_M']):>6.2f}"
              f" {ratio(cpu, get(baseline, scenario, label, 'cpu_s_per_M')):>6.2f} {with_generator:>8.2f}"
              f" {lost:>5.0f} {bad:>5.0f}")
    ws, proxy = get(rows, scenario, "ws-binary", "throughput"), get(rows, scenario, "websockify", "throughput")
    print(f"  ws-binary / websockify throughput: {ratio(ws, proxy):.2f}")

# Targets: each figure, its limit, and the ratio of the two (at most 1 meets the target).
print("\ntargets (ratio <= 1 meets it)")
for label in LABELS:
    p50, p99, cpu = (get(rows, "offered", label, k) for k in ("p50_us", "p99_us", "cpu_s_per_M"))
    cpu_limit = 1.15 * get(baseline, "offered", label, "cpu_s_per_M")
    t = get(rows, "saturated", label, "throughput")
    t_floor = 2 * get(baseline, "saturated", label, "throughput")
    if p50 == p50:
        print(f"  offered {label:<11} p50 {p50:>7.0f} us <= 1000 us: {ratio(p50, 1000):5.2f}"
              f"   p99 {p99:>7.0f} us <= 2000 us: {ratio(p99, 2000):5.2f}"
              f"   cpu {cpu:6.2f} s/M <= {cpu_limit:.2f}: {ratio(cpu, cpu_limit):5.2f}")
    if t == t:
        print(f"  saturated {label:<9} {t:>10.0f}/s >= {t_floor:.0f}/s: {ratio(t_floor, t):5.2f}")
# The gateway: CPU seconds per million deliveries of the front process alone and with the upstream.
GATEWAY = ("direct", "gateway", "gw-websockify")
def per_m(label, *keys):
    d = get(rows, "gateway", label, "delivered")
    return sum(get(rows, "gateway", label, k) for k in keys) / d * 1e6 if d else float("nan")
if any(r["scenario"] == "gateway" for r in rows):
    kind = next(r.get("upstream", "?") for r in rows if r["scenario"] == "gateway")
    print(f"\ngateway (the offered load in front of {kind}; front: the gateway or websockify process)")
    print(f"  {'front':<13} {'deliv/s':>10} {'p50 us':>8} {'p99 us':>8} {'+p99 us':>8} {'front s/M':>10}"
          f" {'+upstream s/M':>14} {'lost':>5} {'bad':>5}")
    direct_p99 = get(rows, "gateway", "direct", "p99_us")
    for label in GATEWAY:
        t, p50, p99 = (get(rows, "gateway", label, k) for k in ("throughput", "p50_us", "p99_us"))
        if t != t:
            continue
        bad = get(rows, "gateway", label, "corrupt") + get(rows, "gateway", label, "reordered")
        print(f"  {label:<13} {t:>10.0f} {p50:>8.0f} {p99:>8.0f} {p99 - direct_p99:>8.0f}"
              f" {per_m(label, 'front_cpu_s'):>10.2f} {per_m(label, 'front_cpu_s', 'upstream_cpu_s'):>14.2f}"
              f" {get(rows, 'gateway', label, 'lost'):>5.0f} {bad:>5.0f}")
    gw, wsf = per_m("gateway", "front_cpu_s"), per_m("gw-websockify", "front_cpu_s")
    added = get(rows, "gateway", "gateway", "p99_us") - direct_p99
    print("  targets (ratio <= 1 meets it)")
    print(f"  gateway cpu {gw:.2f} s/M <= 0.3 x websockify's {wsf:.2f} s/M = {0.3 * wsf:.2f}: {ratio(gw, 0.3 * wsf):5.2f}")
    print(f"  gateway p99 added over direct {added:.0f} us <= 1000 us: {ratio(added, 1000):5.2f}")
# set::output-hold: the offered load over ws-binary with each hold, latency against CPU.
holds = [r for r in rows if r["scenario"] == "hold"]
if holds:
    print("\nhold (set::output-hold at the offered load, ws-binary: latency against CPU)")
    print(f"  {'hold us':>8} {'deliv/s':>10} {'p50 us':>8} {'p99 us':>8} {'cpu s/M':>8} {'x no hold':>9} {'+gen s/M':>8}"
          f" {'lost':>5}")
    base_cpu = next((float(r["cpu_s_per_M"]) for r in holds if r["label"] == "hold=0"), float("nan"))
    for r in holds:
        cpu = float(r["cpu_s_per_M"])
        gen = (float(r["server_cpu_s"]) + float(r["load_cpu_s"])) / float(r["delivered"]) * 1e6 if float(r["delivered"]) else float("nan")
        print(f"  {r['label'][5:]:>8} {float(r['throughput']):>10.0f} {float(r['p50_us']):>8.0f} {float(r['p99_us']):>8.0f}"
              f" {cpu:>8.2f} {ratio(cpu, base_cpu):>9.2f} {gen:>8.2f} {r['lost']:>5}")
# A bystander's PING round trips while a crowd loads the server, per phase (bench/stall.py).
STALLS = {"oper": "50 clients sending OPER with a wrong password",
          "storm": "5000 WebSocket clients join one channel in 20 s, then all quit at once"}
TARGET_MS = {"oper": 10, "storm": 50}
for scenario, what in STALLS.items():
    phases = [r for r in rows if r["scenario"] == scenario and "phase" in r]
    if not phases:
        continue
    print(f"\n{scenario}: a bystander's PING round trips while {what}")
    print(f"  {'phase':<8} {'pings':>6} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'seconds':>8}   target p99")
    for r in phases:
        p99 = float(r.get("p99_ms", "nan"))
        print(f"  {r['phase']:<8} {r.get('pings', '0'):>6} {float(r.get('p50_ms', 'nan')):>8.2f} {p99:>8.2f}"
              f" {float(r.get('max_ms', 'nan')):>8.2f} {float(r.get('seconds', 'nan')):>8.1f}"
              f"   <= {TARGET_MS[scenario]} ms: {ratio(p99, TARGET_MS[scenario]):5.2f}")
# Scale: deliveries per second and the CPU of each tier per million deliveries, with the cores each tier kept busy
# and what its cores could carry at that cost (one core for HAProxy, one per gateway, one per upstream): the tier
# that could carry the least is the one that limits the whole.
scale = [r for r in rows if r["scenario"] == "scale"]
if scale:
    kind = scale[0].get("upstream", "?")
    print(f"\nscale (saturated, window {scale[0].get('window')}: HAProxy, N gateways, two linked {kind})")
    print("  cpu s/M per tier, (cores busy), [what its cores could carry, M deliveries/s]")
    print(f"  {'gateways':>8} {'deliv/s':>10} {'x 1 gw':>6} {'p50 us':>8} {'p99 us':>8} {'haproxy':>20}"
          f" {'gateways':>20} {'upstreams':>20} {'generator':>12} {'limit':>9} {'lost':>5} {'bad':>5}")
    one = next((float(r["throughput"]) for r in scale if r["gateways"] == "1"), float("nan"))
    for r in scale:
        t, d = float(r["throughput"]), float(r["delivered"])
        cells, carry = [], {}
        for tier, key, cores in (("haproxy", "balancer_cpu_s", 1), ("gateways", "gateways_cpu_s", int(r["gateways"])),
                                 ("upstreams", "upstreams_cpu_s", 2), ("generator", "load_cpu_s", 0)):
            per_m = float(r[key]) / d * 1e6 if d else float("nan")
            if not cores:
                cells.append(f"{per_m:5.2f} ({per_m * t / 1e6:4.2f})")
                continue
            carry[tier] = ratio(cores, per_m)
            cells.append(f"{per_m:5.2f} ({per_m * t / 1e6:4.2f}) [{carry[tier]:4.1f}]")
        bad = float(r["corrupt"]) + float(r["reordered"])
        print(f"  {r['gateways']:>8} {t:>10.0f} {ratio(t, one):>6.2f} {float(r['p50_us']):>8.0f}"
              f" {float(r['p99_us']):>8.0f} {cells[0]:>20} {cells[1]:>20} {cells[2]:>20} {cells[3]:>12}"
              f" {min(carry, key=carry.get):>9} {float(r['lost']):>5.0f} {bad:>5.0f}")
plain, ws = get(rows, "idle", "tcp", "rss_per_conn_bytes"), get(rows, "idle", "ws-binary", "rss_per_conn_bytes")
if plain == plain:
    print(f"idle connections: plain {plain:.0f} B, WebSocket {ws:.0f} B resident memory each;"
          f" WebSocket costs {ws - plain:+.0f} B")
PY

awk -F, 'NR > 1 && $1 != "idle" && $1 != "gateway" && $1 != "scale" && $1 != "oper" && $1 != "storm" && $1 != "hold" { print $1 "-" $2, $13, $15 }' "$out/load.csv" >"$work/chart.dat"
if [ ! -s "$work/chart.dat" ]; then
	echo "wrote $out/load.csv"
	exit "$status"
fi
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
