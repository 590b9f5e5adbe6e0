"""Listeners behind a load balancer that sends the PROXY protocol header (version 1 text, version 2 binary), played by
a raw client: the header's address is the client's, before TLS and the WebSocket handshake; bad headers end the
connection with a log line that says why: python3 proxy.py CASE."""
import socket
import struct
import sys
import time

from harness import WAIT, Irc, Server, WsIrc, make_certificate, stop_cleanly
from haproxy import Haproxy

V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
TLS = "tls-options { certificate \"@DIR@/server.crt\"; key \"@DIR@/server.key\"; }"
EXTRA = "class balanced { sendq 1m; recvq 8k; pingfreq 90; maxperip 1; }\n"
LISTENS = {
    "plain": "class balanced; options { proxy-protocol { from 127.0.0.1; } }",
    "tls": "class balanced; options { tls; proxy-protocol { from 10.0.0.0/8; from 127.0.0.0/8; } } " + TLS,
    "ws": "class balanced; options { proxy-protocol { from 127.0.0.1; } websocket { type text; forward 127.0.0.1; } }",
    "unlisted": "options { proxy-protocol { from 192.0.2.1; } }",
}


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def v1(source, family="TCP4", destination="127.0.0.1"):
    return ("PROXY %s %s %s 51234 6667\r\n" % (family, source, destination)).encode()


def v2(command, family, block):
    """Signature, version 2 with the command, the family and transport byte, the length, the rest."""
    return V2_SIGNATURE + bytes([0x20 | command, family]) + struct.pack("!H", len(block)) + block


def v2_tcp4(source, tlvs=b""):
    block = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack("!HH", 51234, 6667)
    return v2(0x1, 0x11, block + tlvs)


def v2_tcp6(source):
    block = socket.inet_pton(socket.AF_INET6, source) + socket.inet_pton(socket.AF_INET6, "::1")
    return v2(0x1, 0x21, block + struct.pack("!HH", 51234, 6667))


V2_LOCAL = v2(0x0, 0x00, b"")
# SSL TLV (0x20): client byte 0x01, the client reached the balancer over TLS; verify 0.
SSL_TLV = b"\x20\x00\x05\x01\x00\x00\x00\x00"


def balanced(port, header, tls=False, source="127.0.0.1"):
    """A client whose connection starts with a balancer's header, then TLS or plain IRC."""
    return Irc(port, tls, preamble=header, source=source)


def balanced_ws(port, header, headers="", source="127.0.0.1"):
    """A WebSocket client of a text listener whose connection starts with a balancer's header."""
    return WsIrc(port, None, 0x1, headers, preamble=header, source=source)


def whois(client, nick):
    """The host WHOIS shows for nick, and whether it is secure (671)."""
    client.send("WHOIS " + nick)
    host, secure = None, False
    while True:
        words = client.line().split(" ")
        if words[1] == "311":
            host = words[5]
        secure = secure or words[1] == "671"
        if words[1] == "318":
            return host, secure


# Each client through its listener, kept connected: the header, the host WHOIS shows, whether it is secure.
HEADERS = [
    ("v1 TCP4", "plain", v1("203.0.113.1"), "203.0.113.1", False),
    ("v1 TCP6", "plain", v1("2001:db8:1::2", "TCP6", "::1"), "2001:db8:1::2", False),
    ("v2 TCP4", "plain", v2_tcp4("203.0.113.3"), "203.0.113.3", False),
    ("v2 TCP6", "plain", v2_tcp6("2001:db8:2::4"), "2001:db8:2::4", False),
    ("v2 LOCAL keeps the balancer's address", "plain", V2_LOCAL, "127.0.0.1", False),
    ("v2 SSL TLV of a balancer that ended TLS", "plain", v2_tcp4("203.0.113.5", SSL_TLV), "203.0.113.5", True),
    ("v2 before TLS", "tls", v2_tcp4("203.0.113.6"), "203.0.113.6", True),
    ("v1 before TLS", "tls", v1("203.0.113.7"), "203.0.113.7", True),
]


