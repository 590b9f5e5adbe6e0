"""End-to-end cases of the gateway: python3 gateway.py CASE. Each case starts a quorvane whose listeners relay to
upstream servers that the test itself plays (a listening socket on a free loopback port), so that it sees and
writes the exact bytes of the upstream side."""
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time

import ircd
import launch
from harness import WAIT, Irc, RawWebSocket, Server, make_certificate, stop_cleanly, whois_user_host, ws_frame

PASSWORD = "s3cret"
GATEWAY_NAME = "qgw"
TLS_FILES = 'tls-options { certificate "@DIR@/server.crt"; key "@DIR@/server.key"; }'
# How long a sender may go without room before the test takes it as held back (not a speed goal: the check is
# that a sender of far more than every queue on the way together can hold gets stuck at all).
HELD_SECONDS = 1.5


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Upstream:
    """A listening socket standing in for an IRC server; optionally TLS with the server's certificate."""

    def __init__(self, tls_files=None, host="127.0.0.1"):
        """Bound at once, listening from listen() on: the connections of the launcher's probes are refused. host
        is how the gateway names it."""
        self.host = host
        bind = "::1" if ":" in host else "127.0.0.1"
        self.port = launch.free_port(bind)
        self.sock = socket.socket(socket.AF_INET6 if ":" in bind else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((bind, self.port))
        self.sock.settimeout(WAIT)
        self.ctx = None
        self.server_names = []  # the SNI of each TLS connection
        if tls_files:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls_files)
            self.ctx.sni_callback = lambda s, name, c: self.server_names.append(name)

    def listen(self):
        self.sock.listen(16)

    def accept(self):
        conn, self.peer_address = self.sock.accept()
        conn.settimeout(WAIT)
        if self.ctx:
            conn = self.ctx.wrap_socket(conn, server_side=True)
        return Peer(conn)

    def nothing_waiting(self):
        """No connection came: a short poll, since a connection that is due has long been made by then."""
        return not select.select([self.sock], [], [], 0.3)[0]

    def close(self):
        self.sock.close()


class Peer(Irc):
    """The upstream's end of one relayed connection."""

    def __init__(self, sock):  # noqa: super().__init__ would connect
        self.sock = sock
        self.buf = b""

    def lines_until_closed(self):
        """The lines up to the gateway's close, which this end then answers with its own."""
        out = []
        while True:
            while b"\n" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    check(not self.buf, "an unended line at the close: %r" % self.buf)
                    self.sock.close()
                    return out
                self.buf += data
            line, self.buf = self.buf.split(b"\n", 1)
            out.append(line + b"\n")


class Client:
    """A client of one kind (plain, tls, text, binary, text-tls) that sends and receives whole lines as bytes."""

    def __init__(self, kind, port, headers="", host="127.0.0.1", rcvbuf=None):
        kind = {"proxied": "text"}.get(kind, kind)  # the listener of that name
        self.kind = kind
        self.ws = kind in ("text", "binary", "text-tls")
        if self.ws:
            self.c = RawWebSocket(port, headers=headers, tls=kind == "text-tls", rcvbuf=rcvbuf)
        else:
            self.c = Irc(port, tls=kind == "tls", host=host, rcvbuf=rcvbuf)

    def send(self, line):
        line = line.encode() if isinstance(line, str) else line
        if self.ws:
            self.c.sock.sendall(ws_frame(0x82 if self.kind == "binary" else 0x81, line))
        else:
            self.c.sock.sendall(line + b"\r\n")

    def recv(self):
        """The next line without its end; None once the server has closed (a close frame, or the end)."""
        if not self.ws:
            try:
                return self.c.raw_line().rstrip(b"\r\n")
            except AssertionError:
                return None
        try:
            while True:
                _, opcode, payload = self.c.frame()
                if opcode == 0x8:
                    return None
                if opcode in (0x1, 0x2):
                    check(opcode == (0x2 if self.kind == "binary" else 0x1), "frame type %d" % opcode)
                    return payload
        except AssertionError:
            return None

    def close(self):
        """A clean close: over TLS a close_notify first, else the session tickets left unread make it a reset."""
        if isinstance(self.c.sock, ssl.SSLSocket):
            try:
                self.c.sock.unwrap()
            except (ssl.SSLError, OSError):
                pass
        self.c.close()


def gateway_block(upstreams, extra="", password=PASSWORD):
    """A gateway "net" with the upstreams (an Upstream, a real server of ircd.py, or the port of one that is not
    there) and the WEBIRC password."""
    def entry(up):
        if isinstance(up, int):
            return "upstream { host 127.0.0.1; port %d; } " % up
        if isinstance(up, ircd.Upstream):
            return "upstream { host 127.0.0.1; port %d; } " % up.ports["irc"]
        return "upstream { host %s; port %d; %s} " % (up.host, up.port, "tls; " if up.ctx else "")
    ups = "".join(entry(up) for up in upstreams)
    return 'gateway net { %s webirc-password "%s"; webirc-gateway "%s"; %s }\n' % (ups, password,
                                                                                  GATEWAY_NAME, extra)


LISTENS = {
    "plain": "gateway net;",
    "tls": "gateway net; options { tls; } " + TLS_FILES,
    "text": "gateway net; options { websocket { type text; } }",
    "binary": "gateway net; options { websocket { type binary; } }",
    "text-tls": "gateway net; options { tls; websocket { type text; forward 127.0.0.1; } } " + TLS_FILES,
    "proxied": "gateway net; options { websocket { type text; forward 127.0.0.1; } }",
}


