"""Connection limits end to end: class::maxperip (an IPv6 address by its /64, a proxied client by the address its
proxy forwards) and class::maxclients: python3 limits.py CASE."""
import re
import socket
import sys
import time

from harness import WAIT, Irc, Server, WsIrc, stop_cleanly

PER_IP = "Too many connections from your IP"
FULL = "This server is full"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def wait_log(server, pred, what):
    """Waits for the server's log to show something, within the harness's time for any expectation."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        if pred(server.stderr()):
            return
        time.sleep(0.02)
    raise AssertionError("no %s in the log:\n%s" % (what, server.stderr()))


def settled(server):
    """The harness's probe connections, one per listener, are gone and counted no more."""
    wait_log(server, lambda err: err.count(" disconnected: ") >= len(server.ports), "end of the probes")


def refused_at_once(port, reason):
    """A connection that says nothing gets the ERROR and is closed, before any registration."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    check(re.fullmatch(rb"ERROR :Closing Link: \*\[127\.0\.0\.1\] \(%s\)\r\n" % reason.encode(), data),
          "refusal %r" % data)


def quit_and_wait(client):
    """QUIT, then read to the end: the server counts a client no more once it has closed its connection."""
    client.send("QUIT :bye")
    try:
        while True:
            client.line()
    except AssertionError:
        pass


def refused_after_handshake(client, ip, reason):
    """A client behind the trusted proxy hears its refusal right after the 101 that its WebSocket client got, with
    nothing sent: the ERROR line as a frame, then the closing frame 1008."""
    got = client.line()
    check(got == "ERROR :Closing Link: *[%s] (%s)" % (ip, reason), "%s: %r" % (ip, got))
    fin, opcode, payload = client.ws.frame()
    check(fin and opcode == 0x8 and payload[:2] == b"\x03\xf0", "closing frame %d %r" % (opcode, payload))


def test_maxperip_plain():
    """Without a trusted proxy the address is known at the accept: WebSocket listeners refuse there as plain ones
    do, before any handshake."""
    extra = "class limited { sendq 1m; recvq 8k; pingfreq 90; maxperip 2; }\n"
    listens = {"irc": "class limited;", "text": "class limited; options { websocket { type text; } }",
               "binary": "class limited; options { websocket { type binary; } }"}
    with Server(listens, extra=extra) as s:
        settled(s)
        first, second = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        first.register("first")
        second.register("second")
        refused_at_once(s.ports["irc"], PER_IP)
        check("CONNECTION_LIMIT refused 127.0.0.1: 3 connections from 127.0.0.1, class limited allows 2" in s.stderr(),
              "the refusal is logged:\n" + s.stderr())
        refused_at_once(s.ports["text"], PER_IP)
        refused_at_once(s.ports["binary"], PER_IP)
        quit_and_wait(first)
        again = WsIrc(s.ports["text"], "text.ircv3.net", 0x1)
        again.register("again")
        refused_at_once(s.ports["irc"], PER_IP)
        stop_cleanly(s)


# Clients through the trusted proxy (all from 127.0.0.1) in order, each kept connected: the address the proxy
# forwards, and whether it is let in under maxperip 2.
FORWARDED = [
    ("first from 192.0.2.7", "192.0.2.7", True),
    ("second from 192.0.2.7", "192.0.2.7", True),
    ("third from 192.0.2.7 refused", "192.0.2.7", False),
    ("another address is welcome though the proxy has more", "192.0.2.8", True),
    ("first of a /64", "2001:db8:1:2::1", True),
    ("second of the same /64", "2001:db8:1:2:ffff::9", True),
    ("third of the same /64 refused", "2001:db8:1:2:abcd::3", False),
    ("the next /64 is welcome", "2001:db8:1:3::1", True),
    ("an IPv4-mapped address counts as its IPv4 address", "::ffff:192.0.2.7", False),
]


def proxied(s, ip):
    headers = "Forwarded: for=%s;proto=http\r\n" % ip
    return WsIrc(s.ports["proxied"], "text.ircv3.net", 0x1, headers)


def test_maxperip_forwarded():
    extra = "class proxied { sendq 1m; recvq 8k; pingfreq 90; maxperip 2; }\n"
    listen = "class proxied; options { websocket { type text; forward 127.0.0.1; } }"
    with Server({"proxied": listen}, extra=extra) as s:
        settled(s)
        kept = []
        for i, (name, ip, welcome) in enumerate(FORWARDED):
            client = proxied(s, ip)
            if not welcome:
                refused_after_handshake(client, ip, PER_IP)
                check("CONNECTION_LIMIT refused %s: 3 connections from " % ip in s.stderr(), name + " is logged")
                continue
            client.register("p%d" % i)
            kept.append((ip, client))
        # One of 192.0.2.7 leaves: its forwarded address, not the proxy's, has room again.
        quit_and_wait(kept[0][1])
        back = proxied(s, "192.0.2.7")
        back.register("back")
        refused_after_handshake(proxied(s, "192.0.2.7"), "192.0.2.7", PER_IP)
        stop_cleanly(s)


def test_maxclients():
    extra = "class small { sendq 1m; recvq 8k; pingfreq 90; maxclients 2; }\n"
    listens = {"small": "class small;", "other": "", "ws": "class small; options { websocket { type text; } }"}
    with Server(listens, extra=extra) as s:
        settled(s)
        one, two = Irc(s.ports["small"]), Irc(s.ports["small"])
        one.register("one")
        two.register("two")
        refused_at_once(s.ports["small"], FULL)
        check("CONNECTION_LIMIT refused 127.0.0.1: class small allows 2 clients" in s.stderr(), "logged")
        refused_at_once(s.ports["ws"], FULL)
        # Another class has its own room.
        Irc(s.ports["other"]).register("three")
        quit_and_wait(one)
        Irc(s.ports["small"]).register("four")
        stop_cleanly(s)


def test_maxperip_through_a_gateway():
    """A gateway's client behind its trusted proxy counts by the forwarded address, checked before it is relayed:
    the refused one never reaches the upstream."""
    import gateway
    up = gateway.Upstream()
    listens = {"proxied": "class proxied; " + gateway.LISTENS["proxied"]}
    extra = "class proxied { sendq 1m; recvq 8k; pingfreq 90; maxperip 1; }\n"
    with gateway.gateway_server([up], extra=extra, listens=listens) as s:
        first = gateway.Client("proxied", s.ports["proxied"], "Forwarded: for=203.0.113.9\r\n")
        first.send(b"NICK a")
        relayed = up.accept()  # kept open: the relay lasts as long as its upstream connection
        check(relayed.raw_line() == gateway.webirc("203.0.113.9", "203.0.113.9"), "the first is relayed")
        # Refused as soon as its handshake names the address, before it says anything.
        second = gateway.Client("proxied", s.ports["proxied"], "Forwarded: for=203.0.113.9\r\n")
        got = second.recv()
        check(got == b"ERROR :Closing Link: *[203.0.113.9] (%s)" % PER_IP.encode(), "the second: %r" % got)
        other = gateway.Client("proxied", s.ports["proxied"], "Forwarded: for=203.0.113.10\r\n")
        other.send(b"NICK c")
        # The next connection the upstream sees is the other address's: the refused client made none.
        relayed_other = up.accept()
        check(relayed_other.raw_line() == gateway.webirc("203.0.113.10", "203.0.113.10"), "the other is relayed")
        stop_cleanly(s)


# set::maxchannels 2: each JOIN in order and the reply it gets.
JOINS = [
    ("first channel", "JOIN #a", r"^:chan!\S+ JOIN #a$"),
    ("second channel", "JOIN #b", r"^:chan!\S+ JOIN #b$"),
    ("third refused", "JOIN #c", r"^:irc\.e2e\.test 405 chan #c :You have joined too many channels$"),
    ("one of a list refused", "JOIN #b,#d", r"^:irc\.e2e\.test 405 chan #d :You have joined too many channels$"),
    ("room after a PART", "PART #a\r\nJOIN #c", r"^:chan!\S+ JOIN #c$"),
    ("full again", "JOIN #a", r"^:irc\.e2e\.test 405 chan #a :You have joined too many channels$"),
]


def test_maxchannels():
    with Server({"irc": ""}, extra="set { maxchannels 2; }\n") as s:
        client = Irc(s.ports["irc"])
        client.send("NICK chan")
        client.send("USER u 0 * :r")
        isupport = client.expect(lambda l: " 005 " in l and "CHANLIMIT=" in l, "CHANLIMIT")
        check(" CHANLIMIT=#:2 " in isupport, isupport)
        client.expect(lambda l: l.split(" ")[1] in ("376", "422"), "end of MOTD")
        for name, line, want in JOINS:
            client.send(line)
            got = client.expect(lambda l: " JOIN " in l or " 405 " in l, "the answer to " + line)
            check(re.search(want, got), "%s: want %r, got %r" % (name, want, got))
            client.send("PING :done")
            client.expect(lambda l: l.endswith(":done"), "PONG")
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
