"""The memory a flood into a big channel costs the server: CLIENTS (3000) WebSocket clients join one channel and read
everything, then one plain client in a class without flood control sends PRIVMSG to the channel as fast as the
server takes them for SECONDS (5), while a bystander alone in a channel of its own pings every 10 ms. The server
is started with tests/e2e/launch.py (QUORVANE_BIN, QUORVANE_MODULES and QUORVANE_WRAPPER as for the end-to-end
tests).

It prints the server's resident memory (VmRSS) before the flood and every half second through it, the lines the
flooder got in, and the bystander's round trips through the flood as bench/stall.py prints them.

  python3 bench/flood.py [--clients N] [--seconds S] [--procs N (the crowd's processes, 4)] [--label TEXT]
"""
import argparse
import multiprocessing
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import stall  # noqa: E402
from harness import Irc, Server, raise_nofile  # noqa: E402

SAMPLE_INTERVAL = 0.5  # seconds between the RSS samples
LINE = b"PRIVMSG " + stall.CHANNEL.encode() + b" :" + b"x" * 64 + b"\r\n"
BATCH = LINE * 64  # one send of the flooder


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood(s, seconds, label):
    """Sends the channel lines until the time is up, reading what comes back; prints the RSS as it goes."""
    irc = Irc(s.ports["irc"])
    irc.register("flooder")
    irc.send("JOIN " + stall.CHANNEL)
    irc.expect_numeric("366")
    irc.sock.setblocking(False)
    pid = s.proc.pid
    print("label=%s at=0.0 rss_kib=%d" % (label, rss_kib(pid)))
    start = time.monotonic()
    next_sample = start + SAMPLE_INTERVAL
    sent = 0
    pending = b""
    while time.monotonic() - start < seconds:
        if not pending:
            pending = BATCH
        try:
            pending = pending[irc.sock.send(pending):]
            sent += len(BATCH) if not pending else 0
        except BlockingIOError:
            time.sleep(0.001)
        try:
            irc.sock.recv(262144)
        except BlockingIOError:
            pass
        now = time.monotonic()
        if now >= next_sample:
            print("label=%s at=%.1f rss_kib=%d" % (label, now - start, rss_kib(pid)))
            sys.stdout.flush()
            next_sample += SAMPLE_INTERVAL
    end = time.monotonic()
    print("label=%s lines_sent=%d" % (label, sent // len(LINE)))
    irc.close()
    return start, end


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--clients", type=int, default=3000)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--procs", type=int, default=4)
    p.add_argument("--label", default="flood")
    args = p.parse_args()
    fds = raise_nofile(args.clients + 1000)
    listens = {"irc": "class bench;", "ws": "class bench; options { websocket { type binary; } }"}
    with Server(listens, extra=stall.BENCH_CLASS, nofile=(fds, fds)) as s:
        ctx = multiprocessing.get_context("fork")
        results, stop = ctx.Queue(), ctx.Event()
        joined, quitted, go_quit = ctx.Queue(), ctx.Queue(), ctx.Event()
        pinger = ctx.Process(target=stall.bystander, args=(s.ports["irc"], results, stop))
        pinger.start()
        rate = args.clients / 5.0
        t0 = time.monotonic() + 0.2
        members = [ctx.Process(target=stall.storm_member,
                               args=(s.ports["ws"], range(k, args.clients, args.procs), rate, t0, joined, go_quit,
                                     quitted)) for k in range(args.procs)]
        for m in members:
            m.start()
        for _ in members:
            joined.get(timeout=600)
        time.sleep(stall.QUIT_SETTLE)
        start, end = flood(s, args.seconds, args.label)
        print("label=%s after=%.1f rss_kib=%d" % (args.label, time.monotonic() - start, rss_kib(s.proc.pid)))
        stop.set()
        samples = results.get(timeout=600)
        pinger.join()
        go_quit.set()
        for _ in members:
            quitted.get(timeout=600)
        for m in members:
            m.join()
        harness.stop_cleanly(s)
    print("scenario=flood %s" % stall.phase_line(args.label, "flood", samples, start, end))


if __name__ == "__main__":
    main()