class GatewayServer(Server):
    """A quorvane with the gateway; once it runs and the launcher's probe of each listener has ended, the upstreams
    listen. log() is what came after."""

    def __init__(self, upstreams, extra, listens, ips):
        super().__init__(listens, extra=extra, ips=ips)
        self.upstreams = [up for up in upstreams if isinstance(up, Upstream)]
        make_certificate(self)

    def __enter__(self):
        super().__enter__()
        deadline = time.time() + WAIT
        while self.stderr().count(" CLIENT_DISCONNECTED ") < len(self.listens):
            check(time.time() < deadline, "the probes did not end:\n" + self.stderr())
            time.sleep(0.02)
        self.settled = len(self.stderr())
        for up in self.upstreams:
            up.listen()
        return self

    def log(self):
        return self.stderr()[self.settled:]


def gateway_server(upstreams, extra="", gateway_extra="", listens=None, ips=None, password=PASSWORD):
    return GatewayServer(upstreams, gateway_block(upstreams, gateway_extra, password) + extra, listens or LISTENS,
                         ips)


def certificate():
    """A throwaway certificate and key for a TLS upstream, in the temp dir of a server record that is never started
    (its dir.cleanup() removes them)."""
    holder = Server({})
    return holder, make_certificate(holder)


def webirc(host, ip, secure=False):
    return ("WEBIRC %s %s %s %s%s\r\n" % (PASSWORD, GATEWAY_NAME, host, ip, " secure" if secure else "")).encode()


def relayed(client, up, first_line=b"NICK n1"):
    """The client's first line starts its relay: the upstream's end of it, and the line the gateway sent before
    the client's (its WEBIRC), once the client's line has followed."""
    client.send(first_line)
    peer = up.accept()
    introduction = peer.raw_line()
    got = peer.raw_line()
    check(got == first_line + b"\r\n", "the client's first line after the introduction: %r" % got)
    return peer, introduction


def test_webirc_first():
    """The first line an upstream receives is WEBIRC with the client's address as the module left it, then the
    client's own lines unchanged."""
    up = Upstream()
    cases = [
        # name, listener, Forwarded header, WEBIRC line
        ("plain", "plain", None, webirc("127.0.0.1", "127.0.0.1")),
        ("TLS is secure", "tls", None, webirc("127.0.0.1", "127.0.0.1", True)),
        ("WebSocket text", "text", None, webirc("127.0.0.1", "127.0.0.1")),
        ("WebSocket binary", "binary", None, webirc("127.0.0.1", "127.0.0.1")),
        ("forwarded IPv4", "proxied", "for=203.0.113.7", webirc("203.0.113.7", "203.0.113.7")),
        ("forwarded IPv4-mapped is IPv4", "proxied", 'for="::ffff:203.0.113.8"', webirc("203.0.113.8", "203.0.113.8")),
        ("forwarded IPv6 with ':' first", "proxied", 'for="::5"', webirc("0::5", "0::5")),
        ("forwarded IPv6", "proxied", 'for="2001:db8::7"', webirc("2001:db8::7", "2001:db8::7")),
        ("TLS proxy that reported https", "text-tls", "for=192.0.2.1;proto=https", webirc("192.0.2.1", "192.0.2.1", True)),
        ("TLS proxy that reported http", "text-tls", "for=192.0.2.2;proto=http", webirc("192.0.2.2", "192.0.2.2")),
        ("plain proxy that reported https", "proxied", "for=192.0.2.3;proto=https",
         webirc("192.0.2.3", "192.0.2.3", True)),
        ("plain proxy that reported http", "proxied", "for=192.0.2.4;proto=http", webirc("192.0.2.4", "192.0.2.4")),
        ("TLS proxy that reported nothing", "text-tls", "for=192.0.2.5", webirc("192.0.2.5", "192.0.2.5")),
    ]
    with gateway_server([up]) as s:
        for name, listen, forwarded, want in cases:
            headers = "Forwarded: %s\r\n" % forwarded if forwarded else ""
            client = Client(listen, s.ports[listen], headers)
            client.send("NICK n1")
            client.send("USER u 0 * :Real Name")
            peer = up.accept()
            first = peer.raw_line()
            check(first == want, "%s: first line %r" % (name, first))
            check(peer.raw_line() == b"NICK n1\r\n", name)
            check(peer.raw_line() == b"USER u 0 * :Real Name\r\n", name)
            client.close()
            got = peer.lines_until_closed()
            check(got == [b"QUIT :Connection closed\r\n"], "%s: %r" % (name, got))
        stop_cleanly(s)
        err = s.log()
        check(err.count(" UPSTREAM_CONNECTED ") == len(cases), "one UPSTREAM_CONNECTED each:\n" + err)
        check("relayed through gateway net to upstream 127.0.0.1:%d (127.0.0.1:%d)" % (up.port, up.port) in err, err)


def test_webirc_hostname():
    """With lookups on, the hostname is the reverse name when it resolves back to the address."""
    name = socket.gethostbyaddr("127.0.0.1")[0]
    confirmed = "127.0.0.1" in socket.gethostbyname_ex(name)[2]
    up = Upstream()
    with gateway_server([up], extra="set { dns-lookups yes; }\n") as s:
        client = Client("plain", s.ports["plain"])
        peer, first = relayed(client, up)
        check(first == webirc(name if confirmed else "127.0.0.1", "127.0.0.1"), first)
        client.close()
        stop_cleanly(s)


def test_ipv6_client():
    """A client on ::1 is named 0::1 in WEBIRC, whose parameters cannot start with ':'."""
    up = Upstream()
    listens = {"plain6": "gateway net;"}
    with gateway_server([up], listens=listens, ips={"plain6": "::1"}) as s:
        client = Client("plain", s.ports["plain6"], host="::1")
        _, first = relayed(client, up)
        check(first == webirc("0::1", "0::1"), first)
        client.close()
        stop_cleanly(s)


