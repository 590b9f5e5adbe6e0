"""Tables of IRC exchanges against a running quorvane: python3 channels.py CASE (the names are the test_ functions).

A scenario names its clients (nick -> transport: plain IRC, or WebSocket in text or binary frames) and then its
steps: one client sends a line, and each client must receive exactly the lines given for it, in order; a client not
named receives nothing. After every step each client's PING round trip closes what it received: the sender's first,
so the server has run the command before the others look."""
import re
import subprocess
import sys

import gateway
from harness import SERVER, WAIT, Irc, RawWebSocket, Server, stop_cleanly

SERVER_NAME = "irc.e2e.test"
EXTRA = "class bulk { sendq 1m; recvq 8k; pingfreq 90; flood-control no; }\n"
LISTENS = {
    "plain": "class bulk;",
    "text": "class bulk; options { websocket { type text; } }",
    "binary": "class bulk; options { websocket { type binary; } }",
}
OPCODES = {"text": 1, "binary": 2}


class WsLines:
    """A WebSocket client read line by line: one IRC line a frame, in the frames of its listener's type."""

    def __init__(self, port, opcode):
        self.ws = RawWebSocket(port)
        self.opcode = opcode

    def send(self, line):
        self.ws.send(line)

    def line(self):
        fin, opcode, payload = self.ws.frame()
        if not fin or opcode != self.opcode:
            raise AssertionError("frame fin=%r opcode %d, want a whole frame of opcode %d" % (fin, opcode,
                                                                                              self.opcode))
        return payload.decode("utf-8", "replace")

    def close(self):
        self.ws.close()


def connect(server, transport):
    port = server.ports[transport]
    return Irc(port) if transport == "plain" else WsLines(port, OPCODES[transport])


def register(client, nick):
    """Registers; returns every line of the welcome up to the end of the MOTD and the client's nick!user@host."""
    client.send("NICK " + nick)
    client.send("USER u 0 * :Real " + nick)
    lines = []
    while not lines or lines[-1].split(" ")[1:2] not in (["376"], ["422"]):
        lines.append(client.line())
    welcome = [line for line in lines if line.split(" ")[1:2] == ["001"]]
    if not welcome:
        raise AssertionError("no 001 in %r" % lines)
    return lines, welcome[0].rsplit(" ", 1)[1]


sync_count = 0


def received(client):
    """Every line the client has been sent until the PONG to a PING it sends now."""
    global sync_count
    sync_count += 1
    token = "sync%d" % sync_count
    client.send("PING :" + token)
    got = []
    while True:
        line = client.line()
        if line == ":%s PONG %s :%s" % (SERVER_NAME, SERVER_NAME, token):
            return got
        got.append(line)


def until_error(client):
    """The lines a client that quits receives, up to the ERROR that closes its link."""
    got = [client.line()]
    while not got[-1].startswith("ERROR "):
        got.append(client.line())
    client.close()
    return got


def pattern(text, prefixes):
    """A regular expression for one expected line: {me} the server, {nick} that client's nick!user@host, {ts} a
    decimal time, {*} any word, {...} the rest of the line; the rest of the text stands for itself."""
    out = ""
    for literal, token in re.findall(r"([^{]*)(\{[^}]*\}|$)", text):
        out += re.escape(literal)
        name = token[1:-1]
        if not token:
            continue
        if name == "me":
            out += re.escape(SERVER_NAME)
        elif name == "ts":
            out += r"\d+"
        elif name == "*":
            out += r"\S+"
        elif name == "...":
            out += r".*"
        else:
            out += re.escape(prefixes[name])
    return out


def compare(step, nick, want, got, prefixes):
    where = "step %r, client %s" % (step, nick)
    if len(want) != len(got) or not all(re.fullmatch(pattern(w, prefixes), g) for w, g in zip(want, got)):
        raise AssertionError("%s:\n want %s\n got  %s" % (where, "\n      ".join(want) or "nothing",
                                                          "\n      ".join(got) or "nothing"))


def run(clients, steps, extra=""):
    """clients: nick -> transport, registered in this order; steps: (sender, line, {nick: [lines]}); extra: more
    configuration."""
    with Server(LISTENS, extra=EXTRA + extra) as server:
        conns, prefixes = {}, {}
        for nick, transport in clients.items():
            conns[nick] = connect(server, transport)
            _, prefixes[nick] = register(conns[nick], nick)
        for nick, conn in conns.items():
            received(conn)
        for sender, line, expect in steps:
            conns[sender].send(line)
            got = {sender: until_error(conns.pop(sender)) if line.startswith("QUIT") else received(conns[sender])}
            got.update({nick: received(conn) for nick, conn in conns.items() if nick != sender})
            for nick in got:
                compare(line, nick, expect.get(nick, []), got[nick], prefixes)
        for conn in conns.values():
            conn.close()
        stop_cleanly(server)


MIXED = {"alice": "plain", "bob": "text", "carol": "binary"}


def each(line, nicks=("alice", "bob")):
    """The same line to each of nicks."""
    return {nick: [line] for nick in nicks}


def joined(nick, channel, names, others=()):
    """What a JOIN sends: the join to the joiner and every member in others, the joiner's NAMES reply."""
    line = ":{%s} JOIN %s" % (nick, channel)
    out = {nick: [line, ":{me} 353 %s = %s :%s" % (nick, channel, names),
                  ":{me} 366 %s %s :End of /NAMES list" % (nick, channel)]}
    for other in others:
        out[other] = [line]
    return out


