"""The scale benchmark's topology: two linked IRC servers from Debian, N quorvane gateways in front of them (each
balancing its clients round robin over both servers) and HAProxy in TCP mode in front of the gateways, passing each
client's address in a PROXY v2 header; each process pinned to cores of its own when given:

  scale.py --server BIN --modules DIR --dir DIR --gateways N [--upstream ngircd|inspircd]
           [--balancer-cpu CPUS] [--gateway-cpus CPUS,...] [--upstream-cpus CPUS,...]

Once every process takes clients it writes each tier's configuration into DIR (balancer.cfg, gateway1.conf, ...,
irc1.conf, irc2.conf), prints one line on stdout, "ready pid=PID port=PORT balancer=PID gateways=PID,...
upstreams=PID,...", and stops everything at SIGTERM or SIGINT. A start that fails prints why on stderr and exits
with 3."""
import argparse
import contextlib
import os
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import haproxy  # noqa: E402
from harness import wait_linked  # noqa: E402
import ircd  # noqa: E402
import launch  # noqa: E402

START_WAIT = 30  # seconds: InspIRCd and a linked pair take a while on a busy machine

# A gateway of the benchmark: flood control off, as in the load benchmark's own server, and a binary WebSocket
# listener that takes the balancer's PROXY header.
GATEWAY = """me { name "gw%(n)d.bench.test"; info "scale gateway"; }
class bench { sendq 100000000; recvq 100000; pingfreq 600; flood-control no; }
gateway up {
    upstream { host 127.0.0.1; port %(irc1)d; }
    upstream { host 127.0.0.1; port %(irc2)d; }
    balance round-robin;
    webirc-password "%(password)s";
}
listen { ip 127.0.0.1; port @PORT:ws@; class bench; gateway up;
         options { proxy-protocol { from 127.0.0.1; } websocket { type binary; } } }
set { dns-lookups no; }
loadmodule "websocket";
"""


def pin(cpus):
    """A preexec_fn that pins the child to cpus ("3" or "3-5" or "3,4"); None when cpus is empty."""
    if not cpus:
        return None
    chosen = set()
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))

    def child():
        os.sched_setaffinity(0, chosen)
        launch.die_with_parent()
    return child


def start_gateway(args, n, upstreams, cpus, stack):
    """Gateway n on a free port: its process and port."""
    work = os.path.join(args.dir, "gateway%d" % n)
    os.makedirs(work, exist_ok=True)
    conf = os.path.join(work, "quorvane.conf")
    template = GATEWAY % {"n": n, "irc1": upstreams[0].ports["irc"], "irc2": upstreams[1].ports["irc"],
                          "password": ircd.WEBIRC_PASSWORD}

    def configure(ports):
        with open(conf, "w") as f:
            f.write(template.replace("@PORT:ws@", str(ports["ws"])))
    cmd = [args.server, "-c", conf, "-m", args.modules]
    proc, ports = launch.start(cmd, os.path.join(work, "server.log"), {"ws": "127.0.0.1"}, configure, START_WAIT,
                               preexec_fn=pin(cpus) or launch.die_with_parent)
    stack.callback(launch.stop, proc, START_WAIT)
    shutil.copy(conf, os.path.join(args.dir, "gateway%d.conf" % n))
    return proc, ports["ws"]


def balancer_template(gateway_ports):
    return ("frontend ws\n    bind 127.0.0.1:@PORT:ws@\n    default_backend gateways\n"
            "backend gateways\n    balance roundrobin\n" +
            "".join("    server gw%d 127.0.0.1:%d send-proxy-v2\n" % (i + 1, port)
                    for i, port in enumerate(gateway_ports)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--modules", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--gateways", type=int, required=True)
    ap.add_argument("--upstream", default="ngircd", choices=sorted(ircd.KINDS))
    ap.add_argument("--balancer-cpu", default="")
    ap.add_argument("--gateway-cpus", default="")
    ap.add_argument("--upstream-cpus", default="")
    args = ap.parse_args()
    gateway_cpus = args.gateway_cpus.split(",") if args.gateway_cpus else []
    upstream_cpus = args.upstream_cpus.split(",") if args.upstream_cpus else []
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda _s, _f: stop.set())
    with contextlib.ExitStack() as stack:
        try:
            one = ircd.KINDS[args.upstream]("irc1.bench.test")
            two = ircd.KINDS[args.upstream]("irc2.bench.test")
            one.link(two)
            upstreams = [one, two]
            for i, up in enumerate(upstreams):
                stack.callback(up.dir.cleanup)
                stack.callback(up.stop)
                up.start(START_WAIT, pin(upstream_cpus[i % len(upstream_cpus)] if upstream_cpus else ""))
                shutil.copy(up.conf_path, os.path.join(args.dir, "irc%d.conf" % (i + 1)))
            wait_linked(two, one)
            gateways = [start_gateway(args, n + 1, upstreams,
                                      gateway_cpus[n % len(gateway_cpus)] if gateway_cpus else "", stack)
                        for n in range(args.gateways)]
            balancer = haproxy.Haproxy(balancer_template([port for _, port in gateways]), ["ws"])
            stack.callback(balancer.dir.cleanup)
            stack.callback(balancer.stop)
            balancer.start(START_WAIT, pin(args.balancer_cpu) or launch.die_with_parent)
            shutil.copy(balancer.conf, os.path.join(args.dir, "balancer.cfg"))
        except (AssertionError, OSError) as e:  # StartFailed is one
            print(e, file=sys.stderr)
            return launch.START_FAILED
        print("ready pid=%d port=%d balancer=%d gateways=%s upstreams=%s" % (
            os.getpid(), balancer.ports["ws"], balancer.proc.pid, ",".join(str(p.pid) for p, _ in gateways),
            ",".join(str(up.proc.pid) for up in upstreams)), flush=True)
        while not stop.wait(1):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
