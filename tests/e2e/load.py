"""Load and faults against a running quorvane: python3 load.py CASE (the names are the test_ functions)."""
import asyncio
import re
import socket
import ssl
import sys
import time

from harness import (WAIT, Irc, Pinger, RawWebSocket, Server, check_rtt, make_certificate, parse_frame, raise_nofile,
                     stop_cleanly, wait_log, ws_accept, ws_frame)

WS_TEXT = "options { websocket { type text; } }"
TLS = 'options { tls; } tls-options { certificate "@DIR@/server.crt"; key "@DIR@/server.key"; }'
# Load clients are not slowed by fake lag and may fall far behind on reading.
BULK = "class bulk { sendq 4m; recvq 64k; pingfreq 600; flood-control no; }\n"

CLIENTS = 2000
GROUP = 4  # clients per channel: each message reaches the three others
DURATION = 30.0  # seconds of sending
PERIOD = 1.0  # seconds between two messages of one client
CONNECT_BATCH = 100  # connections opened at once, well inside the listen backlog
DRAIN_WAIT = 60  # seconds the last messages may take to arrive
AFTER_BATCHES = 20  # flood batches that follow the slow reader's drop


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def body(sender, seq):
    """The text of message seq of a client: its length and its characters vary, some are multi-byte."""
    base = "%d %d " % (sender, seq)
    fill = ("\u00e9t\u20ac" * 40)[: (sender * 7 + seq * 13) % 110]
    return base + fill + "#" + str((sender * 31 + seq) % 997)


MSG_RE = re.compile(rb"^:c(\d+)!\S+ PRIVMSG #g(\d+) :(.*)$", re.S)