def test_modes():
    """A new channel is +nt with its creator as operator; MODE shows and changes modes, voices and ops are in
    NAMES and WHO, and only an operator changes anything."""
    run(MIXED, [
        ("alice", "JOIN #c", joined("alice", "#c", "@alice")),
        ("alice", "MODE #c", {"alice": [":{me} 324 alice #c +nt", ":{me} 329 alice #c {ts}"]}),
        ("bob", "JOIN #c", joined("bob", "#c", "@alice bob", ["alice"])),
        ("bob", "MODE #c +m", {"bob": [":{me} 482 bob #c :You're not channel operator"]}),
        ("bob", "MODE #c +v bob", {"bob": [":{me} 482 bob #c :You're not channel operator"]}),
        ("alice", "MODE #c +v bob", each(":{alice} MODE #c +v bob")),
        ("carol", "NAMES #c", {"carol": [":{me} 353 carol = #c :@alice +bob",
                                         ":{me} 366 carol #c :End of /NAMES list"]}),
        ("alice", "MODE #c +o bob", each(":{alice} MODE #c +o bob")),
        ("carol", "NAMES #c", {"carol": [":{me} 353 carol = #c :@alice @bob",
                                         ":{me} 366 carol #c :End of /NAMES list"]}),
        ("carol", "WHO #c", {"carol": [":{me} 352 carol #c ~u 127.0.0.1 {me} alice H@ :0 Real alice",
                                       ":{me} 352 carol #c ~u 127.0.0.1 {me} bob H@ :0 Real bob",
                                       ":{me} 315 carol #c :End of /WHO list"]}),
        ("bob", "MODE #c -o+imk-t alice secret", each(":{bob} MODE #c -o+imk-t alice secret")),
        ("bob", "MODE #c +l 5", each(":{bob} MODE #c +l 5")),
        ("alice", "MODE #c", {"alice": [":{me} 324 alice #c +imnkl secret 5", ":{me} 329 alice #c {ts}"]}),
        ("carol", "MODE #c", {"carol": [":{me} 324 carol #c +imnkl * 5", ":{me} 329 carol #c {ts}"]}),
        ("alice", "MODE #c -v bob", {"alice": [":{me} 482 alice #c :You're not channel operator"]}),
        ("bob", "MODE #c -imkl+st *", each(":{bob} MODE #c -imkl+st *")),
        ("bob", "MODE #c +x", {"bob": [":{me} 472 bob x :is unknown mode char to me"]}),
        # A letter that would break the reply's parameters is echoed as *, once for all of them.
        ("bob", "MODE #c :+: x", {"bob": [":{me} 472 bob * :is unknown mode char to me",
                                          ":{me} 472 bob x :is unknown mode char to me"]}),
        # Each unknown character is answered once however often it comes; a control byte or a UTF-8 character's
        # bytes are shown as *.
        ("bob", "MODE #c +" + "xy" * 300 + "-\u00e9\x01x+y", {"bob": [":{me} 472 bob x :is unknown mode char to me",
                                                                  ":{me} 472 bob y :is unknown mode char to me",
                                                                  ":{me} 472 bob * :is unknown mode char to me"]}),
        ("bob", "MODE #c +l many", {"bob": [":{me} 696 bob #c l many :Invalid limit"]}),
        ("bob", "MODE #c +l :5 6", {"bob": [":{me} 696 bob #c l * :Invalid limit"]}),
        # A limit that would make the reply longer than a line is not repeated either.
        ("bob", "MODE #c +l " + "9" * 480, {"bob": [":{me} 696 bob #c l * :Invalid limit"]}),
        ("bob", "MODE #c +k :two words", {"bob": [":{me} 696 bob #c k * :Invalid key"]}),
        ("bob", "MODE #c +k : ", {"bob": [":{me} 696 bob #c k * :Invalid key"]}),
        ("bob", "MODE #c +k a,b", {"bob": [":{me} 696 bob #c k * :Invalid key"]}),
        ("bob", "MODE #c +k " + "k" * 24, {"bob": [":{me} 696 bob #c k * :Invalid key"]}),
        ("bob", "MODE #c +o nobody", {"bob": [":{me} 401 bob nobody :No such nick/channel"]}),
        ("bob", "MODE #c +v carol", {"bob": [":{me} 441 bob carol #c :They aren't on that channel"]}),
        ("bob", "MODE #c +nt-v bob", each(":{bob} MODE #c -v bob")),
        ("carol", "MODE #nowhere", {"carol": [":{me} 403 carol #nowhere :No such channel"]}),
    ])


# A ban mask is cut to the length of a nick, user and a host of 64 bytes.
LONG_BAN = ":{alice} MODE #b +b %s!%s@%s" % ("n" * 30, "u" * 10, "h" * 64)

# Four masks of the longest kind: the MODE line that sets them is cut in two before it could pass the line limit.
LONG_MASKS = ["%s!%s@%s" % (str(i) * 30, "u" * 10, "h" * 64) for i in range(4)]


