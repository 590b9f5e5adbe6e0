"""Stalls of the server's loop as a bystander sees them: a plain client alone in a channel of its own sends PING
every 10 ms and times each PONG while a crowd loads the server, which this script starts with tests/e2e/launch.py
(QUORVANE_BIN, QUORVANE_MODULES and QUORVANE_WRAPPER as for the end-to-end tests). Scenarios:

  oper   CLIENTS (50) plain clients send OPER with a wrong password, each again as soon as it is answered, for
         SECONDS (10)
  pass   CLIENTS (50) plain clients connect to a listener with a connection password and register with a wrong
         one, each connecting again as soon as it is refused, for SECONDS (10)
  storm  CLIENTS (5000) WebSocket clients join one channel, spread over SECONDS (20), then all quit at once

It prints one key=value line per phase on stdout: the bystander's PINGs, and the p50, p99 and largest round trip
in milliseconds.

  python3 bench/stall.py oper|pass|storm [--clients N] [--seconds S] [--procs N (the crowd's processes, 4)]
                                         [--extra TEXT (more configuration)] [--label TEXT]
"""
import argparse
import multiprocessing
import os
import selectors
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Irc, Server, raise_nofile, ws_frame  # noqa: E402

PING_INTERVAL = 0.01  # seconds between the bystander's PINGs
# A class without flood control and with room for a channel's whole fan-out in every member's queue: what is
# measured is the loop, not the limits.
BENCH_CLASS = "class bench { sendq 100000000; recvq 100000; pingfreq 600; flood-control no; }\n"
CHANNEL = "#storm"
QUIT_SETTLE = 1.0  # seconds between the last join and the quits, for the joins' fan-out to drain
AFTER = 0.5  # seconds the bystander goes on pinging after the last phase


def bystander(port, results, stop):
    """Pings until stop is set; puts (time sent, round trip) pairs in results."""
    irc = Irc(port)
    irc.register("bystander")
    irc.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    irc.send("JOIN #elsewhere")
    irc.expect_numeric("366")
    irc.sock.settimeout(None)  # a stalled server is measured, however long it stalls
    samples = []
    n = 0
    while not stop.is_set():
        n += 1
        token = "b%d" % n
        sent = time.monotonic()
        irc.send("PING :" + token)
        while not irc.line().endswith(" :" + token):
            pass
        samples.append((sent, time.monotonic() - sent))
        stop.wait(PING_INTERVAL)
    irc.close()
    results.put(samples)


def phase_line(label, phase, samples, start, end):
    rtts = sorted(r * 1000 for t, r in samples if start <= t < end)
    if not rtts:
        return "label=%s phase=%s pings=0" % (label, phase)
    p99 = rtts[min(len(rtts) - 1, int(0.99 * (len(rtts) - 1) + 0.5))]
    return "label=%s phase=%s pings=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f seconds=%.1f" % (
        label, phase, len(rtts), statistics.median(rtts), p99, rtts[-1], end - start)


def oper_crowd(port, clients, seconds):
    """Clients that send a wrong OPER again whenever the last one was answered, until the time is up."""
    crowd = []
    for i in range(clients):
        c = Irc(port)
        c.register("oper%d" % i)
        crowd.append(c)
    sel = selectors.DefaultSelector()
    for c in crowd:
        c.sock.setblocking(False)
        sel.register(c.sock, selectors.EVENT_READ, c)
        c.sock.sendall(b"OPER boss :not the password\r\n")
    end = time.monotonic() + seconds
    answers = 0
    while time.monotonic() < end:
        for key, _ in sel.select(0.05):
            c = key.data
            c.buf += c.sock.recv(65536)
            while b"\n" in c.buf:
                line, c.buf = c.buf.split(b"\n", 1)
                if line.split(b" ")[1:2] in ([b"464"], [b"491"]):
                    answers += 1
                    c.sock.sendall(b"OPER boss :not the password\r\n")
    for c in crowd:
        c.close()
    return answers


def pass_crowd(port, clients, seconds):
    """Clients that register with a wrong connection password, each connecting again once refused (464 or the
    server's ERROR), until the time is up; returns the refusals by their ERROR line."""
    sel = selectors.DefaultSelector()
    arrivals = [0]

    def arrive():
        arrivals[0] += 1
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"PASS :not the password\r\nNICK guess%d\r\nUSER g 0 * :guess\r\n" % arrivals[0])
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [b""])

    for _ in range(clients):
        arrive()
    refusals = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(0.05):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            key.data[0] += data
            if data and b"ERROR " not in key.data[0]:
                continue
            error = key.data[0].partition(b"ERROR ")[2].split(b"\r\n")[0].decode(errors="replace")
            why = error.rpartition("(")[2].rstrip(")") or "closed"
            refusals[why] = refusals.get(why, 0) + 1
            sel.unregister(key.fileobj)
            key.fileobj.close()
            arrive()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return refusals