class LoadClient(asyncio.Protocol):
    """One WebSocket client: handshake, registration, a channel, then its messages in and out."""

    def __init__(self, n, peers):
        self.n = n
        self.key = "a2V5IG9mIGNsaWVudCAw" + "%04d" % n
        self.buf = b""
        self.head_done = False
        self.transport = None
        self.ready = asyncio.get_running_loop().create_future()
        self.closed = asyncio.get_running_loop().create_future()
        self.want_seq = {p: 0 for p in peers}  # the next sequence number expected from each peer
        self.received = 0
        self.errors = []

    def connection_made(self, transport):
        self.transport = transport
        req = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % self.key)
        transport.write(req.encode())

    def send_line(self, text):
        self.transport.write(ws_frame(0x81, text.encode()))

    def data_received(self, data):
        self.buf += data
        if not self.head_done:
            if b"\r\n\r\n" not in self.buf:
                return
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 101 ") or ws_accept(self.key).encode() not in head:
                self.errors.append("bad handshake response %r" % head[:200])
                return
            self.head_done = True
            self.send_line("NICK c%d" % self.n)
            self.send_line("USER u 0 * :load %d" % self.n)
            self.send_line("JOIN #g%d" % (self.n // GROUP))
        buf = self.buf
        pos = 0
        while True:
            try:
                f = parse_frame(buf, pos)
            except AssertionError as e:
                self.errors.append(str(e))
                return
            if not f:
                break
            first, payload, size = f
            if size - len(payload) > 4:
                self.errors.append("unexpected frame header %r" % buf[pos:pos + 10])
                return
            self.frame(first, payload)
            pos += size
        self.buf = buf[pos:]

    def frame(self, first, payload):
        if first != 0x81:
            self.errors.append("frame byte %#x" % first)
            return
        m = MSG_RE.match(payload)
        if m:
            sender, seq_text = int(m.group(1)), m.group(3).decode("utf-8")
            seq = int(seq_text.split(" ", 2)[1])
            if sender not in self.want_seq or self.want_seq[sender] != seq or seq_text != body(sender, seq):
                self.errors.append("from c%d: want seq %r, got %r" % (sender, self.want_seq.get(sender), seq_text))
            self.want_seq[sender] = seq + 1
            self.received += 1
            return
        if b" 366 " in payload and not self.ready.done():
            self.ready.set_result(True)

    def connection_lost(self, exc):
        if not self.closed.done():
            self.closed.set_result(exc)
        if not self.ready.done():
            self.ready.set_exception(AssertionError("c%d lost its connection during set-up" % self.n))


async def many_clients(port, pinger):
    loop = asyncio.get_running_loop()
    clients = []
    groups = CLIENTS // GROUP
    for g in range(groups):
        members = list(range(g * GROUP, (g + 1) * GROUP))
        clients += [LoadClient(n, [p for p in members if p != n]) for n in members]
    started = time.monotonic()
    for i in range(0, CLIENTS, CONNECT_BATCH):
        batch = clients[i:i + CONNECT_BATCH]
        await asyncio.gather(*(loop.create_connection(lambda c=c: c, "127.0.0.1", port) for c in batch))
        await asyncio.wait_for(asyncio.gather(*(c.ready for c in batch)), WAIT * 3)
    # Every member must be in its channel before the first message, or it misses the start.
    await asyncio.sleep(0.5)
    print("%d clients connected, registered and joined in %.1f s" % (CLIENTS, time.monotonic() - started))
    for c in clients:
        check(not c.errors, "c%d: %s" % (c.n, c.errors[:3]))
        check(not c.closed.done(), "c%d was disconnected during set-up" % c.n)

    messages = int(DURATION / PERIOD)
    sent = 0

    async def talk(c):
        nonlocal sent
        # Spread the clients over the period, so that the load is even rather than in bursts.
        await asyncio.sleep(PERIOD * (c.n % 100) / 100)
        for seq in range(messages):
            c.send_line("PRIVMSG #g%d :%s" % (c.n // GROUP, body(c.n, seq)))
            sent += 1
            await asyncio.sleep(PERIOD)

    t0 = time.monotonic()
    await asyncio.gather(*(talk(c) for c in clients))
    want = messages * (GROUP - 1)
    deadline = time.monotonic() + DRAIN_WAIT
    while time.monotonic() < deadline and any(c.received < want and not c.closed.done() for c in clients):
        await asyncio.sleep(0.2)
    elapsed = time.monotonic() - t0
    delivered = sum(c.received for c in clients)
    print("%d messages sent, %d of %d deliveries arrived in %.1f s" % (sent, delivered, sent * (GROUP - 1), elapsed))
    for c in clients:
        check(not c.errors, "c%d: %s" % (c.n, c.errors[:3]))
        check(not c.closed.done(), "c%d was disconnected" % c.n)
        check(c.received == want, "c%d received %d of %d messages" % (c.n, c.received, want))
    for c in clients:
        c.transport.close()
    await asyncio.sleep(0.5)


def test_many_clients():
    """2,000 WebSocket clients in channels of four exchange messages for 30 s; every message arrives, in order
    and unchanged, and a plain client's PINGs are answered promptly all along."""
    limit = raise_nofile(CLIENTS * 2 + 1000)
    check(limit >= CLIENTS + 200, "RLIMIT_NOFILE is %d, too low for %d clients" % (limit, CLIENTS))
    with Server({"irc": "class bulk;", "ws": "class bulk; " + WS_TEXT}, extra=BULK) as s:
        deadline = time.time() + WAIT
        got = None
        while not got and time.time() < deadline:
            got = re.search(r"DESCRIPTOR_LIMIT open descriptor limit (\d+|unlimited)", s.stderr())
            time.sleep(0.05)
        check(got and (got.group(1) == "unlimited" or int(got.group(1)) >= limit),
              "the server's descriptor limit: %r\n%s" % (got and got.group(0), s.stderr()[:400]))
        pinger = Pinger(s.ports["irc"], "watcher", interval=0.1)
        pinger.start()
        asyncio.run(many_clients(s.ports["ws"], pinger))
        check_rtt(pinger, "2,000 clients")
        stop_cleanly(s)


def test_slow_reader():
    """A WebSocket client that never reads is dropped for its send queue; the channel's reader gets every line."""
    extra = BULK + "class small { sendq 20000; recvq 8k; pingfreq 600; flood-control no; }\n"
    with Server({"irc": "class bulk;", "ws": "class small; " + WS_TEXT}, extra=extra) as s:
        flooder, reader = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        flooder.register("flooder")
        reader.register("reader")
        for c in (flooder, reader):
            c.send("JOIN #flood")
            c.expect_numeric("366")
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", s.ports["ws"]))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: c2xvdyByZWFkZXIgIGtleQ==\r\n\r\n")
        # The 101 is the last thing it reads: frames in the same read as the request would be dropped.
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        check(head.startswith(b"HTTP/1.1 101 "), head)
        for line in ("NICK sleeper", "USER s 0 * :never reads", "JOIN #flood"):
            sock.sendall(ws_frame(0x81, line.encode()))
        flooder.expect(lambda l: l.startswith(":sleeper!") and " JOIN " in l, "the sleeper's join")
        reader.expect(lambda l: l.startswith(":sleeper!") and " JOIN " in l, "the sleeper's join")
        pinger = Pinger(s.ports["irc"], "watcher")
        pinger.start()
        line = "x" * 400
        sent = 0
        quit_line = None
        after = 0  # batches after the sleeper's QUIT, to show that the channel goes on
        deadline = time.time() + 60
        # Lines go out in batches until the sleeper's QUIT shows up; the reader keeps up and checks each one.
        while after < AFTER_BATCHES and time.time() < deadline:
            if quit_line is not None:
                after += 1
            flooder.sock.sendall(b"".join(b"PRIVMSG #flood :%d %s\r\n" % (sent + i, line.encode())
                                          for i in range(200)))
            for i in range(200):
                got = reader.expect(lambda l: " PRIVMSG #flood " in l or " QUIT " in l, "a flood line")
                while " QUIT " in got:
                    quit_line = got
                    got = reader.expect(lambda l: " PRIVMSG #flood " in l, "a flood line")
                check(got.endswith(":%d %s" % (sent + i, line)), "line %d arrived as %r" % (sent + i, got[:80]))
            sent += 200
        check(quit_line is not None, "the sleeper was not dropped after %d lines" % sent)
        check(quit_line.startswith(":sleeper!") and quit_line.endswith(" QUIT :Max SendQ exceeded"), quit_line)
        print("the sleeper was dropped; %d lines of 400 bytes reached the reader" % sent)
        check("sleeper[127.0.0.1] disconnected: Max SendQ exceeded" in s.stderr(), "no such log line")
        flooder.send("PING :still")
        flooder.expect(lambda l: l.endswith(":still"), "PONG after the flood")
        check_rtt(pinger, "flooding a sleeper")
        sock.close()
        stop_cleanly(s)


def test_half_handshakes():
    """1,000 half-finished handshakes do not slow an established client; then they and clients cut off in the middle
    of a frame vanish, and the server exits cleanly with nothing leaked."""
    raise_nofile(4000)
    with Server({"irc": "class bulk;", "ws": "class bulk; " + WS_TEXT}, extra=BULK) as s:
        pinger = Pinger(s.ports["irc"], "watcher")
        pinger.start()
        halves = []
        for i in range(1000):
            c = socket.create_connection(("127.0.0.1", s.ports["ws"]), timeout=WAIT)
            # Request line and a header cut in the middle: the server keeps the incomplete line.
            c.sendall(b"GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Ke" + b"y" * (i % 50))
            halves.append(c)
        web = RawWebSocket(s.ports["ws"], "text.ircv3.net")
        web.register("whole")
        web.send("PING :through")
        web.expect(lambda f, o, p: p.endswith(b":through"), "PONG amid the half handshakes")
        time.sleep(1)
        check_rtt(pinger, "1,000 half handshakes")
        for c in halves:
            c.close()
        # Clients that vanish with part of a frame kept by the server.
        cut = []
        for i in range(200):
            w = RawWebSocket(s.ports["ws"])
            frame = ws_frame(0x81, b"PRIVMSG #x :" + b"m" * (100 + i * 10))
            w.sock.sendall(frame[: 1 + i % (len(frame) - 1)])
            cut.append(w)
        time.sleep(0.5)
        for w in cut:
            w.close()
        web.send("PING :after")
        web.expect(lambda f, o, p: p.endswith(b":after"), "PONG after the vanished clients")
        deadline = time.time() + WAIT
        while time.time() < deadline and s.stderr().count("disconnected: Connection closed") < 1200:
            time.sleep(0.1)
        check(s.stderr().count("disconnected: Connection closed") >= 1200, "not every vanished client was noticed")
        stop_cleanly(s)


def tls_outcome(sock):
    """How a TLS handshake on a connection at the descriptor limit ends, and the connection: "done" with the TLS
    socket, or "closed" by a refusal that sent nothing; anything else (clear-text bytes taken for a record) raises."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        return "done", ctx.wrap_socket(sock, server_hostname="localhost")
    except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError, BrokenPipeError):
        return "closed", sock


def test_descriptor_limit():
    """At its descriptor limit the server refuses new connections with a reason, without spinning, and takes them
    again once descriptors are free; a TLS listener's refusals close without a clear-text byte."""
    s = Server({"irc": "class bulk;", "tls": "class bulk; " + TLS}, extra=BULK, nofile=(64, 64))
    make_certificate(s)
    with s:
        wait_log(s, "DESCRIPTOR_LIMIT open descriptor limit 64")
        first = Irc(s.ports["irc"])
        first.register("first")
        conns = [socket.create_connection(("127.0.0.1", s.ports["irc"]), timeout=WAIT) for _ in range(100)]
        accepted, refused = [], 0
        for c in conns:
            c.sendall(b"PING :x\r\n")
        for c in conns:
            data = b""
            while b"\n" not in data:
                try:
                    chunk = c.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    break
                data += chunk
            if data == b"ERROR :Closing Link: *[127.0.0.1] (Out of resources)\r\n":
                refused += 1
            else:
                check(b" PONG " in data, "neither PONG nor refusal: %r" % data)
                accepted.append(c)
        print("at a limit of 64 descriptors: %d accepted, %d refused" % (len(accepted), refused))
        check(refused > 0 and len(accepted) > 30, "accepted %d, refused %d" % (len(accepted), refused))
        first.send("PING :busy")
        first.expect(lambda l: l.endswith(":busy"), "PONG at the limit")
        time.sleep(0.5)
        log_lines = s.stderr().count("ACCEPT_REFUSED") + s.stderr().count("ACCEPT_FAILED")
        check(log_lines == refused, "%d refusals logged for %d refused connections" % (log_lines, refused))
        for c in conns:
            c.close()
        time.sleep(0.5)
        again = Irc(s.ports["irc"])
        again.register("again")
        tls_conns = [socket.create_connection(("127.0.0.1", s.ports["tls"]), timeout=WAIT) for _ in range(100)]
        ended = [tls_outcome(c) for c in tls_conns]
        outcomes = [outcome for outcome, _ in ended]
        print("TLS at the limit: %d handshakes, %d refused" % (outcomes.count("done"), outcomes.count("closed")))
        check(outcomes.count("closed") > 0 and outcomes.count("done") > 30, outcomes)
        for _, c in ended:
            c.close()
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