def test_bans():
    """A ban by nick, by user@host or with wildcards keeps a client out and silences a member it matches until the
    member is voiced; the list answers with 367 and 368."""
    run(MIXED, [
        ("alice", "JOIN #b", joined("alice", "#b", "@alice")),
        ("alice", "MODE #b +b carol", {"alice": [":{alice} MODE #b +b carol!*@*"]}),
        ("carol", "JOIN #b", {"carol": [":{me} 474 carol #b :Cannot join channel (+b)"]}),
        ("alice", "MODE #b -b carol!*@*", {"alice": [":{alice} MODE #b -b carol!*@*"]}),
        ("alice", "MODE #b +b c?r*", {"alice": [":{alice} MODE #b +b c?r*!*@*"]}),
        ("carol", "JOIN #b", {"carol": [":{me} 474 carol #b :Cannot join channel (+b)"]}),
        ("bob", "JOIN #b", joined("bob", "#b", "@alice bob", ["alice"])),
        ("alice", "MODE #b +bb ~u@127.0.0.1 *!*@127.0.0.*", each(":{alice} MODE #b +bb *!~u@127.0.0.1 *!*@127.0.0.*")),
        ("alice", "MODE #b +b BOB!*@*", each(":{alice} MODE #b +b BOB!*@*")),
        ("alice", "MODE #b +b bob!*@*", {}),
        ("alice", "MODE #b +b :two words", {}),
        ("alice", "MODE #b +b ::lead!*@*", {}),
        ("alice", "MODE #b +b ::lead", {}),
        ("alice", "MODE #b +b %s!%s@%s" % ("n" * 30, "u" * 10, "h" * 100), each(LONG_BAN)),
        ("bob", "MODE #b b", {"bob": [":{me} 367 bob #b c?r*!*@* alice {ts}",
                                      ":{me} 367 bob #b *!~u@127.0.0.1 alice {ts}",
                                      ":{me} 367 bob #b *!*@127.0.0.* alice {ts}",
                                      ":{me} 367 bob #b BOB!*@* alice {ts}",
                                      ":{me} 367 bob #b %s alice {ts}" % LONG_BAN.rsplit(" ", 1)[1],
                                      ":{me} 368 bob #b :End of channel ban list"]}),
        ("alice", LONG_BAN.split(" ", 1)[1].replace("+b", "-b"), each(LONG_BAN.replace("+b", "-b"))),
        ("alice", "MODE #b +bbbb " + " ".join(LONG_MASKS), {n: [":{alice} MODE #b +bb " + " ".join(LONG_MASKS[:2]),
                                                                ":{alice} MODE #b +bb " + " ".join(LONG_MASKS[2:])]
                                                            for n in ("alice", "bob")}),
        ("alice", "MODE #b -bbbb " + " ".join(LONG_MASKS), {n: [":{alice} MODE #b -bb " + " ".join(LONG_MASKS[:2]),
                                                                ":{alice} MODE #b -bb " + " ".join(LONG_MASKS[2:])]
                                                            for n in ("alice", "bob")}),
        ("bob", "PRIVMSG #b :while banned", {"bob": [":{me} 404 bob #b :Cannot send to channel"]}),
        ("bob", "NICK bobby", {"bob": [":{me} 435 bob bobby #b :Cannot change nickname while banned on channel"]}),
        ("bob", "MODE #b -b BOB!*@*", {"bob": [":{me} 482 bob #b :You're not channel operator"]}),
        ("alice", "MODE #b +v bob", each(":{alice} MODE #b +v bob")),
        ("bob", "PRIVMSG #b :voiced", {"alice": [":{bob} PRIVMSG #b :voiced"]}),
        ("alice", "MODE #b -bbbb c?r*!*@* *!~u@127.0.0.1 *!*@127.0.0.* bob!*@*",
         each(":{alice} MODE #b -bbbb c?r*!*@* *!~u@127.0.0.1 *!*@127.0.0.* BOB!*@*")),
        ("carol", "JOIN #b", joined("carol", "#b", "@alice +bob carol", ["alice", "bob"])),
        ("carol", "MODE #b +b", {"carol": [":{me} 368 carol #b :End of channel ban list"]}),
        ("bob", "NICK bobby", each(":{bob} NICK :bobby", ("alice", "bob", "carol"))),
        # A mask past MODES=4 is dropped, not taken for a question about the list.
        ("alice", "MODE #b +bbbbb m1 m2 m3 m4 m5",
         each(":{alice} MODE #b +bbbb m1!*@* m2!*@* m3!*@* m4!*@*", ("alice", "bob", "carol"))),
    ])


def test_full_ban_list():
    """The ban, exception and invite exception lists together hold MAXLIST=beI:100 masks; one more in any of them
    is refused with 478 until one is taken off."""
    masks = ["m%d!*@*" % i for i in range(100)]
    fill = [("alice", "MODE #f +bbbb " + " ".join(four), {"alice": [":{alice} MODE #f +bbbb " + " ".join(four)]})
            for four in (masks[i:i + 4] for i in range(0, 100, 4))]
    run({"alice": "plain", "bob": "binary"}, [
        ("alice", "JOIN #f", joined("alice", "#f", "@alice")),
        *fill,
        ("alice", "MODE #f +b one!*@*", {"alice": [":{me} 478 alice #f b :Channel list is full"]}),
        ("alice", "MODE #f +eI one two", {"alice": [":{me} 478 alice #f e :Channel list is full",
                                                   ":{me} 478 alice #f I :Channel list is full"]}),
        ("alice", "MODE #f -b+b m0!*@* one!*@*", {"alice": [":{alice} MODE #f -b+b m0!*@* one!*@*"]}),
        ("bob", "MODE #f b", {"bob": [":{me} 367 bob #f %s alice {ts}" % m for m in masks[1:] + ["one!*@*"]] +
                                     [":{me} 368 bob #f :End of channel ban list"]}),
        ("alice", "MODE #f -b+e one!*@* one", {"alice": [":{alice} MODE #f -b+e one!*@* one!*@*"]}),
        ("alice", "MODE #f +I two", {"alice": [":{me} 478 alice #f I :Channel list is full"]}),
    ])