def test_lines_both_ways():
    """Lines pass unchanged both ways, message tags and UTF-8 included; an upstream line longer than 512 bytes
    with its tags reaches a plain or binary client whole."""
    up = Upstream()
    to_upstream = [
        "@+draft/reply=abc;+typing=active PRIVMSG #chan :héllo wörld ✓".encode(),
        b"PRIVMSG #chan :trailing  spaces  ",
        b"CAP REQ :message-tags server-time",
    ]
    long_tags = b"@time=2026-12-23T18:00:00.000Z;+x=" + b"y" * 3000
    to_client = [
        "@time=2026-12-23T18:00:00.000Z :nick!u@h PRIVMSG #chan :ünïcödé ✓".encode(),
        b":irc.upstream.test 001 n1 :Welcome",
        long_tags + b" :irc.upstream.test NOTICE n1 :long",
    ]
    with gateway_server([up]) as s:
        for kind in ("plain", "tls", "text", "binary"):
            client = Client(kind, s.ports[kind])
            for line in to_upstream:
                client.send(line)
            peer = up.accept()
            peer.raw_line()  # WEBIRC
            for line in to_upstream:
                got = peer.raw_line()
                check(got == line + b"\r\n", "%s: upstream got %r" % (kind, got))
            for line in to_client:
                peer.sock.sendall(line + b"\r\n")
            for line in to_client:
                if kind == "text" and len(line) > 510:
                    continue  # a text frame carries one line of at most 510 bytes
                got = client.recv()
                check(got == line, "%s: client got %r" % (kind, got))
            client.close()
        stop_cleanly(s)


def test_upstream_unreachable():
    """No upstream answers: the client gets the ERROR line and is closed, and the log names the failure."""
    closed = launch.free_port()
    with gateway_server([closed]) as s:
        for kind in ("plain", "binary"):
            client = Client(kind, s.ports[kind])
            client.send("NICK n1")
            got = client.recv()
            check(got == b"ERROR :Closing Link: *[127.0.0.1] (Upstream server unreachable)", "%s: %r" % (kind, got))
            check(client.recv() is None, kind + ": closed after the ERROR")
        stop_cleanly(s)
        err = s.stderr()
        check("upstream 127.0.0.1:%d (127.0.0.1:%d) of gateway net failed: Connection refused" % (closed, closed) in err,
          err)


def test_second_upstream():
    """The first upstream refuses: the second is used, and so for every new client."""
    closed = launch.free_port()
    up = Upstream(host="localhost")
    with gateway_server([closed, up]) as s:
        for i in range(2):
            client = Client("plain", s.ports["plain"])
            peer, first = relayed(client, up)
            check(first == webirc("127.0.0.1", "127.0.0.1"), first)
            client.send("PING :%d" % i)
            check(peer.raw_line() == b"PING :%d\r\n" % i, "client %d" % i)
            client.close()
        stop_cleanly(s)
        check(s.log().count(" UPSTREAM_FAILED ") == 2, s.log())


def test_connect_timeout():
    """An upstream that takes the connection but never answers the TLS handshake is given up after connect-timeout,
    and the next one is used."""
    holder, files = certificate()
    silent = Upstream(files, host="localhost")  # the kernel takes the connection; nobody answers
    up = Upstream()
    listens = {"text": LISTENS["text"]}
    with gateway_server([silent, up], gateway_extra="connect-timeout 1;", listens=listens) as s:
        client = Client("text", s.ports["text"])
        _, first = relayed(client, up)
        check(first == webirc("127.0.0.1", "127.0.0.1"), first)
        client.close()
        stop_cleanly(s)
        check("upstream localhost:%d (127.0.0.1:%d) of gateway net failed: no answer within 1 s" % (silent.port,
              silent.port) in s.log(), s.log())
    holder.dir.cleanup()


def test_waiting_lines_bounded():
    """Lines wait while the upstream is not ready yet, but only within the class's receive queue (8k here)."""
    holder, files = certificate()
    silent = Upstream(files, host="localhost")
    listens = {"text": LISTENS["text"]}
    with gateway_server([silent], gateway_extra="connect-timeout 30;", listens=listens) as s:
        client = Client("text", s.ports["text"])
        for i in range(100):
            client.send("PRIVMSG #c :%03d %s" % (i, "w" * 100))
        got = client.recv()
        check(got == b"ERROR :Closing Link: *[127.0.0.1] (Excess Flood)", repr(got))
        stop_cleanly(s)
    holder.dir.cleanup()


def test_ipv6_upstream():
    """An upstream at an IPv6 address is connected to and named in brackets with its port."""
    up = Upstream(host="::1")
    with gateway_server([up]) as s:
        client = Client("text", s.ports["text"])
        _, first = relayed(client, up)
        check(first == webirc("127.0.0.1", "127.0.0.1"), first)
        client.close()
        stop_cleanly(s)
        check("to upstream [::1]:%d ([::1]:%d)" % (up.port, up.port) in s.log(), s.log())


def test_round_robin():
    """round-robin: each new client starts from the upstream after the one used last."""
    ups = [Upstream(), Upstream(), Upstream()]
    order = [0, 1, 2, 0, 1]
    listens = {"text": LISTENS["text"]}
    with gateway_server(ups, gateway_extra="balance round-robin;", listens=listens) as s:
        clients = []
        for i, want in enumerate(order):
            clients.append(Client("text", s.ports["text"]))
            _, first = relayed(clients[-1], ups[want])
            check(first.startswith(b"WEBIRC "), "client %d" % i)
            check(all(u.nothing_waiting() for u in ups), "client %d went to upstream %d alone" % (i, want))
        stop_cleanly(s)


