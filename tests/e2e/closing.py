"""End-to-end cases of ended connections: python3 closing.py CASE. A client that reads slowly through a small
receive buffer still gets what was queued for it before its end, in whole lines and frames, then its ERROR line,
its closing frame and the end of the connection, whatever ended it: QUIT, KILL, a send queue past its limit, the
server's shutdown, its upstream closing behind a gateway, or its time to read running out."""
import signal
import subprocess
import sys
import threading
import time

import gateway
from harness import SERVER, WAIT, Irc, RawWebSocket, Server, make_certificate, parse_frame, stop_cleanly, wait_log

# A receive buffer far smaller than what is queued: the server's writes block, and most of the queue is still in
# the server when the client ends.
RCVBUF = 4096
# The lines queued for each client before its end, and the text of each: some 200 KB in all, more than the
# kernel's buffers on the way hold.
FLOOD_LINES = 600
FILLER = "".join(chr(0x21 + i % 90) for i in range(280))
# Bursts of the flood well within the small send queue, SMALL_SENDQ.
BURST_LINES = 20
SMALL_SENDQ = 16384
EXTRA = ("class bulk { sendq 1m; recvq 64k; pingfreq 90; flood-control no; }\n"
         "class small { sendq %d; recvq 8k; pingfreq 90; flood-control no; }\n" % SMALL_SENDQ)
WS = "options { websocket { type text; } }"
LISTENS = {"plain": "class bulk;", "ws": "class bulk; " + WS, "small": "class small;", "smallws": "class small; " + WS}
TLS = 'class bulk; options { tls; } tls-options { certificate "@DIR@/server.crt"; key "@DIR@/server.key"; }'
CLOSE_NORMAL, CLOSE_POLICY = 1000, 1008


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def client(kind, port, nick):
    """A registered client of a plain, TLS or WebSocket listener with the small receive buffer, in #end."""
    if kind == "ws":
        c = RawWebSocket(port, "text.ircv3.net", rcvbuf=RCVBUF)
        c.register(nick)
        c.send("JOIN #end")
        c.expect(lambda f, o, p: p.split(b" ")[1:2] == [b"366"], "end of names")
    else:
        c = Irc(port, tls=kind == "tls", rcvbuf=RCVBUF)
        c.register(nick)
        c.send("JOIN #end")
        c.expect_numeric("366")
    return c


def settle(kind, c):
    """Reads what the client was sent so far (the others' JOINs)."""
    c.send("PING :settled")
    if kind == "ws":
        c.expect(lambda f, o, p: p.endswith(b":settled"), "PONG")
    else:
        c.expect(lambda l: l.endswith(":settled"), "PONG")


def flooder(port):
    """The client that sends the floods, in #end to see who leaves; its nick!user@host."""
    sender = Irc(port)
    mask = sender.register("flooder")
    sender.send("JOIN #end")
    sender.expect_numeric("366")
    sender.seen = []
    return sender, mask


