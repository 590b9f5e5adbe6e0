"""The IRC servers from Debian that stand as a gateway's network, driven by plain clients: python3 upstream.py
CASE (the names are the test_ functions)."""
import contextlib
import sys

from harness import Irc, wait_linked, whois_user_host
from ircd import KINDS, WEBIRC_PASSWORD


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def test_webirc():
    # name, server kind, the client's first line (None: no WEBIRC), the host a WHOIS shows (None: the server
    # closes the connection with an ERROR).
    cases = [
        ("ngircd takes the address", "ngircd", "WEBIRC %s quorvane web.example.net 192.0.2.7" % WEBIRC_PASSWORD,
         "192.0.2.7"),
        ("inspircd takes the address", "inspircd",
         "WEBIRC %s quorvane web.example.net 192.0.2.8" % WEBIRC_PASSWORD, "192.0.2.8"),
        ("inspircd takes an IPv6 address", "inspircd", "WEBIRC %s quorvane 2001:db8::5 2001:db8::5" % WEBIRC_PASSWORD,
         "2001:db8::5"),
        ("ngircd without WEBIRC", "ngircd", None, "127.0.0.1"),
        ("inspircd without WEBIRC", "inspircd", None, "127.0.0.1"),
        ("ngircd refuses a wrong password", "ngircd", "WEBIRC wrong quorvane web.example.net 192.0.2.9",
         "127.0.0.1"),
        ("inspircd refuses a wrong password", "inspircd", "WEBIRC wrong quorvane web.example.net 192.0.2.9", None),
    ]
    with contextlib.ExitStack() as stack:
        servers = {kind: stack.enter_context(KINDS[kind]("irc1.e2e.test")) for kind in KINDS}
        for n, (name, kind, first, host) in enumerate(cases):
            port = servers[kind].ports["irc"]
            web, watcher = Irc(port), Irc(port)
            if first:
                web.send(first)
            if host is None:
                web.send("NICK web%d" % n)
                web.expect(lambda l: l.startswith("ERROR "), name + ": ERROR")
                continue
            web.register("web%d" % n)
            watcher.register("watch%d" % n)
            seen = whois_user_host(watcher, "web%d" % n)[1]
            check(seen == host, "%s: WHOIS shows host %r, want %r" % (name, seen, host))
            web.close()
            watcher.close()


def linked_chat(kind):
    """Two servers linked into one network: a client on each in one channel sees the other's messages; stopping
    one server ends its clients and the other side sees them quit."""
    one, two = KINDS[kind]("irc1.e2e.test"), KINDS[kind]("irc2.e2e.test")
    one.link(two)
    with one, two:
        wait_linked(two, one)
        alice, bob = Irc(one.ports["irc"]), Irc(two.ports["irc"])
        alice.register("alice")
        bob.register("bob")
        for client in (alice, bob):
            client.send("JOIN #net")
            client.expect_numeric("366")
        alice.expect(lambda l: l.startswith(":bob!") and " JOIN " in l, "bob's join across the link")
        for sender, receiver, text in ((alice, bob, "grüße über den link"), (bob, alice, "ответ ✓ 😀")):
            sender.send("PRIVMSG #net :" + text)
            got = receiver.expect(lambda l: " PRIVMSG #net " in l, "a message across the link")
            check(got.endswith(" :" + text), "%s: got %r" % (kind, got))
        one.stop()
        bob.expect(lambda l: l.startswith(":alice!") and " QUIT " in l, "alice's quit when her server stopped")
        rest = []
        while True:
            try:
                rest.append(alice.line())
            except AssertionError:
                break  # closed: the stopped server ended her connection
        check(any(l.startswith("ERROR ") for l in rest), "%s: no ERROR before the close in %r" % (kind, rest))


def test_linked_ngircd():
    linked_chat("ngircd")


def test_linked_inspircd():
    linked_chat("inspircd")


if __name__ == "__main__":
    globals()["test_" + sys.argv[1]]()
