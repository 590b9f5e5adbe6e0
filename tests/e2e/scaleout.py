"""Three quorvane gateways behind Debian's HAProxy in front of two linked IRC servers from Debian: HAProxy in TCP
mode passes each client's address to WebSocket and TLS listeners in a PROXY protocol header (version 2), and in HTTP
mode in a Forwarded header to WebSocket listeners that trust it: python3 scaleout.py CASE (the names are the test_
functions)."""
import contextlib
import signal
import sys

from harness import WAIT, Irc, Server, WsIrc, make_certificate, stop_cleanly, untagged, wait_linked, whois_user_host
from haproxy import Haproxy
from ircd import KINDS
from network import gateway_block, server_of

GATEWAYS = 3
TLS_FILES = 'tls-options { certificate "@DIR@/server.crt"; key "@DIR@/server.key"; }'
# HAProxy reaches the gateways from 127.0.0.1: the one address their listeners trust for a header.
LISTENS = {
    "ws": "gateway net; options { proxy-protocol { from 127.0.0.1; } websocket { type text; } }",
    "tls": "gateway net; options { tls; proxy-protocol { from 127.0.0.1; } } " + TLS_FILES,
    "fwd": "gateway net; options { websocket { type text; forward 127.0.0.1; } }",
}
# Each kind of client at the balancer: the frontend, and the gateways' listener of its backend.
FRONTENDS = {"ws": "ws", "tls": "tls", "http": "fwd", "https": "fwd"}
# The nick, the frontend it comes through, its own address (a loopback one standing for a machine of its own), and
# a Forwarded header of its own, which the balancer replaces. Round robin gives each gateway one of each backend.
CLIENTS = [
    ("ws1", "ws", "127.0.0.11", None),
    ("tls1", "tls", "127.0.0.12", None),
    ("http1", "http", "127.0.0.13", "for=198.51.100.66"),
    ("ws2", "ws", "127.0.0.14", None),
    ("tls2", "tls", "127.0.0.15", None),
    ("https1", "https", "127.0.0.16", None),
    ("ws3", "ws", "127.0.0.17", None),
    ("tls3", "tls", "127.0.0.18", None),
    ("http2", "http", "127.0.0.19", 'for="2001:db8::66"'),
]
CHANNEL = "#scale"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def balancer_template(gateways):
    """TCP frontends for WebSocket and TLS clients that send a PROXY v2 header to each gateway, and an HTTP frontend
    (plain and, ending TLS itself, https) that names the client in a Forwarded header, each balancing round robin;
    a refused connection to a stopped gateway is sent to the next one."""
    def servers(listener, options):
        return "".join("    server gw%d 127.0.0.1:%d%s\n" % (i, gw.ports[listener], options)
                       for i, gw in enumerate(gateways))
    text = ""
    for name in ("ws", "tls"):
        text += ("frontend %s\n    bind 127.0.0.1:@PORT:%s@\n    default_backend %s\n" % (name, name, name) +
                 "backend %s\n    balance roundrobin\n" % name + servers(name, " send-proxy-v2"))
    text += ("frontend http\n    mode http\n    bind 127.0.0.1:@PORT:http@\n"
             "    bind 127.0.0.1:@PORT:https@ ssl crt @DIR@/balancer.pem\n"
             '    http-request set-header Forwarded "for=%[src];proto=%[ssl_fc,iif(https,http)]"\n'
             "    default_backend http\n"
             "backend http\n    mode http\n    balance roundrobin\n" + servers("fwd", ""))
    return text


def start_balancer(gateways):
    balancer = Haproxy(balancer_template(gateways), sorted(FRONTENDS))
    crt, key = make_certificate(balancer)
    with open(balancer.path("balancer.pem"), "w") as pem:
        for part in (crt, key):
            with open(part) as f:
                pem.write(f.read())
    return balancer


def connect(balancer, how, source, forwarded):
    """A client of how through the balancer from source, not yet registered."""
    if how == "tls":
        return Irc(balancer.ports["tls"], tls=True, source=source)
    headers = "Forwarded: %s\r\n" % forwarded if forwarded else ""
    return WsIrc(balancer.ports[how], "text.ircv3.net", 0x1, headers, tls=how == "https", source=source)


def join_all(clients, watcher):
    """Registers each client (nick -> client) and joins it to the channel: the lines go to all of them at once, so
    that a server that registers on a tick of its own does so for all of them together. Returns when the watcher,
    a member on one of the servers, has seen every join: only then does the whole network know the nicks."""
    for nick, client in clients.items():
        client.send("NICK " + nick)
        client.send("USER u 0 * :Real " + nick)
    for client in clients.values():
        client.expect_numeric("001")
        client.send("JOIN " + CHANNEL)
    for client in clients.values():
        client.expect_numeric("366")
    waiting = set(clients)
    while waiting:
        line = untagged(watcher.expect(lambda l: " JOIN " in l, "the joins of %s" % sorted(waiting)))
        waiting.discard(line[1:].split("!", 1)[0])


def relayed_by(gateways, source):
    """The gateways whose log names a client of source."""
    return [i for i, gw in enumerate(gateways) if "[%s]" % source in gw.stderr()]


def lines_until(client, pred, what):
    """The lines the client reads up to the first that satisfies pred, that one included."""
    seen = []
    client.expect(lambda l: seen.append(untagged(l)) or pred(untagged(l)), what)
    return seen