def test_upstream_closes():
    """The upstream's ERROR is the client's last line, then the client is closed, and its reason names the end in
    the log: also when the upstream closed after it without its line end, or sent it with tags and a source."""
    up = Upstream()
    plain = b"ERROR :Closing Link: n1[127.0.0.1] (K-Lined)"
    endings = [
        ("with its line end", plain, b"\r\n"),
        ("without its line end", plain, b""),
        ("with tags and a source", b"@time=2026-12-25T00:00:00.000Z :irc.upstream.test " + plain, b"\r\n"),
    ]
    kinds = ("plain", "text", "binary")
    with gateway_server([up]) as s:
        for name, error, ending in endings:
            for kind in kinds:
                what = "%s, %s" % (kind, name)
                client = Client(kind, s.ports[kind])
                peer, _ = relayed(client, up)
                peer.sock.sendall(b":irc.upstream.test NOTICE * :bye\r\n" + error + ending)
                peer.sock.close()
                check(client.recv() == b":irc.upstream.test NOTICE * :bye", what)
                check(client.recv() == error, what)
                check(client.recv() is None, what + ": closed after the upstream's ERROR")
        stop_cleanly(s)
        ended = s.log().count("ended by the upstream: Closing Link: n1[127.0.0.1] (K-Lined)")
        check(ended == len(endings) * len(kinds), s.stderr())


def test_client_ends():
    """However the client ends, the upstream gets one QUIT with its reason and is closed."""
    up = Upstream()

    def quit_and_stay(client, peer):
        client.send("QUIT :gone fishing")
        check(peer.raw_line() == b"QUIT :gone fishing\r\n", "the QUIT")
        peer.sock.sendall(b"ERROR :Closing Link: n1[127.0.0.1] (Quit: gone fishing)\r\n")
        peer.sock.shutdown(socket.SHUT_WR)
        check(client.recv() == b"ERROR :Closing Link: n1[127.0.0.1] (Quit: gone fishing)", "the ERROR")
        check(client.recv() is None, "closed")
        return []

    def quit_and_close(client, peer):
        client.send("QUIT :gone fishing")
        client.close()
        return [b"QUIT :gone fishing\r\n"]

    def close_tcp(client, peer):
        client.close()
        return [b"QUIT :Connection closed\r\n"]

    def close_frame(client, peer):
        client.c.sock.sendall(ws_frame(0x88, b"\x03\xe8bye"))  # a close frame, code 1000 and "bye"
        while client.recv() is not None:
            pass
        return None  # the module's own reason

    cases = [
        ("QUIT, then the upstream's ERROR", "plain", quit_and_stay),
        ("QUIT and close at once", "plain", quit_and_close),
        ("TCP close", "plain", close_tcp),
        ("TCP close of a WebSocket", "binary", close_tcp),
        ("close frame", "text", close_frame),
    ]
    with gateway_server([up]) as s:
        for name, kind, end in cases:
            client = Client(kind, s.ports[kind])
            peer, _ = relayed(client, up)
            want = end(client, peer)
            got = peer.lines_until_closed()
            if want is None:
                check(len(got) == 1 and got[0].startswith(b"QUIT :"), "%s: %r" % (name, got))
            else:
                check(got == want, "%s: %r" % (name, got))
        stop_cleanly(s)


def push_until_held(sock, data):
    """Sends data without blocking until the peer takes no more for HELD_SECONDS; the bytes sent."""
    sock.setblocking(False)
    sent = 0
    while sent < len(data):
        if not select.select([], [sock], [], HELD_SECONDS)[1]:
            break
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            continue
    sock.setblocking(True)
    sock.settimeout(WAIT)
    return sent


def send_in_background(sock, data):
    t = threading.Thread(target=sock.sendall, args=(data,), daemon=True)
    t.start()
    return t


def numbered_lines(prefix, count):
    return b"".join(b"%s %08d %s\r\n" % (prefix, i, b"x" * 200) for i in range(count))


def test_bounded_queues():
    """A sender faster than its reader is held back on both sides, nothing is lost, and the client stays: its
    lines wait at the upstream's pace, the upstream's wait while the client's send queue (1 MB) is full."""
    up = Upstream()
    count = 60000  # about 13 MB each way, far more than the queues and socket buffers on the way hold
    with gateway_server([up]) as s:
        client = Client("plain", s.ports["plain"])
        peer, _ = relayed(client, up)
        data = numbered_lines(b"PRIVMSG #c :up", count)
        sent = push_until_held(client.c.sock, data)
        check(sent < len(data), "the gateway took all %d bytes of a client whose upstream reads nothing" % sent)
        rest = send_in_background(client.c.sock, data[sent:])
        got = b""
        while len(got) < len(data):
            chunk = peer.sock.recv(1 << 20)
            check(chunk, "the upstream connection closed")
            got += chunk
        rest.join(WAIT)
        check(got == data, "every byte of the client's arrived once, in order")

        down = numbered_lines(b":irc.upstream.test NOTICE n1 :down", count)
        sent = push_until_held(peer.sock, down)
        check(sent < len(down), "the gateway took all %d bytes for a client that reads nothing" % sent)
        rest = send_in_background(peer.sock, down[sent:])
        for i in range(count):
            line = client.c.raw_line()
            check(line == b":irc.upstream.test NOTICE n1 :down %08d %s\r\n" % (i, b"x" * 200), "line %d: %r" % (i, line))
        rest.join(WAIT)
        client.send("PING :still here")
        check(peer.raw_line() == b"PING :still here\r\n", "the client is still relayed")
        client.close()
        stop_cleanly(s)