def read_until(sender, pred, what):
    """The sender's lines up to one that satisfies pred, each kept in sender.seen."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        line = sender.line()
        sender.seen.append(line)
        if pred(line):
            return
    raise AssertionError("no " + what)


def wait_gone(sender, nick):
    """Until the server has handled the end of nick: it tells the channel, perhaps while the flood went on."""
    gone = lambda l: l.startswith(":%s!" % nick) and l.split(" ")[1:2] == ["QUIT"]  # noqa: E731
    if not any(gone(line) for line in sender.seen):
        read_until(sender, gone, nick + " gone")


def read_to_end(c, pace=0.0, size=4096, slow_for=0.0):
    """Every byte the server still sends, up to the end of the connection: for the first slow_for seconds size bytes
    a read with pace seconds between reads, then as fast as it comes."""
    data = c.buf
    c.buf = b""
    slow_until = time.monotonic() + slow_for
    while chunk := c.sock.recv(size if time.monotonic() < slow_until else 65536):
        data += chunk
        if pace and time.monotonic() < slow_until:
            time.sleep(pace)
    return data


def units(kind, data):
    """The lines (plain) or frames (WebSocket) of data, each checked whole: nothing is left over at the end."""
    if kind != "ws":
        check(data == b"" or data.endswith(b"\r\n"), "a line cut at the end: %r" % data[-80:])
        return [("line", line) for line in data.split(b"\r\n")[:-1]]
    out, pos = [], 0
    while pos < len(data):
        frame = parse_frame(data, pos)
        check(frame is not None, "a frame cut at the end: %r" % data[pos:pos + 80])
        first, payload, size = frame
        check(first & 0x80, "a fragment: %r" % data[pos:pos + 80])
        out.append(("close", payload) if first & 0x0F == 8 else ("line", payload))
        pos += size
    return out


def last_words(kind, reason, nick, code):
    """What ends a connection: the ERROR line and, on a WebSocket, the closing frame with its status and reason."""
    error = ("line", b"ERROR :Closing Link: %s[127.0.0.1] (%s)" % (nick.encode(), reason.encode()))
    if kind != "ws":
        return [error]
    return [error, ("close", code.to_bytes(2, "big") + reason.encode())]


def flood(sender, nick, mask, count=FLOOD_LINES):
    """Queues the flood for nick in bursts, each taken by the server before the next, so that the queue has begun
    to go out when it grows past a small limit; the lines nick will get."""
    lines = [b"PRIVMSG %s :%05d %s" % (nick.encode(), i, FILLER.encode()) for i in range(count)]
    for n in range(0, count, BURST_LINES):
        burst = lines[n:n + BURST_LINES]
        sender.sock.sendall(b"".join(line + b"\r\n" for line in burst) + b"PING :flooded%d\r\n" % n)
        read_until(sender, lambda l, n=n: l.endswith(":flooded%d" % n), "the flood taken")
    return [("line", b":" + mask.encode() + b" " + line) for line in lines]


def check_ending(name, got, flood_lines, ending, whole_flood):
    """got is the flood (all of it, or else its first lines) and then the ending."""
    check(got[len(got) - len(ending):] == ending, "%s: ends with %r, not %r" % (name, got[-3:], ending))
    received = got[:len(got) - len(ending)]
    check(received == flood_lines[:len(received)], "%s: the flood's lines differ" % name)
    if whole_flood:
        check(len(received) == len(flood_lines), "%s: %d of %d lines" % (name, len(received), len(flood_lines)))
    return len(received)


def oper_password():
    return subprocess.run([SERVER, "--mkpasswd"], input="pw\n", capture_output=True, text=True, timeout=WAIT,
                          check=True).stdout.strip()


def test_slow_readers():
    """QUIT, KILL and a send queue past its limit end a client whose queue the socket has not taken: it gets every
    line queued before (for the send queue, those that had begun to go out), then its end."""
    cases = [
        # name, listener, how it ends, the ERROR line's reason, the closing status, the whole flood arrives
        ("plain QUIT", "plain", "quit", "Quit: bye", CLOSE_NORMAL, True),
        ("WebSocket QUIT", "ws", "quit", "Quit: bye", CLOSE_NORMAL, True),
        ("TLS QUIT", "tls", "quit", "Quit: bye", CLOSE_NORMAL, True),
        ("plain KILL", "plain", "kill", "Killed (flooder (enough))", CLOSE_POLICY, True),
        ("WebSocket KILL", "ws", "kill", "Killed (flooder (enough))", CLOSE_POLICY, True),
        ("plain send queue", "small", "sendq", "Max SendQ exceeded", CLOSE_POLICY, False),
        ("WebSocket send queue", "smallws", "sendq", "Max SendQ exceeded", CLOSE_POLICY, False),
        ("TLS send queue", "smalltls", "sendq", "Max SendQ exceeded", CLOSE_POLICY, False),
    ]
    extra = EXTRA + 'oper boss { password "%s"; mask "*@127.0.0.1"; allow { kill; } }\n' % oper_password()
    s = Server(dict(LISTENS, tls=TLS, smalltls=TLS.replace("class bulk;", "class small;")), extra=extra)
    make_certificate(s)
    with s:
        sender, mask = flooder(s.ports["plain"])
        sender.send("OPER boss :pw")
        sender.expect_numeric("381")
        for n, (name, listener, ending, reason, code, whole) in enumerate(cases):
            nick = "v%d" % n
            kind = "ws" if listener.endswith("ws") else "tls" if listener.endswith("tls") else "plain"
            victim = client(kind, s.ports[listener], nick)
            lines = flood(sender, nick, mask)
            tail = last_words(kind, reason, nick, code)
            if ending == "quit":
                victim.send("QUIT :bye")
            elif ending == "kill":
                sender.send("KILL %s :enough" % nick)
                tail = [("line", b":%s KILL %s :enough" % (mask.encode(), nick.encode()))] + tail
            wait_gone(sender, nick)
            got = units(kind, read_to_end(victim, pace=0.001, slow_for=WAIT))
            received = check_ending(name, got, lines, tail, whole)
            print("%s: %d of %d lines, then its end" % (name, received, len(lines)))
            victim.close()
        stop_cleanly(s)


def test_shutdown():
    """At SIGTERM the server waits for its clients to read their queues, then exits; a client that reads nothing
    holds it only for the bounded time."""
    with Server(LISTENS, extra=EXTRA) as s:
        sender, mask = flooder(s.ports["plain"])
        readers = {kind: client(kind, s.ports["ws" if kind == "ws" else "plain"], "r" + kind) for kind in ("plain",
                                                                                                          "ws")}
        deaf = client("plain", s.ports["plain"], "deaf")
        for kind, reader in readers.items():
            settle(kind, reader)
        floods = {kind: flood(sender, "r" + kind, mask) for kind in readers}
        flood(sender, "deaf", mask, 3 * FLOOD_LINES)
        s.proc.send_signal(signal.SIGTERM)
        for kind, reader in readers.items():
            got = units(kind, read_to_end(reader, pace=0.001, slow_for=WAIT))
            tail = last_words(kind, "Server shutting down", "r" + kind, CLOSE_NORMAL)
            check_ending("at shutdown, " + kind, got, floods[kind], tail, True)
        started = time.monotonic()
        s.proc.wait(WAIT)
        print("the server exited %.1f s after the readers were done" % (time.monotonic() - started))
        stop_cleanly(s)
        deaf.close()
        log = s.stderr()
        check("CLIENT_CLOSING_SLOW deaf[127.0.0.1]" in log, log)
        check("SHUTDOWN_WAITING" in log, log)


def test_shutdown_at_once():
    """A second SIGTERM ends the wait for clients that do not read: the server exits at once, clean."""
    with Server(LISTENS, extra=EXTRA) as s:
        sender, mask = flooder(s.ports["plain"])
        deaf = client("plain", s.ports["plain"], "deaf")
        flood(sender, "deaf", mask, 3 * FLOOD_LINES)
        s.proc.send_signal(signal.SIGTERM)
        wait_log(s, "SHUTDOWN_WAITING")
        s.proc.send_signal(signal.SIGTERM)
        s.proc.wait(WAIT)
        stop_cleanly(s)
        deaf.close()
        check("CLIENT_CLOSING_SLOW" not in s.stderr(), s.stderr())


def test_time_runs_out():
    """A client reading too slowly to take its queue in the bounded time gets the lines that had begun to go out,
    whole, then its ERROR line and closing frame: the rest of the queue is dropped between lines. Over TLS the
    record the server's blocked write had taken when the time ran out goes out whole too."""
    cases = [
        # name, listener, reads slowly from the start (else nothing until the queue is cut, then all it can)
        ("WebSocket", "ws", True),
        ("TLS", "tls", False),
    ]
    s = Server(dict(LISTENS, tls=TLS), extra=EXTRA)
    make_certificate(s)
    with s:
        sender, mask = flooder(s.ports["plain"])
        for n, (name, kind, slow) in enumerate(cases):
            nick = "slow%d" % n
            victim = client(kind, s.ports[kind], nick)
            lines = flood(sender, nick, mask, 3 * FLOOD_LINES)
            victim.send("QUIT :bye")
            wait_gone(sender, nick)
            if slow:
                # About 10 KB a second for longer than the server waits, then the rest as fast as it comes.
                data = read_to_end(victim, pace=0.05, size=512, slow_for=4.5)
            else:
                wait_log(s, "CLIENT_CLOSING_SLOW %s[" % nick)
                data = read_to_end(victim)
            got = units(kind, data)
            received = check_ending(name, got, lines, last_words(kind, "Quit: bye", nick, CLOSE_NORMAL), False)
            print("%s: %d of %d lines, then its end" % (name, received, len(lines)))
            victim.close()
            log = s.stderr()
            cut = "CLIENT_CLOSING_SLOW %s[127.0.0.1]" % nick in log
            check(cut == (received < len(lines)), "%s: a cut queue is logged:\n%s" % (name, log))
        stop_cleanly(s)


