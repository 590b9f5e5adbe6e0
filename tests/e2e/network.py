"""quorvane as a gateway in front of real IRC servers from Debian (ngircd, InspIRCd), started by each case on free
loopback ports: python3 network.py CASE (the names are the test_ functions)."""
import contextlib
import sys

from harness import (WEBIRC_PASSWORD, Irc, RawWebSocket, Server, make_certificate, stop_cleanly, wait_linked,
                     whois_user_host, ws_frame)
from ircd import KINDS

TLS_FILES = 'tls-options { certificate "@DIR@/server.crt"; key "@DIR@/server.key"; }'
LISTENS = {
    "text": "gateway net; options { websocket { type text; } }",
    "binary": "gateway net; options { websocket { type binary; } }",
    "proxied": "gateway net; options { websocket { type text; forward 127.0.0.1; } }",
    "text-tls": "gateway net; options { tls; websocket { type text; } } " + TLS_FILES,
}


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def gateway_block(upstreams, extra="", password=None):
    """The gateway "net" relaying to each (host, port, tls) in order, with the upstreams' WebIRC password and
    their server password, if any."""
    own = ' password "%s";' % password if password else ""
    ups = "".join("upstream { host %s; port %d;%s%s } " % (h, p, " tls;" if tls else "", own)
                  for h, p, tls in upstreams)
    return 'gateway net { %swebirc-password "%s"; %s}\n' % (ups, WEBIRC_PASSWORD, extra)


def gateway(upstreams, listens=None, extra=""):
    """A quorvane whose listeners relay to the upstreams, each an (Upstream, port kind) in the order tried, with
    the server password of the first."""
    ups = [("127.0.0.1", up.ports[kind], kind == "tls") for up, kind in upstreams]
    if any(tls for _, _, tls in ups):
        extra += "verify-certificate no; "  # the test upstream's certificate is self-signed
    server = Server(listens or LISTENS, gateway_block(ups, extra, upstreams[0][0].password))
    if "text-tls" in server.listens:
        make_certificate(server)
    return server


class WebIrc:
    """An IRC client through a WebSocket listener of a gateway: binary sends binary frames."""

    def __init__(self, port, binary=False, headers="", tls=False):
        self.ws = RawWebSocket(port, headers=headers, tls=tls)
        self.opcode = 0x2 if binary else 0x1

    def send(self, line):
        self.ws.sock.sendall(ws_frame(0x80 | self.opcode, line.encode()))

    def expect(self, pred, what):
        """The next line (as text) that satisfies pred, each line its own data frame."""
        _, _, payload = self.ws.expect(lambda f, o, p: o in (1, 2) and pred(p.decode("utf-8", "replace")), what)
        return payload.decode()

    def expect_numeric(self, num):
        return self.expect(lambda l: l.split(" ")[1:2] == [num], "numeric " + num)

    def register(self, nick):
        self.send("NICK " + nick)
        self.send("USER w 0 * :Web " + nick)
        self.expect_numeric("001")
        self.expect(lambda l: l.split(" ")[1:2] in (["376"], ["422"]), "end of MOTD")

    def join(self, channel):
        self.send("JOIN " + channel)
        self.expect_numeric("366")

    def ends(self):
        """True when nothing but a close frame comes before the connection ends."""
        for allowed in (0x8, None):
            try:
                _, opcode, _ = self.ws.frame()
            except AssertionError:
                return True
            if opcode != allowed:
                return False
        return False

    def close(self):
        self.ws.close()


def whois_lines(client, nick):
    """Every line of the WHOIS reply for nick, up to its end (318)."""
    client.send("WHOIS " + nick)
    lines = []
    while not lines or lines[-1].split(" ")[1:2] != ["318"]:
        lines.append(client.expect(lambda l: l.split(" ")[1:2] != ["PING"], "WHOIS of " + nick))
    return lines


def server_of(client, nick):
    """The server name a WHOIS (312) names for nick."""
    return next(l.split(" ")[4] for l in whois_lines(client, nick) if l.split(" ")[1:2] == ["312"])


def test_whois():
    """A client straight on the upstream sees in WHOIS the WebSocket user's real address, the forwarded one from a
    trusted proxy, and over TLS its secure status (InspIRCd marks it so while the gateway's own connection to it is
    TLS)."""
    # name, upstream kind, the upstream's port the gateway uses, listener, Forwarded header, WHOIS host, secure.
    cases = [
        ("ngircd, text", "ngircd", "irc", "text", None, "127.0.0.1", False),
        ("ngircd, binary", "ngircd", "irc", "binary", None, "127.0.0.1", False),
        ("ngircd, forwarded", "ngircd", "irc", "proxied", "for=203.0.113.9", "203.0.113.9", False),
        ("inspircd, text", "inspircd", "irc", "text", None, "127.0.0.1", False),
        ("inspircd, forwarded IPv6", "inspircd", "irc", "proxied", 'for="2001:db8::9"', "2001:db8::9", False),
        ("inspircd over TLS, TLS client", "inspircd", "tls", "text-tls", None, "127.0.0.1", True),
        ("inspircd over TLS, forwarded https", "inspircd", "tls", "proxied", "for=198.51.100.4;proto=https",
         "198.51.100.4", True),
    ]
    with contextlib.ExitStack() as stack:
        ups = {}
        for kind in KINDS:
            up = KINDS[kind]("irc1.e2e.test")
            if kind == "inspircd":
                up.tls = make_certificate(up)
                up.pick_ports()
            ups[kind] = stack.enter_context(up)
        gateways = {(kind, port): stack.enter_context(gateway([(ups[kind], port)]))
                    for _, kind, port, *_ in cases}
        watchers = {kind: Irc(up.ports["irc"]) for kind, up in ups.items()}
        for kind, watcher in watchers.items():
            watcher.register("watch" + kind)
        for n, (name, kind, port, listen, forwarded, host, secure) in enumerate(cases):
            gw = gateways[(kind, port)]
            headers = "Forwarded: %s\r\n" % forwarded if forwarded else ""
            web = WebIrc(gw.ports[listen], binary=listen == "binary", headers=headers, tls=listen == "text-tls")
            web.register("web%d" % n)
            watcher = watchers[kind]
            seen = whois_user_host(watcher, "web%d" % n)[1]
            check(seen == host, "%s: WHOIS shows host %r, want %r" % (name, seen, host))
            lines = whois_lines(watcher, "web%d" % n)
            got_secure = any(l.split(" ")[1:2] == ["671"] for l in lines)
            check(got_secure == secure, "%s: secure %r, want %r in %r" % (name, got_secure, secure, lines))
            web.close()
        for gw in gateways.values():
            stop_cleanly(gw)