def test_quit_reaches_busy_upstream():
    """A client that goes while its upstream still has lines on the way: the upstream gets the QUIT and a clean
    close, not a reset that would lose it."""
    up = Upstream()
    with gateway_server([up]) as s:
        client = Client("plain", s.ports["plain"])
        peer, _ = relayed(client, up)
        down = numbered_lines(b":irc.upstream.test NOTICE n1 :down", 60000)
        sent = push_until_held(peer.sock, down)
        check(sent < len(down), "the gateway took all %d bytes for a client that reads nothing" % sent)
        client.close()
        got = peer.lines_until_closed()
        check(len(got) == 1 and got[0].startswith(b"QUIT :"), repr(got))
        stop_cleanly(s)


def test_sigterm():
    """SIGTERM ends every relay with QUIT :Server shutting down."""
    up = Upstream()
    with gateway_server([up]) as s:
        peers = []
        clients = []
        for kind in ("plain", "text", "tls"):
            clients.append(Client(kind, s.ports[kind]))
            peers.append(relayed(clients[-1], up)[0])
        stop_cleanly(s, with_clients=True)
        for peer in peers:
            check(peer.lines_until_closed() == [b"QUIT :Server shutting down\r\n"], "the shutdown's QUIT")
        check(s.log().count("ended by the server: Server shutting down") == 3, s.log())


def test_rehash_keeps_relays():
    """A rehash to another upstream applies to new clients; a relayed client keeps its upstream."""
    first, second = Upstream(), Upstream()
    second.listen()
    with gateway_server([first]) as s:
        old = Client("plain", s.ports["plain"])
        old_peer, _ = relayed(old, first)
        with open(s.conf) as f:
            text = f.read()
        with open(s.conf, "w") as f:
            f.write(text.replace("port %d;" % first.port, "port %d;" % second.port))
        marks = s.stderr().count("REHASH_DONE")
        s.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + WAIT
        while s.stderr().count("REHASH_DONE") == marks:
            check(time.time() < deadline, "no rehash:\n" + s.stderr())
            time.sleep(0.05)
        new = Client("plain", s.ports["plain"])
        _, introduction = relayed(new, second)
        check(introduction.startswith(b"WEBIRC "), "the new client is relayed to the new upstream")
        old.send("PRIVMSG #c :still the first")
        check(old_peer.raw_line() == b"PRIVMSG #c :still the first\r\n", "the old relay stays")
        old_peer.sock.sendall(b":a PRIVMSG n1 :back\r\n")
        check(old.recv() == b":a PRIVMSG n1 :back", "the old relay stays both ways")
        check(first.nothing_waiting(), "nobody new on the first upstream")
        old.close()
        new.close()
        stop_cleanly(s)


def test_tls_upstream():
    """A TLS upstream gets SNI; its certificate is checked unless verify-certificate is no, and a certificate
    outside the system store makes the upstream unreachable."""
    holder, (crt, key) = certificate()
    for verify, reached in (("no", True), ("yes", False)):
        up = Upstream((crt, key), host="localhost")
        with gateway_server([up], gateway_extra="verify-certificate %s;" % verify) as s:
            client = Client("plain", s.ports["plain"])
            if reached:
                peer, first = relayed(client, up)
                check(first == webirc("127.0.0.1", "127.0.0.1"), first)
                check(up.server_names == ["localhost"], "SNI %r" % up.server_names)
                peer.sock.sendall(b":irc.upstream.test 001 n1 :Welcome\r\n")
                check(client.recv() == b":irc.upstream.test 001 n1 :Welcome", "over TLS")
            else:
                client.send("NICK n1")
                try:
                    up.accept().raw_line()
                except (ssl.SSLError, OSError, AssertionError):
                    pass
                got = client.recv()
                check(got == b"ERROR :Closing Link: *[127.0.0.1] (Upstream server unreachable)", repr(got))
            client.close()
            stop_cleanly(s)
            check(reached or "certificate not trusted" in s.log(), s.log())
        up.close()
    holder.dir.cleanup()


def test_client_webirc_dropped():
    """The gateway alone introduces its clients: a client's own WEBIRC line never reaches the upstream, whatever its
    case, its tags, its source or where it comes, and is logged once for each client that sent one."""
    spoof = "WEBIRC %s %s 198.51.100.66 198.51.100.66" % (PASSWORD, GATEWAY_NAME)
    cases = [
        # name, listener, the client's lines, those the upstream gets after the gateway's WEBIRC
        ("first of all", "plain", [spoof, "NICK n1"], ["NICK n1"]),
        ("in lower case", "text", [spoof.lower(), "NICK n1"], ["NICK n1"]),
        ("in mixed case after registering", "binary", ["NICK n1", "USER u 0 * :r", "WeBiRc" + spoof[6:]],
         ["NICK n1", "USER u 0 * :r"]),
        ("with tags", "tls", ["@+draft/x=1 " + spoof, "NICK n1"], ["NICK n1"]),
        ("with a source", "plain", [":n1 " + spoof, "NICK n1"], ["NICK n1"]),
        ("tags, source and runs of spaces", "text", ["@a=b  :n1   " + spoof, "NICK n1"], ["NICK n1"]),
        ("after leading spaces", "plain", ["   " + spoof, "NICK n1"], ["NICK n1"]),
        ("twice, around others", "binary", [spoof, "NICK n1", spoof, "USER u 0 * :r"], ["NICK n1", "USER u 0 * :r"]),
    ]
    passing = ("WEBIRCX a b c d", "PRIVMSG #c :WEBIRC in the text", "@x=WEBIRC NICK n2", ":WEBIRC NICK n3")
    cases.append(("a word that is not the command", "plain", ["NICK n1"] + list(passing), ["NICK n1"] + list(passing)))
    up = Upstream()
    with gateway_server([up]) as s:
        for name, kind, lines, want in cases:
            client = Client(kind, s.ports[kind])
            for line in lines + ["PING :end"]:
                client.send(line)
            peer = up.accept()
            check(peer.raw_line() == webirc("127.0.0.1", "127.0.0.1", kind == "tls"), name + ": the gateway's WEBIRC")
            got = []
            while not got or got[-1] != "PING :end":
                got.append(peer.raw_line().decode().rstrip("\r\n"))
            check(got == want + ["PING :end"], "%s: the upstream got %r" % (name, got))
            client.close()
            peer.lines_until_closed()
        stop_cleanly(s)
        log = s.log()
        dropped = [l for l in log.splitlines() if " CLIENT_WEBIRC_DROPPED " in l]
        check(len(dropped) == len(cases) - 1, "one log line for each client that sent WEBIRC:\n" + log)
        check(all("the WEBIRC line of the client at 127.0.0.1" in l for l in dropped), log)