def storm_member(port, indexes, rate, t0, joined, go_quit, quitted):
    """One process of the storm's crowd: a WebSocket client for each index, connected at t0 + index / rate,
    joining CHANNEL; every byte the server sends is read. Once go_quit is set, all send QUIT and read to the
    end."""
    sel = selectors.DefaultSelector()
    pending = list(indexes)
    state = {}
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    done_joining = 0
    while done_joining < len(indexes):
        now = time.monotonic()
        while pending and t0 + pending[0] / rate <= now:
            i = pending.pop(0)
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            state[s] = {"i": i, "phase": "connecting", "tail": b""}
            sel.register(s, selectors.EVENT_WRITE)
        for key, _ in sel.select(0.005):
            s, st = key.fileobj, state[key.fileobj]
            if st["phase"] == "connecting":
                s.sendall(request)
                st["phase"] = "upgrading"
                sel.modify(s, selectors.EVENT_READ)
                continue
            data = s.recv(262144)
            if not data:
                raise SystemExit("storm client %d closed by the server" % st["i"])
            if st["phase"] == "upgrading":
                st["tail"] += data
                if b"\r\n\r\n" not in st["tail"]:
                    continue
                nick = "s%d" % st["i"]
                s.sendall(ws_frame(0x82, ("NICK %s\r\n" % nick).encode()) +
                          ws_frame(0x82, b"USER s 0 * :storm\r\n") + ws_frame(0x82, ("JOIN %s\r\n" % CHANNEL).encode()))
                st["phase"] = "joining"
                st["tail"] = b""
                continue
            if st["phase"] == "joining":
                seen = st["tail"] + data
                if b" 366 " in seen:
                    st["phase"] = "joined"
                    done_joining += 1
                st["tail"] = seen[-16:]
    joined.put(len(indexes))
    # Read the others' joins until told to quit.
    while not go_quit.is_set():
        for key, _ in sel.select(0.01):
            key.fileobj.recv(262144)
    quit_frame = ws_frame(0x82, b"QUIT :storm over\r\n")
    for s in state:
        try:
            s.sendall(quit_frame)
        except OSError:
            pass
    open_ones = len(state)
    while open_ones:
        for key, _ in sel.select(0.05):
            try:
                data = key.fileobj.recv(262144)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_ones -= 1
    quitted.put(len(state))


def run_storm(s, args, samples_at):
    ctx = multiprocessing.get_context("fork")
    joined, quitted, go_quit = ctx.Queue(), ctx.Queue(), ctx.Event()
    rate = args.clients / args.seconds
    t0 = time.monotonic() + 0.2
    members = [ctx.Process(target=storm_member, args=(s.ports["ws"], range(k, args.clients, args.procs), rate, t0,
                                                      joined, go_quit, quitted)) for k in range(args.procs)]
    for m in members:
        m.start()
    for _ in members:
        joined.get(timeout=args.seconds * 10 + 60)
    joins_end = time.monotonic()
    time.sleep(QUIT_SETTLE)
    quits_start = time.monotonic()
    go_quit.set()
    for _ in members:
        quitted.get(timeout=600)
    quits_end = time.monotonic()
    for m in members:
        m.join()
    return [("joins", t0, joins_end), ("quits", quits_start, quits_end)]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", choices=("oper", "pass", "storm"))
    p.add_argument("--clients", type=int)
    p.add_argument("--seconds", type=float)
    p.add_argument("--procs", type=int, default=4)
    p.add_argument("--extra", default="")
    p.add_argument("--label", default="")
    args = p.parse_args()
    storm = args.scenario == "storm"
    args.clients = args.clients or (5000 if storm else 50)
    args.seconds = args.seconds or (20 if storm else 10)
    args.label = args.label or args.scenario
    fds = raise_nofile(args.clients + 1000)
    extra = BENCH_CLASS + args.extra
    listens = {"irc": "class bench;", "ws": "class bench; options { websocket { type binary; } }"}
    if not storm:
        password = harness.subprocess.run([harness.SERVER, "--mkpasswd"], input="the password\n", text=True,
                                          capture_output=True, check=True).stdout.strip()
        extra += 'oper boss { password "%s"; }\n' % password
        listens["locked"] = 'class bench; password "%s";' % password
    with Server(listens, extra=extra, nofile=(fds, fds)) as s:
        ctx = multiprocessing.get_context("fork")
        results, stop = ctx.Queue(), ctx.Event()
        pinger = ctx.Process(target=bystander, args=(s.ports["irc"], results, stop))
        pinger.start()
        time.sleep(0.3)
        if storm:
            phases = run_storm(s, args, None)
        elif args.scenario == "pass":
            start = time.monotonic()
            refusals = pass_crowd(s.ports["locked"], args.clients, args.seconds)
            phases = [("passwords", start, time.monotonic())]
            print("label=%s refusals: %s" % (args.label, ", ".join("%s=%d" % kv for kv in sorted(refusals.items()))),
                  file=sys.stderr)
        else:
            start = time.monotonic()
            answers = oper_crowd(s.ports["irc"], args.clients, args.seconds)
            phases = [("opers", start, time.monotonic())]
            print("label=%s answers=%d" % (args.label, answers), file=sys.stderr)
        time.sleep(AFTER)
        stop.set()
        samples = results.get(timeout=600)
        pinger.join()
        harness.stop_cleanly(s)
    for name, start, end in phases:
        print("scenario=%s %s" % (args.scenario, phase_line(args.label, name, samples, start, end)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