def test_entry_modes():
    """+i lets in only the invited, +k only the right key, +l only up to the limit."""
    run(MIXED, [
        ("alice", "JOIN #e", joined("alice", "#e", "@alice")),
        ("alice", "MODE #e +i", {"alice": [":{alice} MODE #e +i"]}),
        ("bob", "JOIN #e", {"bob": [":{me} 473 bob #e :Cannot join channel (+i)"]}),
        ("carol", "INVITE bob #e", {"carol": [":{me} 442 carol #e :You're not on that channel"]}),
        ("alice", "INVITE bob #e", {"alice": [":{me} 341 alice bob #e"], "bob": [":{alice} INVITE bob :#e"]}),
        ("carol", "JOIN #e", {"carol": [":{me} 473 carol #e :Cannot join channel (+i)"]}),
        ("bob", "JOIN #e", joined("bob", "#e", "@alice bob", ["alice"])),
        ("bob", "INVITE carol #e", {"bob": [":{me} 482 bob #e :You're not channel operator"]}),
        ("alice", "INVITE bob #e", {"alice": [":{me} 443 alice bob #e :is already on channel"]}),
        ("bob", "PART #e", each(":{bob} PART #e")),
        ("bob", "JOIN #e", {"bob": [":{me} 473 bob #e :Cannot join channel (+i)"]}),
        ("alice", "MODE #e -i+k sesame", {"alice": [":{alice} MODE #e -i+k sesame"]}),
        ("bob", "JOIN #e", {"bob": [":{me} 475 bob #e :Cannot join channel (+k)"]}),
        ("bob", "JOIN #e wrong", {"bob": [":{me} 475 bob #e :Cannot join channel (+k)"]}),
        ("bob", "JOIN #x,#e a,sesame", {"bob": joined("bob", "#x", "@bob")["bob"] +
                                        joined("bob", "#e", "@alice bob")["bob"], "alice": [":{bob} JOIN #e"]}),
        ("alice", "MODE #e -k+l x 2", each(":{alice} MODE #e -k+l * 2")),
        ("carol", "JOIN #e", {"carol": [":{me} 471 carol #e :Cannot join channel (+l)"]}),
        ("alice", "MODE #e -l", each(":{alice} MODE #e -l")),
        ("carol", "JOIN #e", joined("carol", "#e", "@alice bob carol", ["alice", "bob"])),
    ])


def test_statusmsg():
    """PRIVMSG and NOTICE to @#chan reach only its operators, to +#chan its voiced members and operators (the
    lowest of several prefixes counts); the sender must be able to send to the channel, and gets its echo."""
    run(MIXED, [
        ("alice", "JOIN #s", joined("alice", "#s", "@alice")),
        ("bob", "JOIN #s", joined("bob", "#s", "@alice bob", ["alice"])),
        ("carol", "JOIN #s", joined("carol", "#s", "@alice bob carol", ["alice", "bob"])),
        ("alice", "MODE #s +v bob", each(":{alice} MODE #s +v bob", ("alice", "bob", "carol"))),
        ("carol", "PRIVMSG @#s :to ops", {"alice": [":{carol} PRIVMSG @#s :to ops"]}),
        ("carol", "NOTICE +#s :to voices", each(":{carol} NOTICE +#s :to voices")),
        ("alice", "PRIVMSG @#S :alone", {}),
        ("alice", "PRIVMSG +#s :to bob", {"bob": [":{alice} PRIVMSG +#s :to bob"]}),
        ("carol", "PRIVMSG @+#s :both", each(":{carol} PRIVMSG @+#s :both")),
        ("carol", "PRIVMSG @#nosuch :lost", {"carol": [":{me} 403 carol @#nosuch :No such channel"]}),
        ("carol", "PRIVMSG @bob :lost", {"carol": [":{me} 401 carol @bob :No such nick/channel"]}),
        ("carol", "CAP REQ :echo-message", {"carol": [":{me} CAP carol ACK :echo-message"]}),
        ("carol", "PRIVMSG @#s :echoed", each(":{carol} PRIVMSG @#s :echoed", ("alice", "carol"))),
        ("alice", "MODE #s +m", each(":{alice} MODE #s +m", ("alice", "bob", "carol"))),
        ("carol", "PRIVMSG @#s :muted", {"carol": [":{me} 404 carol #s :Cannot send to channel"]}),
    ])


def test_speaking():
    """+n keeps out messages from outside, +m silences all but voiced members and operators, +t keeps the topic
    to operators; KICK removes a member."""
    run(MIXED, [
        ("alice", "JOIN #s", joined("alice", "#s", "@alice")),
        ("bob", "JOIN #s", joined("bob", "#s", "@alice bob", ["alice"])),
        ("carol", "PRIVMSG #s :from outside", {"carol": [":{me} 404 carol #s :Cannot send to channel"]}),
        ("alice", "MODE #s -n", each(":{alice} MODE #s -n")),
        ("carol", "PRIVMSG #s :from outside", each(":{carol} PRIVMSG #s :from outside")),
        ("alice", "MODE #s +m", each(":{alice} MODE #s +m")),
        ("bob", "PRIVMSG #s :silenced", {"bob": [":{me} 404 bob #s :Cannot send to channel"]}),
        ("bob", "NOTICE #s :silenced", {}),
        ("carol", "PRIVMSG #s :from outside", {"carol": [":{me} 404 carol #s :Cannot send to channel"]}),
        ("alice", "PRIVMSG #s :op speaks", {"bob": [":{alice} PRIVMSG #s :op speaks"]}),
        ("alice", "PRIVMSG #s,#S,bob,BOB,bob :once each", {"bob": [":{alice} PRIVMSG #s :once each",
                                                                  ":{alice} PRIVMSG bob :once each"]}),
        ("alice", "MODE #s +v bob", each(":{alice} MODE #s +v bob")),
        ("bob", "PRIVMSG #s :voiced", {"alice": [":{bob} PRIVMSG #s :voiced"]}),
        ("bob", "TOPIC #s :mine", {"bob": [":{me} 482 bob #s :You're not channel operator"]}),
        ("alice", "TOPIC #s :the topic", each(":{alice} TOPIC #s :the topic")),
        ("carol", "TOPIC #s", {"carol": [":{me} 332 carol #s :the topic", ":{me} 333 carol #s {alice} {ts}"]}),
        ("carol", "TOPIC #s :outsider", {"carol": [":{me} 442 carol #s :You're not on that channel"]}),
        ("alice", "MODE #s -t", each(":{alice} MODE #s -t")),
        ("bob", "TOPIC #s :mine", each(":{bob} TOPIC #s :mine")),
        ("bob", "KICK #s alice", {"bob": [":{me} 482 bob #s :You're not channel operator"]}),
        ("alice", "KICK #s carol", {"alice": [":{me} 441 alice carol #s :They aren't on that channel"]}),
        ("carol", "KICK #s bob", {"carol": [":{me} 442 carol #s :You're not on that channel"]}),
        ("alice", "KICK #s bob :behave", each(":{alice} KICK #s bob :behave")),
        ("bob", "PRIVMSG #s :gone?", {"bob": [":{me} 404 bob #s :Cannot send to channel"]}),
        ("alice", "KICK #s alice", {"alice": [":{alice} KICK #s alice :alice"]}),
        ("alice", "NAMES #s", {"alice": [":{me} 366 alice #s :End of /NAMES list"]}),
    ])