def test_silent_clients_cost_no_upstream():
    """Connections that say nothing (plain, TLS, WebSocket after its handshake) open no upstream connection and end
    at the registration timeout; the first line of a client starts its relay."""
    up = Upstream()
    with gateway_server([up], extra="set { registration-timeout 2; }\n") as s:
        silent = [Client(kind, s.ports[kind]) for kind in ("plain", "text", "binary", "tls") for _ in range(20)]
        for client in silent:
            got = client.recv()
            check(got == b"ERROR :Closing Link: *[127.0.0.1] (Registration timeout)",
                  "%s: %r" % (client.kind, got))
        check(up.nothing_waiting(), "a silent client reached the upstream")
        speaking = Client("text", s.ports["text"])
        _, first = relayed(speaking, up, b"CAP LS 302")
        check(first == webirc("127.0.0.1", "127.0.0.1"), first)
        speaking.close()
        stop_cleanly(s)
        check(s.log().count(" UPSTREAM_CONNECTED ") == 1, s.log())


def test_nick_in_logs_and_error():
    """The client is named by the nick it asked for until the network welcomes it, then by the welcome's nick and
    the network's renames of it, in the log lines and in its ERROR line once the upstream has closed."""
    welcome = ":irc.upstream.test 001 n1 :Welcome"
    cases = [
        # name, client's lines, upstream's lines, client's lines after those, the nick
        ("the nick asked for", ["NICK n1", "USER u 0 * :r"], [], [], "n1"),
        ("asked for as a trailing parameter", ["NICK :n5"], [], [], "n5"),
        ("the last one asked for", ["NICK n1", "NICK n7"], [], [], "n7"),
        ("the welcome's nick", ["NICK n1"], [":irc.upstream.test 001 N1x :Welcome"], [], "N1x"),
        ("renamed by the network", ["NICK n1"], [welcome, ":n1!u@h NICK :n2"], [], "n2"),
        ("renamed with tags", ["NICK n1"], [welcome, "@time=2026-12-25T00:00:00.000Z :N1!u@h NICK n6"], [], "n6"),
        ("another user renamed", ["NICK n1"], [welcome, ":n9!u@h NICK :n10"], [], "n1"),
        ("asked for after the welcome", ["NICK n1"], [welcome], ["NICK n3"], "n1"),
        ("a nick with a space is none", ["NICK :a b"], [], [], "*"),
        ("a nick with a control byte is none", ["NICK n1", "NICK a\x1bb"], [], [], "n1"),
        ("an endless nick is none", ["NICK " + "n" * 65], [], [], "*"),
    ]
    up = Upstream()
    with gateway_server([up]) as s:
        for name, first, down, after, nick in cases:
            client = Client("text", s.ports["text"])
            for line in first:
                client.send(line)
            peer = up.accept()
            for line in [webirc("127.0.0.1", "127.0.0.1")] + [l.encode() + b"\r\n" for l in first]:
                check(peer.raw_line() == line, name + ": the client's lines")
            for line in down:
                peer.sock.sendall(line.encode() + b"\r\n")
                check(client.recv() == line.encode(), name + ": the upstream's lines")
            for line in after:
                client.send(line)
                check(peer.raw_line() == line.encode() + b"\r\n", name + ": the later lines")
            peer.sock.close()
            got = client.recv()
            want = "ERROR :Closing Link: %s[127.0.0.1] (Upstream closed the connection)" % nick
            check(got == want.encode(), "%s: %r" % (name, got))
            check(client.recv() is None, name + ": closed")
        stop_cleanly(s)
        log = s.log()
        check(" n1[127.0.0.1]: relayed through gateway net " in log, log)
        check(" n2[127.0.0.1]: relay to upstream " in log, log)