def slow_relay(s, up, listener, nick):
    """A gateway's client with the small receive buffer on a plain or WebSocket (text) listener, relayed: its kind,
    the client and the upstream's end of it."""
    kind = "ws" if listener == "text" else "plain"
    relay = gateway.Client.__new__(gateway.Client)
    relay.kind, relay.ws = listener, kind == "ws"
    relay.c = RawWebSocket(s.ports[listener], rcvbuf=RCVBUF) if relay.ws else Irc(s.ports[listener], rcvbuf=RCVBUF)
    peer, _ = gateway.relayed(relay, up, b"NICK " + nick.encode())
    return kind, relay.c, peer


def upstream_ends(peer, nick, count):
    """The upstream sends count NOTICEs, its ERROR line for nick and closes, in a thread; the NOTICEs, the ERROR line,
    the thread."""
    lines = [b":irc.upstream.test NOTICE %s :%05d %s" % (nick.encode(), i, FILLER.encode()) for i in range(count)]
    error = b"ERROR :Closing Link: %s[127.0.0.1] (K-Lined)" % nick.encode()
    sending = threading.Thread(target=lambda: (peer.sock.sendall(b"".join(l + b"\r\n" for l in lines) + error +
                                                                 b"\r\n"), peer.sock.close()))
    sending.start()
    return lines, error, sending