def test_secret_and_list():
    """LIST counts members and shows topics; a +s channel is left out of LIST, NAMES, WHO, WHOIS and its ban list
    for those who are not on it, and a +i user from the NAMES and WHO of those not on its channel."""
    run(MIXED, [
        ("alice", "JOIN #open", joined("alice", "#open", "@alice")),
        ("alice", "TOPIC #open :open to all", {"alice": [":{alice} TOPIC #open :open to all"]}),
        ("bob", "JOIN #open", {"bob": [":{bob} JOIN #open", ":{me} 332 bob #open :open to all",
                                       ":{me} 333 bob #open {alice} {ts}", ":{me} 353 bob = #open :@alice bob",
                                       ":{me} 366 bob #open :End of /NAMES list"], "alice": [":{bob} JOIN #open"]}),
        ("alice", "JOIN #hidden", joined("alice", "#hidden", "@alice")),
        ("alice", "MODE #hidden +s", {"alice": [":{alice} MODE #hidden +s"]}),
        ("carol", "LIST", {"carol": [":{me} 321 carol Channel :Users  Name", ":{me} 322 carol #open 2 :open to all",
                                     ":{me} 323 carol :End of /LIST"]}),
        ("alice", "LIST", {"alice": [":{me} 321 alice Channel :Users  Name", ":{me} 322 alice #hidden 1 :",
                                     ":{me} 322 alice #open 2 :open to all", ":{me} 323 alice :End of /LIST"]}),
        ("carol", "LIST #hidden,#open", {"carol": [":{me} 321 carol Channel :Users  Name",
                                                   ":{me} 322 carol #open 2 :open to all",
                                                   ":{me} 323 carol :End of /LIST"]}),
        ("carol", "NAMES #hidden", {"carol": [":{me} 366 carol #hidden :End of /NAMES list"]}),
        ("alice", "NAMES #hidden", {"alice": [":{me} 353 alice @ #hidden :@alice",
                                              ":{me} 366 alice #hidden :End of /NAMES list"]}),
        ("carol", "WHO #hidden", {"carol": [":{me} 315 carol #hidden :End of /WHO list"]}),
        ("alice", "MODE #hidden +b x", {"alice": [":{alice} MODE #hidden +b x!*@*"]}),
        ("carol", "MODE #hidden b", {"carol": [":{me} 368 carol #hidden :End of channel ban list"]}),
        ("alice", "MODE #hidden b", {"alice": [":{me} 367 alice #hidden x!*@* alice {ts}",
                                               ":{me} 368 alice #hidden :End of channel ban list"]}),
        ("carol", "TOPIC #hidden", {"carol": [":{me} 442 carol #hidden :You're not on that channel"]}),
        ("carol", "WHOIS alice", {"carol": [":{me} 311 carol alice ~u 127.0.0.1 * :Real alice",
                                            ":{me} 319 carol alice :@#open", ":{me} 312 carol alice {me} :e2e",
                                            ":{me} 317 carol alice {ts} {ts} :seconds idle, signon time",
                                            ":{me} 318 carol alice :End of /WHOIS list"]}),
        ("bob", "MODE bob +i", {"bob": [":bob MODE bob :+i"]}),
        ("carol", "NAMES #open", {"carol": [":{me} 353 carol = #open :@alice",
                                            ":{me} 366 carol #open :End of /NAMES list"]}),
        ("carol", "WHO #open", {"carol": [":{me} 352 carol #open ~u 127.0.0.1 {me} alice H@ :0 Real alice",
                                          ":{me} 315 carol #open :End of /WHO list"]}),
        ("alice", "WHO #open", {"alice": [":{me} 352 alice #open ~u 127.0.0.1 {me} alice H@ :0 Real alice",
                                          ":{me} 352 alice #open ~u 127.0.0.1 {me} bob H :0 Real bob",
                                          ":{me} 315 alice #open :End of /WHO list"]}),
        ("carol", "WHO *", {"carol": [":{me} 352 carol * ~u 127.0.0.1 {me} alice H :0 Real alice",
                                      ":{me} 352 carol * ~u 127.0.0.1 {me} carol H :0 Real carol",
                                      ":{me} 315 carol * :End of /WHO list"]}),
        ("alice", "WHO b*", {"alice": [":{me} 352 alice * ~u 127.0.0.1 {me} bob H :0 Real bob",
                                       ":{me} 315 alice b* :End of /WHO list"]}),
        ("carol", "WHO b*", {"carol": [":{me} 315 carol b* :End of /WHO list"]}),
        ("carol", "WHO BOB", {"carol": [":{me} 352 carol * ~u 127.0.0.1 {me} bob H :0 Real bob",
                                        ":{me} 315 carol BOB :End of /WHO list"]}),
    ])


# TOPICLEN and KICKLEN as 005 announces them; a text of two-byte characters past them is cut between characters.
TOPICLEN = KICKLEN = 307
LONG_TEXT = "\u00e9" * 400


def cut(text, limit):
    return text.encode()[:limit].decode("utf-8", "ignore")