def test_user_line_templates():
    """The USER line's username and real name come from the gateway's templates, with the client's address in hex,
    its nick and its host, and nothing a client writes in its nick can add a word or a line; the upstream's
    password follows WEBIRC as PASS, and the connection comes from the upstream's bind address."""
    up = Upstream()
    block = ('gateway net { upstream { host 127.0.0.1; port %d; password up-pass; bind 127.0.0.2; } '
             'webirc-password "%s"; webirc-gateway "%s"; username "w%%i-%%n"; realname "%%n at %%h (%%%%)"; }\n'
             % (up.port, PASSWORD, GATEWAY_NAME))
    cases = [
        # name, listener, Forwarded header, the client's lines, the USER line the upstream gets
        ("the address, nick and host", "plain", None, ["NICK n1", "USER u 0 * :Real Name"],
         "USER w7f000001-n1 0 * :n1 at 127.0.0.1 (%)"),
        ("a forwarded IPv6 address", "proxied", 'for="2001:db8::7"', ["NICK n2", "USER u 8 * :R"],
         "USER w20010db8000000000000000000000007-n2 8 * :n2 at 2001:db8::7 (%)"),
        ("USER before NICK", "text", None, ["USER u 0 * :R", "NICK n3"], "USER w7f000001- 0 * :* at 127.0.0.1 (%)"),
        ("a nick a username cannot hold", "binary", None, ["NICK N[x]^", "USER u 0 * :R"],
         "USER w7f000001-Nx 0 * :N[x]^ at 127.0.0.1 (%)"),
        ("a nick with a space names nobody", "plain", None, ["NICK :a b", "USER u 0 * :R"],
         "USER w7f000001- 0 * :* at 127.0.0.1 (%)"),
        ("a USER line of too few words as it is", "plain", None, ["NICK n4", "USER u 0 *"], "USER u 0 *"),
    ]
    with GatewayServer([up], block, LISTENS, None) as s:
        for name, kind, forwarded, lines, want in cases:
            client = Client(kind, s.ports[kind], "Forwarded: %s\r\n" % forwarded if forwarded else "")
            for line in lines:
                client.send(line)
            peer = up.accept()
            check(up.peer_address[0] == "127.0.0.2", "%s: from %r" % (name, up.peer_address))
            check(peer.raw_line().startswith(b"WEBIRC "), name + ": WEBIRC first")
            check(peer.raw_line() == b"PASS up-pass\r\n", name + ": then PASS")
            got = [peer.raw_line().decode().rstrip("\r\n") for _ in lines]
            user = [l for l in got if l.startswith("USER ")]
            check(user == [want], "%s: %r" % (name, got))
            client.close()
            peer.lines_until_closed()
        stop_cleanly(s)


def test_throttle():
    """With throttle N a client's lines reach the upstream a second's worth at once, then one each 1/N s, all of
    them and in order; the lines it holds count toward the class's recvq; a QUIT among them still reaches the
    upstream with its reason when the client goes."""
    up = Upstream()
    with gateway_server([up], gateway_extra="throttle 10;") as s:
        client = Client("plain", s.ports["plain"])
        peer, _ = relayed(client, up)
        lines = [b"PRIVMSG #c :%02d" % i for i in range(25)]
        sent = time.monotonic()
        client.c.sock.sendall(b"".join(line + b"\r\n" for line in lines))
        for line in lines:
            check(peer.raw_line() == line + b"\r\n", "line %r in order" % line)
        # At most a second's worth (ten lines, the NICK's among them) goes at once; each of the fifteen or more
        # after them waits its 1/10 s, so the gateway cannot have sent the last one sooner.
        took = time.monotonic() - sent
        check(took >= 1.35, "the last line came %.2f s after the lines were sent" % took)

        client.c.sock.sendall(b"".join(b"PRIVMSG #c :held %02d\r\n" % i for i in range(15)) + b"QUIT :gone fishing\r\n")
        client.close()
        got = peer.lines_until_closed()
        check(got[-1] == b"QUIT :gone fishing\r\n", "the held QUIT with its reason: %r" % got[-3:])

        flooder = Client("plain", s.ports["plain"])
        peer, _ = relayed(flooder, up)
        flooder.c.sock.sendall(b"".join(b"PRIVMSG #c :%04d %s\r\n" % (i, b"f" * 80) for i in range(120)))
        got = flooder.recv()
        while got is not None and not got.startswith(b"ERROR "):
            got = flooder.recv()
        check(got == b"ERROR :Closing Link: n1[127.0.0.1] (Excess Flood)", repr(got))
        flooder.close()
        peer.lines_until_closed()
        stop_cleanly(s)


def slow_reader(client, count):
    """Reads count lines from the client in small amounts with a pause after each, as a client on a slow link
    would; the lines."""
    sock = client.c.sock
    buf = client.c.buf if hasattr(client.c, "buf") else b""
    got = []
    while len(got) < count:
        if client.ws:
            line = client.recv()
            check(line is not None, "closed after %d lines" % len(got))
            got.append(line)
            if len(got) % 16 == 0:
                time.sleep(0.002)
            continue
        while b"\n" not in buf:
            data = sock.recv(4096)
            check(data, "closed after %d lines" % len(got))
            buf += data
            time.sleep(0.002)
        line, buf = buf.split(b"\n", 1)
        got.append(line.rstrip(b"\r"))
    client.c.buf = buf
    return got