def test_headers():
    s = Server(LISTENS, extra=EXTRA)
    make_certificate(s)
    with s:
        kept = []
        for i, (name, listener, header, host, secure) in enumerate(HEADERS):
            client = balanced(s.ports[listener], header, tls=listener == "tls")
            client.register("b%d" % i)
            check(whois(client, "b%d" % i) == (host, secure), "%s: %r" % (name, whois(client, "b%d" % i)))
            if host != "127.0.0.1":
                logged = "connection from %s on port %d through 127.0.0.1" % (host, s.ports[listener])
                check(logged in s.stderr(), "%s: the connect line names the client" % name)
            kept.append(client)
        # maxperip 1 counts the header's address: a second client of 203.0.113.1 is refused at once.
        again = balanced(s.ports["plain"], v1("203.0.113.1"))
        got = again.line()
        check(got == "ERROR :Closing Link: *[203.0.113.1] (Too many connections from your IP)", got)
        # A Forwarded header is trusted by the balancer's own address, not by the address its header names.
        ws = balanced_ws(s.ports["ws"], v2_tcp4("203.0.113.9"), "Forwarded: for=198.51.100.7\r\n")
        ws.register("forwarded")
        check(whois(ws, "forwarded") == ("198.51.100.7", False), "forwarded through a balancer")
        plain_ws = balanced_ws(s.ports["ws"], v1("203.0.113.10"))
        plain_ws.register("wsheader")
        check(whois(plain_ws, "wsheader") == ("203.0.113.10", False), "WebSocket after a header")
        # A connection from an address not listed is an ordinary client, its header an unknown command.
        other = balanced(s.ports["unlisted"], v1("203.0.113.11"))
        other.register("unlisted")
        check(whois(other, "unlisted") == ("127.0.0.1", False), "an unlisted balancer's client")
        stop_cleanly(s)


# What a listed balancer's connection sends, and why it is refused: the log line says, the connection gets the ERROR
# line and its end. Each is sent to a plain and to a TLS listener.
REFUSALS = [
    ("no header", b"NICK a\r\nUSER u 0 * :r\r\n", "no PROXY header"),
    ("malformed v1", b"PROXY TCP4 203.0.113.999 127.0.0.1 51234 6667\r\n", "bad TCP4 address"),
    ("v1 without its CR", b"PROXY TCP4 203.0.113.1 127.0.0.1 51234 6667\n", "LF without CR"),
    ("over-long v1", b"PROXY UNKNOWN " + b"f" * 100, "longer than 107 bytes"),
    ("v2 unknown command", v2(0x2, 0x11, b"\0" * 12), "unknown command 2"),
    ("v2 unknown family", v2(0x1, 0x41, b"\0" * 12), "unknown family 4"),
    ("v2 TLV past its header", v2_tcp4("203.0.113.1", b"\x04\x00\x09abc"), "TLV longer than the header"),
    ("closed inside the header", b"PROXY TCP4 203.0", "closed before its PROXY header"),
]
# What the peer reads of a refusal on each listener: the TLS listener's peer speaks TLS after the header, so a
# clear-text line would be garbage to it; it just sees the end.
REFUSED_WITH = {"plain": b"ERROR :Closing Link: *[127.0.0.1] (Bad PROXY header)\r\n", "tls": b""}


def test_refusals():
    s = Server({name: LISTENS[name] for name in REFUSED_WITH}, extra=EXTRA)
    make_certificate(s)
    with s:
        def refusals(listener, why):
            logged = " warning connect PROXY_HEADER_REFUSED refused 127.0.0.1 on port %d: " % s.ports[listener]
            return sum(logged in line and why in line for line in s.stderr().splitlines())

        for listener, expected in REFUSED_WITH.items():
            for name, sent, why in REFUSALS:
                name = "%s on the %s listener" % (name, listener)
                before = refusals(listener, why)
                sock = socket.create_connection(("127.0.0.1", s.ports[listener]), timeout=WAIT)
                sock.sendall(sent)
                if why.startswith("closed"):
                    sock.shutdown(socket.SHUT_WR)
                got = b""
                try:
                    while True:
                        data = sock.recv(4096)
                        if not data:
                            break
                        got += data
                except ConnectionResetError:
                    pass  # the server closed with the refused bytes unread
                sock.close()
                check(got == expected, "%s: %r" % (name, got))
                deadline = time.time() + WAIT
                while refusals(listener, why) <= before:
                    check(time.time() < deadline, "%s: no log line with %r:\n%s" % (name, why, s.stderr()))
                    time.sleep(0.02)
        stop_cleanly(s)