def test_long_texts():
    """A topic and a kick's reason are cut to the TOPICLEN and KICKLEN that 005 announces, between characters, on
    every line that carries them."""
    run(MIXED, [
        ("alice", "JOIN #t", joined("alice", "#t", "@alice")),
        ("bob", "JOIN #t", joined("bob", "#t", "@alice bob", ["alice"])),
        ("alice", "TOPIC #t :" + LONG_TEXT, each(":{alice} TOPIC #t :" + cut(LONG_TEXT, TOPICLEN))),
        ("carol", "TOPIC #t", {"carol": [":{me} 332 carol #t :" + cut(LONG_TEXT, TOPICLEN),
                                         ":{me} 333 carol #t {*} {ts}"]}),
        ("alice", "KICK #t bob :" + LONG_TEXT, each(":{alice} KICK #t bob :" + cut(LONG_TEXT, KICKLEN))),
    ])


def test_away():
    """AWAY marks a client away: 301 answers private messages, WHOIS and INVITE; WHO says G, USERHOST -. The
    message is cut to AWAYLEN."""
    run(MIXED, [
        ("bob", "AWAY :at lunch", {"bob": [":{me} 306 bob :You have been marked as being away"]}),
        ("alice", "PRIVMSG bob :hi", {"alice": [":{me} 301 alice bob :at lunch"], "bob": [":{alice} PRIVMSG bob :hi"]}),
        ("alice", "NOTICE bob :note", {"bob": [":{alice} NOTICE bob :note"]}),
        ("carol", "WHOIS bob", {"carol": [":{me} 311 carol bob ~u 127.0.0.1 * :Real bob",
                                          ":{me} 312 carol bob {me} :e2e", ":{me} 301 carol bob :at lunch",
                                          ":{me} 317 carol bob {ts} {ts} :seconds idle, signon time",
                                          ":{me} 318 carol bob :End of /WHOIS list"]}),
        ("carol", "WHO bob", {"carol": [":{me} 352 carol * ~u 127.0.0.1 {me} bob G :0 Real bob",
                                        ":{me} 315 carol bob :End of /WHO list"]}),
        ("carol", "USERHOST bob alice nobody", {"carol": [":{me} 302 carol :bob=-~u@127.0.0.1 alice=+~u@127.0.0.1"]}),
        ("alice", "JOIN #a", joined("alice", "#a", "@alice")),
        ("alice", "INVITE bob #a", {"alice": [":{me} 341 alice bob #a", ":{me} 301 alice bob :at lunch"],
                                    "bob": [":{alice} INVITE bob :#a"]}),
        ("bob", "JOIN #a", joined("bob", "#a", "@alice bob", ["alice"])),
        ("alice", "WHO #a", {"alice": [":{me} 352 alice #a ~u 127.0.0.1 {me} alice H@ :0 Real alice",
                                       ":{me} 352 alice #a ~u 127.0.0.1 {me} bob G :0 Real bob",
                                       ":{me} 315 alice #a :End of /WHO list"]}),
        ("bob", "AWAY", {"bob": [":{me} 305 bob :You are no longer marked as being away"]}),
        ("alice", "PRIVMSG bob :back?", {"bob": [":{alice} PRIVMSG bob :back?"]}),
        ("carol", "USERHOST bob", {"carol": [":{me} 302 carol :bob=+~u@127.0.0.1"]}),
        ("bob", "AWAY :" + "z" * 400, {"bob": [":{me} 306 bob :You have been marked as being away"]}),
        ("alice", "PRIVMSG bob :long", {"alice": [":{me} 301 alice bob :" + "z" * 307],
                                        "bob": [":{alice} PRIVMSG bob :long"]}),
    ])


# An ISON line within the limit whose answer is not: each 303 line keeps the whole nicks that fit in 510 bytes after
# ":server 303 alice :", and the next line goes on with the rest.
ISON_ASKED = (510 - len("ISON")) // len(" bob")
ISON_FIT = (510 - len(":%s 303 alice :" % SERVER_NAME) + 1) // len(" bob")
# A request far past a line (the server takes longer lines): three nicks of four letters, 400 times over.
ISON_MANY = ["bob", "carol", "dave"] * 400


def ison_lines(nicks):
    """The 303 lines to alice that answer for nicks, all online: whole nicks, as many a line as fit 510 bytes."""
    lines, words = [], []
    head = ":%s 303 alice :" % SERVER_NAME
    for nick in nicks:
        if words and len(head + " ".join(words + [nick])) > 510:
            lines.append(head + " ".join(words))
            words = []
        words.append(nick)
    return lines + [head + " ".join(words)]


# Twenty channels of the longest name: 14 of them, with bob's @ and their spaces, fill a 319 line to alice.
LONG_CHANNELS = ["#%02d" % i + "c" * 29 for i in range(20)]