def test_flood_to_slow_reader():
    """A channel flood from the upstream toward a client that reads slowly but reads: the gateway takes from the
    upstream only what the client's send queue (32k here) has room for, so the client gets every line and stays,
    also when a text client's UTF-8 repair makes each line three times as long; when the upstream ends the flood
    with its ERROR and closes, the client still gets every line, then the ERROR."""
    up = Upstream()
    count = 4000  # about 1 MB a client: thirty times its send queue
    error = b"ERROR :Closing Link: n1[127.0.0.1] (Flooded)"
    cases = [
        # name, listener, the text of line i, the text the client gets, whether the upstream then closes
        ("plain", "plain", lambda i: b"PRIVMSG #flood :%06d %s" % (i, b"x" * 240), None, False),
        ("binary WebSocket", "binary", lambda i: b"PRIVMSG #flood :%06d %s" % (i, b"y" * 240), None, False),
        ("text WebSocket with invalid UTF-8", "text", lambda i: b"PRIVMSG #flood :%06d %s" % (i, b"\xff" * 120),
         lambda line: line.decode("utf-8", "replace").encode(), False),
        ("plain, then the upstream's ERROR", "plain", lambda i: b"PRIVMSG #flood :%06d %s" % (i, b"z" * 240), None,
         True),
        ("text WebSocket, then the upstream's ERROR", "text", lambda i: b"PRIVMSG #flood :%06d %s" % (i, b"\xfe" * 120),
         lambda line: line.decode("utf-8", "replace").encode(), True),
    ]
    listens = {kind: LISTENS[kind] + " class small;" for _, kind, _, _, _ in cases}
    with gateway_server([up], extra="class small { sendq 32k; }\n", listens=listens) as s:
        for name, kind, text, repaired, closes in cases:
            client = Client(kind, s.ports[kind])
            peer, _ = relayed(client, up)
            lines = [b":nick!u@h " + text(i) for i in range(count)]
            data = b"".join(line + b"\r\n" for line in lines) + (error + b"\r\n" if closes else b"")

            def flood():
                peer.sock.sendall(data)
                if closes:
                    peer.sock.close()
            sender = threading.Thread(target=flood, daemon=True)
            sender.start()
            got = slow_reader(client, count + closes)
            sender.join(WAIT)
            for i, line in enumerate(lines):
                want = repaired(line) if repaired else line
                check(got[i] == want, "%s: line %d: %r" % (name, i, got[i][:80]))
            if closes:
                check(got[-1] == error, "%s: the upstream's ERROR last: %r" % (name, got[-1]))
                check(client.recv() is None, name + ": closed after the ERROR")
                continue
            client.send("PING :still here")
            check(peer.raw_line() == b"PING :still here\r\n", name + ": the client is still relayed")
            client.close()
            peer.lines_until_closed()
        stop_cleanly(s)
        check("Max SendQ exceeded" not in s.log(), s.log())


def test_stalled_reader():
    """A client that reads nothing while its upstream waits for room in its send queue is ended once the queue has
    not moved for twice its class's pingfreq, as a client that reads nothing would be without a gateway: the
    upstream gets its QUIT."""
    up = Upstream()
    kinds = ("plain", "text")
    listens = {kind: LISTENS[kind] + " class stalled;" for kind in kinds}
    line = b":nick!u@h PRIVMSG #flood :" + b"s" * 240 + b"\r\n"
    with gateway_server([up], extra="class stalled { sendq 32k; pingfreq 1; }\n", listens=listens) as s:
        for kind in kinds:
            client = Client(kind, s.ports[kind], rcvbuf=4096)
            peer, _ = relayed(client, up)

            def flood():
                try:
                    while True:
                        peer.sock.sendall(line * 64)
                except OSError:
                    pass  # the gateway has closed its end
            threading.Thread(target=flood, daemon=True).start()
            got = peer.lines_until_closed()
            check(got == [b"QUIT :Max SendQ exceeded\r\n"], "%s: %r" % (kind, got))
            client.close()
        stop_cleanly(s)


def real_upstream(kind):
    """Through the gateway to an IRC server from Debian: WebSocket users register, a user connected straight to
    it sees their address (the forwarded one behind a trusted proxy) in WHOIS, and messages pass both ways."""
    spoof = "WEBIRC %s evil 198.51.100.66 198.51.100.66" % ircd.WEBIRC_PASSWORD
    cases = [
        # name, listener, Forwarded header, the host the upstream shows, the client's lines before NICK
        ("WebSocket text", "text", None, "127.0.0.1", []),
        ("WebSocket binary", "binary", None, "127.0.0.1", []),
        ("behind a trusted proxy", "proxied", "for=203.0.113.9;proto=https", "203.0.113.9", []),
        ("a WEBIRC of the client's own", "text", None, "127.0.0.1", [spoof]),
    ]
    with ircd.KINDS[kind]("irc1.e2e.test") as network:
        watcher = Irc(network.ports["irc"])
        watcher.register("watcher")
        watcher.send("JOIN #web")
        watcher.expect_numeric("366")
        listens = {name: LISTENS[name] for _, name, _, _, _ in cases}
        with gateway_server([network], listens=listens, password=ircd.WEBIRC_PASSWORD) as s:
            for n, (name, listen, forwarded, host, before) in enumerate(cases):
                nick = "web%d" % n
                client = Client(listen, s.ports[listen], "Forwarded: %s\r\n" % forwarded if forwarded else "")
                for line in before:
                    client.send(line)
                client.send("NICK " + nick)
                client.send("USER w 0 * :Web user")
                while b" 001 " not in (client.recv() or b" 001 "):
                    pass
                seen = whois_user_host(watcher, nick)[1]
                check(seen == host, "%s %s: WHOIS shows %r, want %r" % (kind, name, seen, host))
                client.send("JOIN #web")
                watcher.expect(lambda l: l.startswith(":%s!" % nick) and " JOIN " in l, name + ": the join")
                client.send("PRIVMSG #web :grüße ✓ 😀")
                got = watcher.expect(lambda l: " PRIVMSG #web " in l, name + ": the message")
                check(got.endswith(" :grüße ✓ 😀"), "%s %s: %r" % (kind, name, got))
                watcher.send("PRIVMSG #web :ответ ✓")
                while True:
                    line = client.recv()
                    check(line is not None, "%s %s: closed" % (kind, name))
                    if b" PRIVMSG #web " in line:
                        break
                check(line.endswith(" :ответ ✓".encode()), "%s %s: %r" % (kind, name, line))
                client.send("QUIT :bye")
                watcher.expect(lambda l: l.startswith(":%s!" % nick) and " QUIT " in l, name + ": the quit")
                client.close()
            stop_cleanly(s)


def test_real_upstream_ngircd():
    real_upstream("ngircd")


def test_real_upstream_inspircd():
    real_upstream("inspircd")


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