def upstream_last_words(kind, error):
    """The upstream's ERROR line as the client's last line and, on a WebSocket, the closing frame with its text."""
    tail = [("line", error)]
    if kind == "ws":
        tail.append(("close", CLOSE_NORMAL.to_bytes(2, "big") + error.split(b" :", 1)[1]))
    return tail


def test_gateway_upstream_closes():
    """Behind a gateway the upstream sends a flood, its ERROR and closes: a slow client gets all of it, then its
    closing frame."""
    up = gateway.Upstream()
    cases = [("plain", "plain"), ("WebSocket", "text")]
    with gateway.gateway_server([up]) as s:
        for name, listener in cases:
            kind, c, peer = slow_relay(s, up, listener, "n1")
            lines, error, sending = upstream_ends(peer, "n1", FLOOD_LINES)
            got = units(kind, read_to_end(c, pace=0.001))
            sending.join(WAIT)
            check_ending(name, got, [("line", l) for l in lines], upstream_last_words(kind, error), True)
            c.close()
        stop_cleanly(s)


def test_gateway_time_runs_out():
    """Behind a gateway, a client that reads nothing while its time to read after the upstream's end runs out gets
    the lines that had begun to go out, then the upstream's ERROR line as its last line and its closing frame: the
    cut keeps that line as it keeps the server's own."""
    up = gateway.Upstream()
    cases = [("plain", "plain", "cut1"), ("WebSocket", "text", "cut2")]
    with gateway.gateway_server([up]) as s:
        ending = []
        for name, listener, nick in cases:
            kind, c, peer = slow_relay(s, up, listener, nick)
            lines, error, sending = upstream_ends(peer, nick, 2 * FLOOD_LINES)
            ending.append((name, nick, kind, c, lines, error, sending))
        for name, nick, kind, c, lines, error, sending in ending:
            wait_log(s, "CLIENT_CLOSING_SLOW %s[" % nick)
            sending.join(WAIT)
            got = units(kind, read_to_end(c))
            received = check_ending(name, got, [("line", l) for l in lines], upstream_last_words(kind, error), False)
            check(received < len(lines), "%s: the queue was not cut" % name)
            print("%s: %d of %d lines, then the upstream's ERROR" % (name, received, len(lines)))
            c.close()
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