def test_queries():
    """ISON, VERSION, LUSERS, TIME, WHOWAS and WHOIS."""
    whois_channels = ["@" + name for name in LONG_CHANNELS]
    run({"alice": "plain", "bob": "text", "carol": "binary", "dave": "plain"}, [
        ("alice", "ISON bob nobody CAROL", {"alice": [":{me} 303 alice :bob carol"]}),
        ("alice", "ISON :nobody dave", {"alice": [":{me} 303 alice :dave"]}),
        ("alice", "ISON " + " ".join(["bob"] * ISON_ASKED), {"alice": [
            ":{me} 303 alice :" + " ".join(["bob"] * ISON_FIT),
            ":{me} 303 alice :" + " ".join(["bob"] * (ISON_ASKED - ISON_FIT))]}),
        ("alice", "ISON " + " ".join(ISON_MANY), {"alice": ison_lines(ISON_MANY)}),
        ("alice", "ISON", {"alice": [":{me} 461 alice ISON :Not enough parameters"]}),
        ("alice", "VERSION", {"alice": [":{me} 351 alice Quorvane-{*} {me} :e2e",
                                        ":{me} 005 alice AWAYLEN=307 BOT=B CASEMAPPING=ascii CHANLIMIT=#:20 "
                                        "CHANMODES=beI,k,l,Cimnst CHANNELLEN=32 CHANTYPES=# ELIST=CMNTU EXCEPTS=e "
                                        "EXTBAN=,m INVEX=I KEYLEN=23 KICKLEN=307 :are supported by this server",
                                        ":{me} 005 alice MAXLIST=beI:100 MODES=4 MONITOR=100 NAMELEN=150 NETWORK=Quorvane "
                                        "NICKLEN=30 PREFIX=(ov)@+ STATUSMSG=@+ TOPICLEN=307 WHOX :are supported by this server"]}),
        ("alice", "MODE alice +i", {"alice": [":alice MODE alice :+i"]}),
        ("alice", "JOIN #q", joined("alice", "#q", "@alice")),
        ("bob", "LUSERS", {"bob": [":{me} 251 bob :There are 3 users and 1 invisible on 1 servers",
                                   ":{me} 254 bob 1 :channels formed", ":{me} 255 bob :I have 4 clients and 0 servers",
                                   ":{me} 265 bob 4 4 :Current local users 4, max 4",
                                   ":{me} 266 bob 4 4 :Current global users 4, max 4"]}),
        ("bob", "TIME", {"bob": [":{me} 391 bob {me} :{...}"]}),
        ("dave", "NICK dan", {"dave": [":{dave} NICK :dan"]}),
        ("dave", "QUIT :bye", {"dave": ["ERROR :Closing Link: dan[127.0.0.1] (Quit: bye)"]}),
        ("carol", "WHOWAS dan", {"carol": [":{me} 314 carol dan ~u 127.0.0.1 * :Real dave",
                                           ":{me} 312 carol dan {me} :{...}", ":{me} 369 carol dan :End of WHOWAS"]}),
        ("carol", "WHOWAS dave 1", {"carol": [":{me} 314 carol dave ~u 127.0.0.1 * :Real dave",
                                              ":{me} 312 carol dave {me} :{...}",
                                              ":{me} 369 carol dave :End of WHOWAS"]}),
        ("carol", "WHOWAS never", {"carol": [":{me} 406 carol never :There was no such nickname",
                                             ":{me} 369 carol never :End of WHOWAS"]}),
        ("bob", "LUSERS", {"bob": [":{me} 251 bob :There are 2 users and 1 invisible on 1 servers",
                                   ":{me} 254 bob 1 :channels formed", ":{me} 255 bob :I have 3 clients and 0 servers",
                                   ":{me} 265 bob 3 4 :Current local users 3, max 4",
                                   ":{me} 266 bob 3 4 :Current global users 3, max 4"]}),
        ("bob", "JOIN " + ",".join(LONG_CHANNELS),
         {"bob": [line for name in LONG_CHANNELS for line in joined("bob", name, "@bob")["bob"]]}),
        ("alice", "WHOIS bob", {"alice": [":{me} 311 alice bob ~u 127.0.0.1 * :Real bob",
                                          ":{me} 319 alice bob :" + " ".join(whois_channels[:14]),
                                          ":{me} 319 alice bob :" + " ".join(whois_channels[14:]),
                                          ":{me} 312 alice bob {me} :e2e",
                                          ":{me} 317 alice bob {ts} {ts} :seconds idle, signon time",
                                          ":{me} 318 alice bob :End of /WHOIS list"]}),
    ])


def test_operators():
    """An IRC operator is * in WHO and USERHOST and counted by LUSERS."""
    password = subprocess.run([SERVER, "--mkpasswd"], input="oper pw\n", capture_output=True, text=True,
                              timeout=WAIT, check=True).stdout.strip()
    run(MIXED, [
        ("bob", "OPER boss :oper pw", {"bob": [":{me} 381 bob :You are now an IRC operator", ":bob MODE bob :+o"]}),
        ("bob", "JOIN #o", joined("bob", "#o", "@bob")),
        ("alice", "WHO #o", {"alice": [":{me} 352 alice #o ~u 127.0.0.1 {me} bob H*@ :0 Real bob",
                                       ":{me} 315 alice #o :End of /WHO list"]}),
        ("bob", "AWAY :busy", {"bob": [":{me} 306 bob :You have been marked as being away"]}),
        ("carol", "WHO bob", {"carol": [":{me} 352 carol * ~u 127.0.0.1 {me} bob G* :0 Real bob",
                                        ":{me} 315 carol bob :End of /WHO list"]}),
        ("carol", "USERHOST bob carol", {"carol": [":{me} 302 carol :bob*=-~u@127.0.0.1 carol=+~u@127.0.0.1"]}),
        ("carol", "LUSERS", {"carol": [":{me} 251 carol :There are 3 users and 0 invisible on 1 servers",
                                       ":{me} 252 carol 1 :operator(s) online", ":{me} 254 carol 1 :channels formed",
                                       ":{me} 255 carol :I have 3 clients and 0 servers",
                                       ":{me} 265 carol 3 3 :Current local users 3, max 3",
                                       ":{me} 266 carol 3 3 :Current global users 3, max 3"]}),
    ], extra='oper boss { password "%s"; }\n' % password)


def test_registration():
    """The welcome of every transport advertises the channel modes and ends its LUSERS before the MOTD."""
    with Server(LISTENS, extra=EXTRA) as server:
        for transport in LISTENS:
            client = connect(server, transport)
            lines, _ = register(client, "n" + transport)
            numerics = [line.split(" ")[1] for line in lines]
            isupport = [line for line in lines if line.split(" ")[1] == "005"]
            # One or more 005 lines, then LUSERS, then the MOTD's numeric (none here: 422). The harness's probe
            # connections made at start may not be closed yet: then 253 counts them.
            shown = [n for i, n in enumerate(numerics) if (n != "005" or numerics[i - 1] != "005") and n != "253"]
            # No channel exists yet, so no 254 either.
            want = ["001", "002", "003", "004", "005", "251", "255", "265", "266", "422"]
            if shown != want:
                raise AssertionError("%s: welcome numerics %r, want %r" % (transport, numerics, want))
            tokens = " ".join(isupport).split(" ")
            for token in ("PREFIX=(ov)@+", "CHANMODES=beI,k,l,Cimnst", "CHANTYPES=#", "EXCEPTS=e", "INVEX=I",
                          "EXTBAN=,m", "MAXLIST=beI:100", "ELIST=CMNTU"):
                if token not in tokens:
                    raise AssertionError("%s: no %s in %r" % (transport, token, isupport))
            client.close()
        stop_cleanly(server)