# Clients of a gateway behind a balancer, each with its own upstream connection: the listener, the header, whether
# the WEBIRC line calls the client secure.
GATEWAY_CLIENTS = [
    ("v2 TCP4", "balanced", v2_tcp4("203.0.113.20"), "203.0.113.20", False),
    ("v2 SSL TLV", "balanced", v2_tcp4("203.0.113.21", SSL_TLV), "203.0.113.21", True),
    ("v1 before TLS", "balanced-tls", v1("203.0.113.22"), "203.0.113.22", True),
    ("v2 LOCAL", "balanced", V2_LOCAL, "127.0.0.1", False),
]


def test_gateway_webirc():
    """The gateway introduces each client upstream by the address its balancer's header named."""
    import gateway
    up = gateway.Upstream()
    listens = {"balanced": "gateway net; options { proxy-protocol { from 127.0.0.1; } }",
               "balanced-tls": "gateway net; options { tls; proxy-protocol { from 127.0.0.1; } } " + gateway.TLS_FILES}
    with gateway.gateway_server([up], listens=listens) as s:
        kept = []
        for i, (name, listener, header, ip, secure) in enumerate(GATEWAY_CLIENTS):
            client = balanced(s.ports[listener], header, tls=listener == "balanced-tls")
            peer, introduction = gateway.relayed(client, up, b"NICK g%d" % i)
            check(introduction == gateway.webirc(ip, ip, secure), "%s: %r" % (name, introduction))
            kept.append((client, peer))
        stop_cleanly(s)


def balancer(backends):
    """Debian's HAProxy in TCP mode with send-proxy-v2: a frontend on a free port for each quorvane port given."""
    text = "".join("frontend f_%s\n    bind 127.0.0.1:@PORT:%s@\n    default_backend b_%s\n"
                   "backend b_%s\n    server quorvane 127.0.0.1:%d send-proxy-v2\n" % (name, name, name, name, port)
                   for name, port in backends.items())
    return Haproxy(text, list(backends))


# Clients through HAProxy, each from an address of its own on the loopback: the frontend and whether it is TLS.
THROUGH_HAPROXY = [
    ("plain IRC", "plain", "127.0.0.2"),
    ("TLS passed through", "tls", "127.0.0.3"),
    ("WebSocket", "ws", "127.0.0.4"),
]


def test_haproxy():
    """HAProxy passes each client's own address with send-proxy-v2, over plain TCP, TLS and WebSocket."""
    s = Server({name: LISTENS[name] for name in ("plain", "tls", "ws")}, extra=EXTRA)
    make_certificate(s)
    with s, balancer(s.ports) as haproxy:
        kept = []
        for i, (name, frontend, source) in enumerate(THROUGH_HAPROXY):
            port = haproxy.ports[frontend]
            if frontend == "ws":
                client = balanced_ws(port, b"", source=source)
            else:
                client = balanced(port, b"", tls=frontend == "tls", source=source)
            client.register("h%d" % i)
            check(whois(client, "h%d" % i) == (source, frontend == "tls"), name)
            check("connection from %s on port %d through 127.0.0.1" % (source, s.ports[frontend]) in s.stderr(),
                  name + ": the connect line names the client")
            kept.append(client)
        # Closed by us, they are closed behind HAProxy too, and the server's stop need not wait for them.
        for client in kept:
            client.close()
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