def exchange(clients, sender, text):
    """sender's message reaches every other client; the lines each of them read before it, by nick."""
    clients[sender].send("PRIVMSG %s :%s" % (CHANNEL, text))
    before = {}
    for nick, client in clients.items():
        if nick == sender:
            continue
        seen = lines_until(client, lambda l: " PRIVMSG %s " % CHANNEL in l, "%s's message at %s" % (sender, nick))
        check(seen[-1].startswith(":%s!" % sender) and seen[-1].endswith(" :" + text), "%s: %r" % (nick, seen[-1]))
        before[nick] = seen[:-1]
    return before


def ended(client):
    """The lines the client reads before its connection ends."""
    seen = []
    while True:
        try:
            seen.append(client.line())
        except (AssertionError, OSError):
            return seen


def scale_out(kind):
    """Clients of every kind reach the network through the balancer, spread over the gateways and both servers;
    the network shows each with its own address; a message reaches all of them. When one gateway stops, its
    clients get an ERROR and, connecting again, land on the others with their addresses, while everyone else stays
    connected and sees nothing but the moved clients' quits and joins."""
    one, two = KINDS[kind]("irc1.e2e.test"), KINDS[kind]("irc2.e2e.test")
    one.link(two)
    with contextlib.ExitStack() as stack:
        stack.enter_context(one)
        stack.enter_context(two)
        wait_linked(two, one)
        gateways = []
        for i in range(GATEWAYS):
            ups = [one, two] if i % 2 == 0 else [two, one]
            gw = Server(LISTENS, gateway_block([("127.0.0.1", up.ports["irc"], False) for up in ups]))
            make_certificate(gw)
            gateways.append(stack.enter_context(gw))
        balancer = stack.enter_context(start_balancer(gateways))
        watcher = Irc(two.ports["irc"])
        watcher.register("watcher")
        watcher.send("JOIN " + CHANNEL)
        watcher.expect_numeric("366")

        sources = {nick: source for nick, _, source, _ in CLIENTS}
        clients = {nick: connect(balancer, how, source, forwarded) for nick, how, source, forwarded in CLIENTS}
        join_all(clients, watcher)
        for nick, how, source, _ in CLIENTS:
            shown = whois_user_host(watcher, nick)
            check(shown[1] == source, "%s through %s: WHOIS shows %r" % (nick, how, shown))
            check(len(relayed_by(gateways, source)) == 1, "%s relayed by %r" % (nick, relayed_by(gateways, source)))
        check(all(any(relayed_by(gateways, s) == [i] for s in sources.values()) for i in range(GATEWAYS)),
              "every gateway relays some client: %r" % {n: relayed_by(gateways, s) for n, s in sources.items()})
        homes = {server_of(watcher, nick) for nick in clients}
        check(homes == {one.name, two.name}, "the clients are on %r" % homes)
        everyone = dict(clients, watcher=watcher)
        for sender in ("ws1", "tls2", "http1", "https1"):
            exchange(everyone, sender, "hallo von %s über das Netz ✓" % sender)

        stopped = relayed_by(gateways, sources["ws1"])[0]
        moved = [nick for nick, s in sources.items() if relayed_by(gateways, s) == [stopped]]
        # The stopping gateway waits for its clients to close their end, which they do once they have its ERROR.
        gateways[stopped].proc.send_signal(signal.SIGTERM)
        for nick in moved:
            rest = ended(clients[nick])
            check(any(l.startswith("ERROR ") for l in rest), "%s: no ERROR before the end in %r" % (nick, rest))
            clients[nick].close()
        gateways[stopped].proc.wait(WAIT)
        stop_cleanly(gateways[stopped])
        quits = set()
        while quits != set(moved):
            line = watcher.expect(lambda l: " QUIT " in l, "the moved clients' quits")
            quits.add(line[1:].split("!", 1)[0])
        marks = [len(gw.stderr()) for gw in gateways]
        again = {nick: connect(balancer, how, source, forwarded)
                 for nick, how, source, forwarded in CLIENTS if nick in moved}
        join_all(again, watcher)
        for nick, client in again.items():
            shown = whois_user_host(watcher, nick)
            check(shown[1] == sources[nick], "%s again: WHOIS shows %r" % (nick, shown))
            now = [i for i, gw in enumerate(gateways) if "[%s]" % sources[nick] in gw.stderr()[marks[i]:]]
            check(len(now) == 1 and now[0] != stopped, "%s again relayed by %r" % (nick, now))
            clients[nick] = client
        everyone = dict(clients, watcher=watcher)
        before = exchange(everyone, moved[0], "wieder da")
        before.update(exchange(everyone, next(n for n in clients if n not in moved), "nie weg"))
        for nick, lines in before.items():
            events = [l for l in lines if l.split(" ")[1:2] in (["QUIT"], ["ERROR"], ["PART"], ["KICK"])]
            strangers = [l for l in events if l[1:].split("!", 1)[0] not in moved]
            check(not strangers, "%s saw others disturbed: %r" % (nick, strangers))
        for client in clients.values():
            client.close()
        for i, gw in enumerate(gateways):
            if i != stopped:
                stop_cleanly(gw)


def test_ngircd():
    scale_out("ngircd")


def test_inspircd():
    scale_out("inspircd")


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