def test_names_split():
    """NAMES of a channel too long for one line comes in several 353 lines within the line limit, each member
    once, with its prefix."""
    nicks = ["n%02d" % i + "x" * 27 for i in range(20)]
    with Server(LISTENS, extra=EXTRA) as server:
        clients = []
        for i, nick in enumerate(nicks):
            client = connect(server, ("plain", "text", "binary")[i % 3])
            register(client, nick)
            client.send("JOIN #many")
            received(client)
            clients.append(client)
        clients[0].send("MODE #many +v " + nicks[1])
        clients[0].send("NAMES #many")
        got = received(clients[0])
        head = ":%s 353 %s = #many :" % (SERVER_NAME, nicks[0])
        names = [line for line in got if line.startswith(head)]
        if len(names) < 2 or got[-1] != ":%s 366 %s #many :End of /NAMES list" % (SERVER_NAME, nicks[0]):
            raise AssertionError("want several 353 lines and the 366: %r" % got)
        if any(len(line.encode()) + 2 > 512 for line in names):
            raise AssertionError("a 353 line past the line limit: %r" % names)
        members = " ".join(line[len(head):] for line in names).split(" ")
        if members != ["@" + nicks[0], "+" + nicks[1]] + nicks[2:]:
            raise AssertionError("members %r" % members)
        for client in clients:
            client.close()
        stop_cleanly(server)


def test_lusers_beside_a_gateway():
    """LUSERS counts this server's own clients: a client a gateway listener relays to its upstream is none."""
    up = gateway.Upstream()
    listens = {"plain": "class bulk;", "relayed": "gateway net;"}
    with gateway.gateway_server([up], extra=EXTRA, listens=listens) as server:
        relayed = gateway.Client("plain", server.ports["relayed"])
        relayed.send("NICK far")
        peer = up.accept()
        peer.expect(lambda line: line.startswith("NICK far"), "the relayed NICK")
        local = connect(server, "plain")
        lines, _ = register(local, "near")
        lusers = [line for line in lines if line.split(" ")[1] in ("251", "252", "253", "254", "255", "265", "266")]
        want = [":{me} 251 near :There are 1 users and 0 invisible on 1 servers",
                ":{me} 255 near :I have 1 clients and 0 servers", ":{me} 265 near 1 1 :Current local users 1, max 1",
                ":{me} 266 near 1 1 :Current global users 1, max 1"]
        compare("registration", "near", want, lusers, {})
        relayed.close()
        local.close()
        stop_cleanly(server)


def same_lines(step, nick, want, got):
    """compare() for lines known exactly, which a long list needs: no pattern per line."""
    if want != got:
        at = next((i for i, (w, g) in enumerate(zip(want, got)) if w != g), min(len(want), len(got)))
        raise AssertionError("step %r, client %s: from line %d want %r, got %r" % (step, nick, at, want[at:at + 3],
                                                                                  got[at:at + 3]))


def test_fanout_across_passes():
    """A burst to a channel that makes far more lines than one pass of the loop queues: every member gets every
    message in the order sent, a reply to the last one after it, and a member that quits while its lines still wait
    gets them all before its ERROR line."""
    count, members = 1000, 30
    listens = {"plain": "class wide;", "text": "class wide; options { websocket { type text; } }",
               "binary": "class wide; options { websocket { type binary; } }"}
    with Server(listens, extra="class wide { sendq 1m; recvq 64k; pingfreq 90; flood-control no; }\n") as server:
        clients = []
        for i in range(members):
            client = connect(server, "plain" if i == 0 else ("plain", "text", "binary")[i % 3])
            _, prefix = register(client, "m%02d" % i)
            client.send("JOIN #wide")
            clients.append((client, prefix))
        for client, _ in clients:
            received(client)
        (speaker, said_by), (replier, replied_by), (quitter, quit_by) = clients[0], clients[1], clients[-1]
        messages = [":%s PRIVMSG #wide :n%d" % (said_by, i) for i in range(count)]
        # One write: its PONG says every message has been made, while most of them still wait for the members.
        speaker.sock.sendall("".join("PRIVMSG #wide :n%d\r\n" % i for i in range(count)).encode() +
                             b"PING :burst\r\n")
        same_lines("the burst", "m00", [":%s PONG %s :burst" % (SERVER_NAME, SERVER_NAME)], [speaker.line()])
        quitter.send("QUIT :leaving")
        got = until_error(quitter)
        same_lines("the quit", "m%02d" % (members - 1), messages, got[:-1])
        same_lines("the burst", "m01", messages, [replier.line() for _ in range(count)])
        replier.send("PRIVMSG #wide :reply")
        reply = ":%s PRIVMSG #wide :reply" % replied_by
        quit_line = ":%s QUIT :Quit: leaving" % quit_by
        for i, (client, _) in enumerate(clients[2:-1], 2):
            lines = [client.line()]
            while lines[-1] != reply:
                lines.append(client.line())
            if lines.count(quit_line) != 1:
                raise AssertionError("m%02d: want one %r in %r" % (i, quit_line, lines[-5:]))
            lines.remove(quit_line)
            same_lines("the burst and the reply", "m%02d" % i, messages + [reply], lines)
        for client, _ in clients[:-1]:
            client.close()
        stop_cleanly(server)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