def test_server_password():
    """A network with a server password: the gateway sends it, and the network shows each WebSocket user with the
    address the gateway names, the forwarded one behind a trusted proxy, not the gateway's own."""
    # name, upstream kind, Forwarded header, WHOIS host
    cases = [
        ("ngircd, forwarded", "ngircd", "for=203.0.113.9", "203.0.113.9"),
        ("inspircd, forwarded", "inspircd", "for=198.51.100.4", "198.51.100.4"),
    ]
    password = "server-e2e"
    with contextlib.ExitStack() as stack:
        for n, (name, kind, forwarded, host) in enumerate(cases):
            up = stack.enter_context(KINDS[kind]("irc1.e2e.test", password=password))
            gw = stack.enter_context(gateway([(up, "irc")], {"proxied": LISTENS["proxied"]}))
            watcher = Irc(up.ports["irc"])
            watcher.send("PASS " + password)
            watcher.register("watch%d" % n)
            web = WebIrc(gw.ports["proxied"], headers="Forwarded: %s\r\n" % forwarded)
            web.register("web%d" % n)
            seen = whois_user_host(watcher, "web%d" % n)[1]
            check(seen == host, "%s: WHOIS shows host %r, want %r" % (name, seen, host))
            web.close()
            stop_cleanly(gw)


def network(kind):
    """Two upstream servers linked into one network, a gateway in front of each (the other one second): WebSocket
    clients on each gateway in one channel see each other's messages, text and binary, and a client straight on a
    server sees theirs; when a server stops, its gateway's client gets its ERROR and, connecting again, lands on
    the other server."""
    one, two = KINDS[kind]("irc1.e2e.test"), KINDS[kind]("irc2.e2e.test")
    one.link(two)
    with one, two:
        wait_linked(two, one)
        with gateway([(one, "irc"), (two, "irc")]) as gw1, gateway([(two, "irc"), (one, "irc")]) as gw2:
            alice, bob = WebIrc(gw1.ports["text"]), WebIrc(gw2.ports["binary"], binary=True)
            carol = Irc(two.ports["irc"])
            for client, nick in ((alice, "alice"), (bob, "bob"), (carol, "carol")):
                client.register(nick)
                client.send("JOIN #net")
                client.expect_numeric("366")
            check(server_of(carol, "alice") == one.name and server_of(carol, "bob") == two.name, "first upstreams")
            # sender, text; everyone else in the channel receives it
            clients = {"alice": alice, "bob": bob, "carol": carol}
            messages = (("alice", "grüße über zwei gateways"), ("bob", "ответ ✓ 😀"), ("carol", "直接"))
            for sender, text in messages:
                clients[sender].send("PRIVMSG #net :" + text)
                for name, receiver in clients.items():
                    if name != sender:
                        got = receiver.expect(lambda l: " PRIVMSG #net " in l, "%s's message at %s" % (sender, name))
                        check(got.startswith(":%s!" % sender) and got.endswith(" :" + text),
                              "%s at %s: %r" % (sender, name, got))
            one.stop()
            error = alice.expect(lambda l: l.startswith("ERROR "), "the stopped server's ERROR")
            check(alice.ends(), "alice's connection goes on after %r" % error)
            bob.expect(lambda l: l.startswith(":alice!") and " QUIT " in l, "alice's quit in the split")
            alice = WebIrc(gw1.ports["text"])
            alice.register("alice")
            alice.send("JOIN #net")
            alice.expect_numeric("366")
            check(server_of(carol, "alice") == two.name, "alice again on " + server_of(carol, "alice"))
            alice.send("PRIVMSG #net :wieder da")
            got = bob.expect(lambda l: " PRIVMSG #net " in l, "alice's message after she came back")
            check(got.startswith(":alice!") and got.endswith(" :wieder da"), got)
            for client in (alice, bob, carol):
                client.close()
            stop_cleanly(gw1)
            stop_cleanly(gw2)


def test_two_ngircd():
    network("ngircd")


def test_two_inspircd():
    network("inspircd")


if __name__ == "__main__":
    globals()["test_" + sys.argv[1]]()
