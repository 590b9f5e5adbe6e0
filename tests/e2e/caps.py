"""Capabilities end to end: CAP negotiation; what server-time, message-tags and echo-message put on the lines each
client receives; the prefixes of multi-prefix and the AWAY lines of away-notify; over plain TCP and WebSocket
clients of both framings: python3 caps.py CASE."""
import re
import signal
import sys
import time
from datetime import datetime, timezone

from e2e import wait_for_log
from harness import Irc, Server, WsIrc, stop_cleanly

WS_TEXT = "options { websocket { type text; } }"
WS_BINARY = "options { websocket { type binary; } }"
LISTENS = {"irc": "", "text": WS_TEXT, "binary": WS_BINARY}
# For the long tables: a class without flood control, so that no command waits for the fake lag of the last.
BULK = "class bulk { sendq 1m; recvq 8k; pingfreq 90; flood-control no; }\n"
BULK_LISTENS = {name: "class bulk; " + options for name, options in LISTENS.items()}
ME = r"irc\.e2e\.test"
# A server-time value: UTC with milliseconds (IRCv3 server-time).
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
LS = (r"^:%s CAP \* LS :server-time message-tags echo-message multi-prefix away-notify extended-monitor "
      r"invite-notify batch labeled-response userhost-in-names cap-notify setname$" % ME)
# The clock of the test and the server's may differ by this much and no more: the same machine's clock.
CLOCK_SLACK = 300


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def connect(server, transport):
    """A fresh client of one of the three transports."""
    if transport == "plain":
        return Irc(server.ports["irc"])
    if transport == "text":
        return WsIrc(server.ports["text"], "text.ircv3.net", 0x1)
    return WsIrc(server.ports["binary"], "binary.ircv3.net", 0x2)


def check_times(line):
    """Every time tag of a line is a well-formed time near now."""
    for value in re.findall(r"(?:^@|;)time=([^; ]*)", line):
        check(re.fullmatch(TIME, value), "time tag %r in %r" % (value, line))
        when = datetime.strptime(value, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()
        check(abs(when - time.time()) < CLOCK_SLACK, "time tag %r is not now" % value)


def sync(client, token):
    """Nothing more is waiting for the client: the next line is the answer to this PING."""
    client.send("PING :" + token)
    line = client.line()
    check(re.fullmatch(r"(@time=%s )?:%s PONG %s :%s" % (TIME, ME, ME, token), line),
          "expected only the PONG %s, got %r" % (token, line))


# Each step sends a line (None: sends nothing) and names the line that must come next (None: none is read). A step
# that sends nothing reads on to the line that matches, past the rest of a registration's burst.
NEGOTIATION = [
    ("CAP LS 302 offers the capabilities and holds registration until CAP END", [
        ("CAP LS 302", LS),
        ("NICK held", None),
        ("USER u 0 * :r", None),
        ("PING :held", r"^:%s PONG %s :held$" % (ME, ME)),
        ("CAP END", r"^:%s 001 held " % ME),
    ]),
    ("a request is acknowledged whole and listed, and server-time tags what follows", [
        ("CAP LS", LS),
        ("CAP REQ :server-time echo-message", r"^:%s CAP \* ACK :server-time echo-message$" % ME),
        ("CAP LIST", r"^@time=%s :%s CAP \* LIST :server-time echo-message$" % (TIME, ME)),
    ]),
    ("one unknown name refuses the whole request", [
        ("CAP REQ :echo-message sasl", r"^:%s CAP \* NAK :echo-message sasl$" % ME),
        ("CAP LIST", r"^:%s CAP \* LIST :$" % ME),
    ]),
    ("a minus turns a capability off", [
        ("CAP REQ :message-tags echo-message", r"^:%s CAP \* ACK :message-tags echo-message$" % ME),
        ("CAP REQ :-echo-message", r"^:%s CAP \* ACK :-echo-message$" % ME),
        ("CAP LIST", r"^:%s CAP \* LIST :message-tags$" % ME),
    ]),
    ("a removal refused with an unknown name keeps what was on", [
        ("CAP REQ :echo-message", r"^:%s CAP \* ACK :echo-message$" % ME),
        ("CAP REQ :-echo-message -away", r"^:%s CAP \* NAK :-echo-message -away$" % ME),
        ("CAP LIST", r"^:%s CAP \* LIST :echo-message$" % ME),
    ]),
    ("CAP REQ alone holds registration too", [
        ("CAP REQ :server-time", r"^:%s CAP \* ACK :server-time$" % ME),
        ("NICK req", None),
        ("USER u 0 * :r", None),
        ("PING :held", r"^@time=%s :%s PONG %s :held$" % (TIME, ME, ME)),
        ("CAP END", r"^@time=%s :%s 001 req " % (TIME, ME)),
    ]),
    ("labelled commands before registration are answered with their label, the welcome in one batch", [
        ("CAP REQ :batch labeled-response", r"^:%s CAP \* ACK :batch labeled-response$" % ME),
        ("@label=r1 NICK early", r"^@label=r1 :%s ACK$" % ME),
        ("@label=r2 PING :p", r"^@label=r2 :%s PONG %s :p$" % (ME, ME)),
        ("@label=r3 USER u 0 * :r", r"^@label=r3 :%s ACK$" % ME),
        ("@label=r4 CAP END", r"^@label=r4 :%s BATCH \+\S+ labeled-response$" % ME),
        (None, r"^@batch=\S+ :%s 001 early " % ME),
        (None, r"^:%s BATCH -\S+$" % ME),
        ("PING :after", r"^:%s PONG %s :after$" % (ME, ME)),
    ]),
    ("a request too long for one ACK is refused whole, its NAK cut after a name within the line", [
        ("CAP REQ :" + " ".join(["echo-message"] * 60), r"^(?=.{1,510}$):%s CAP \* NAK :echo-message( echo-message)*$" % ME),
        ("CAP REQ :" + " ".join(["sasl"] * 150), r"^(?=.{1,510}$):%s CAP \* NAK :sasl( sasl)*$" % ME),
        ("CAP REQ :" + "x" * 600, r"^(?=.{1,510}$):%s CAP \* NAK :x+$" % ME),
        ("CAP LIST", r"^:%s CAP \* LIST :$" % ME),
    ]),
    ("an unknown subcommand", [
        ("CAP FOO", r"^:%s 410 \* FOO :Invalid CAP command$" % ME),
        ("CAP", r"^:%s 461 \* CAP :Not enough parameters$" % ME),
    ]),
    ("a client that never sends CAP registers at once and gets no tags", [
        ("NICK plain", None),
        ("USER u 0 * :r", r"^:%s 001 plain " % ME),
        (None, r"^:%s (376|422) " % ME),
        ("PING :untagged", r"^:%s PONG %s :untagged$" % (ME, ME)),
    ]),
    ("a registered client may turn capabilities on later", [
        ("NICK later", None),
        ("USER u 0 * :r", r"^:%s 001 later " % ME),
        (None, r"^:%s (376|422) " % ME),
        ("CAP REQ :server-time", r"^:%s CAP later ACK :server-time$" % ME),
        ("PING :tagged", r"^@time=%s :%s PONG %s :tagged$" % (TIME, ME, ME)),
        ("CAP END", None),
        ("PING :still", r"^@time=%s :%s PONG %s :still$" % (TIME, ME, ME)),
    ]),
]


def test_negotiation():
    with Server(LISTENS) as s:
        for transport in ("plain", "text", "binary"):
            for name, steps in NEGOTIATION:
                what = "%s over %s" % (name, transport)
                client = connect(s, transport)
                for send, want in steps:
                    if send is not None:
                        client.send(send)
                    if want is None:
                        continue
                    line = client.line() if send is not None else client.expect(
                        lambda l, w=want: re.search(w, l), want)
                    check(re.search(want, line), "%s: after %r want %r, got %r" % (what, send, want, line))
                    check_times(line)
                client.send("PING :end")
                client.expect(lambda l: l.endswith(" PONG irc.e2e.test :end"), "the last PONG")
                client.close()
        stop_cleanly(s)


# The clients of the exchange: transport and the capabilities each turns on.
MEMBERS = {
    "full": ("plain", "server-time message-tags echo-message"),
    "bare": ("plain", None),
    "tagged": ("plain", "message-tags"),
    "wstext": ("text", "server-time message-tags echo-message"),
    "wsbin": ("binary", "server-time"),
}
T = "@time=%s" % TIME
# A message id: the run's random prefix, then a counter.
MSGID = r"msgid=[0-9a-v]{20}\d+"
TM = "%s;%s" % (T, MSGID)
BIG_TAG = "@+big=" + "a" * 4100

# What one member sends, and the one line each member must receive then (None: nothing at all).
EXCHANGES = [
    ("client-only tags reach message-tags clients; server tags of a client are dropped; echo to its sender",
     "full", r"@+draft/react=x;+example.com/key=v\sw;label=1;time=2001-01-01T00:00:00.000Z PRIVMSG #t :hi", {
         "full": r"^%s;\+draft/react=x;\+example\.com/key=v\\sw :full!\S+ PRIVMSG #t :hi$" % TM,
         "bare": r"^:full!\S+ PRIVMSG #t :hi$",
         "tagged": r"^@%s;\+draft/react=x;\+example\.com/key=v\\sw :full!\S+ PRIVMSG #t :hi$" % MSGID,
         "wstext": r"^%s;\+draft/react=x;\+example\.com/key=v\\sw :full!\S+ PRIVMSG #t :hi$" % TM,
         "wsbin": r"^%s :full!\S+ PRIVMSG #t :hi$" % T,
     }),
    ("no echo without echo-message", "bare", "PRIVMSG #t :plain words", {
        "full": r"^%s :bare!\S+ PRIVMSG #t :plain words$" % TM,
        "bare": None,
        "tagged": r"^@%s :bare!\S+ PRIVMSG #t :plain words$" % MSGID,
        "wstext": r"^%s :bare!\S+ PRIVMSG #t :plain words$" % TM,
        "wsbin": r"^%s :bare!\S+ PRIVMSG #t :plain words$" % T,
    }),
    ("TAGMSG goes only to message-tags clients", "wstext", "@+typing=active TAGMSG #t", {
        "full": r"^%s;\+typing=active :wstext!\S+ TAGMSG #t$" % TM,
        "bare": None,
        "tagged": r"^@%s;\+typing=active :wstext!\S+ TAGMSG #t$" % MSGID,
        "wstext": r"^%s;\+typing=active :wstext!\S+ TAGMSG #t$" % TM,
        "wsbin": None,
    }),
    ("malformed client tag keys are dropped, good ones kept in order", "tagged",
     "@+=x;+ok=1;+/n=2;+a_b=3;+v.example/n-1=4;plain=5 NOTICE #t :n", {
         "full": r"^%s;\+ok=1;\+v\.example/n-1=4 :tagged!\S+ NOTICE #t :n$" % TM,
         "bare": r"^:tagged!\S+ NOTICE #t :n$",
         "tagged": None,
         "wstext": r"^%s;\+ok=1;\+v\.example/n-1=4 :tagged!\S+ NOTICE #t :n$" % TM,
         "wsbin": r"^%s :tagged!\S+ NOTICE #t :n$" % T,
     }),
    ("a private message with echo-message comes back to its sender", "wstext", "@+x=1 PRIVMSG full :psst", {
        "full": r"^%s;\+x=1 :wstext!\S+ PRIVMSG full :psst$" % TM,
        "bare": None,
        "tagged": None,
        "wstext": r"^%s;\+x=1 :wstext!\S+ PRIVMSG full :psst$" % TM,
        "wsbin": None,
    }),
    ("a private message without echo-message does not", "wsbin", "PRIVMSG tagged :hello", {
        "full": None,
        "bare": None,
        "tagged": r"^@%s :wsbin!\S+ PRIVMSG tagged :hello$" % MSGID,
        "wstext": None,
        "wsbin": None,
    }),
    ("tag data beyond 4094 bytes is refused with 417", "full", BIG_TAG + " PRIVMSG #t :lost", {
        "full": r"^%s :%s 417 full :Input line was too long$" % (T, ME),
        "bare": None,
        "tagged": None,
        "wstext": None,
        "wsbin": None,
    }),
    ("TAGMSG without message-tags of its own still reaches those that have it", "bare", "TAGMSG #t", {
        "full": r"^%s :bare!\S+ TAGMSG #t$" % TM,
        "bare": None,
        "tagged": r"^@%s :bare!\S+ TAGMSG #t$" % MSGID,
        "wstext": r"^%s :bare!\S+ TAGMSG #t$" % TM,
        "wsbin": None,
    }),
]


def join_all(s, members_of=MEMBERS, channel="#t"):
    members = {}
    for nick, (transport, caps) in members_of.items():
        client = connect(s, transport)
        if caps:
            client.send("CAP LS 302")
            client.send("CAP REQ :" + caps)
            client.send("CAP END")
        client.register(nick)
        client.send("JOIN " + channel)
        client.expect(lambda l: re.search(r" 366 %s %s " % (nick, channel), l), "end of NAMES")
        members[nick] = client
    for nick, client in members.items():
        client.send("PING :joined")
        client.expect(lambda l: l.endswith(" :joined"), "PONG after the joins")
    return members


def run_exchanges(members, exchanges):
    """Each row: the sender's line, then exactly the wanted line (or nothing) at each member."""
    earlier_ids = set()
    for name, sender, line, want in exchanges:
        members[sender].send(line)
        # The sender's own lines come before its PONG, and by then the server has sent everyone theirs.
        times, ids = set(), set()
        for nick in [sender] + [n for n in members if n != sender]:
            client = members[nick]
            if want[nick] is not None:
                got = client.line()
                check(re.search(want[nick], got), "%s: %s wants %r, got %r" % (name, nick, want[nick], got))
                check_times(got)
                times.update(re.findall(r"^@time=([^; ]*)", got))
                ids.update(re.findall(r"^@\S*?msgid=([^; ]*)", got))
            sync(client, "after")
        # Every copy of one message carries the same time, the time it was sent, and the same id, its own.
        check(len(times) <= 1, "%s: the copies carry the times %r" % (name, times))
        check(len(ids) <= 1, "%s: the copies carry the ids %r" % (name, ids))
        check(not ids & earlier_ids, "%s: the id %r was given before" % (name, ids))
        earlier_ids |= ids


def test_exchanges():
    with Server(LISTENS) as s:
        run_exchanges(join_all(s), EXCHANGES)
        stop_cleanly(s)


def first_message_id():
    """The id on the first message a fresh server relays."""
    with Server(LISTENS) as s:
        members = join_all(s, {"a": ("plain", "message-tags"), "b": ("text", "message-tags")})
        members["b"].send("PRIVMSG a :first")
        got = members["a"].line()
        check(re.fullmatch(r"@%s :b!\S+ PRIVMSG a :first" % MSGID, got), "the first message: %r" % got)
        finish(s, members)
        return got


def test_message_ids_across_restarts():
    """The first message of one run and of the next, each with a counter at its start, get ids of their own."""
    first, again = first_message_id(), first_message_id()
    check(first != again, "both runs gave %r" % first)


# The clients of the labelled exchanges: "lab" takes batches, "nob" labels without them, "bare" neither.
LABEL_MEMBERS = {
    "lab": ("plain", "batch labeled-response echo-message message-tags"),
    "nob": ("text", "labeled-response server-time"),
    "bare": ("binary", None),
}
WHOIS_BARE = [r" 311 %s bare ", r" 319 %s bare :#l$", r" 312 %s bare ", r" 317 %s bare ", r" 318 %s bare "]

# The sender's line, then what each client gets: a list of lines, or ("batch", lines) for a labeled-response
# batch around them; the label a reply must carry is the one sent.
LABELS = [
    ("a reply of one line carries the label", "lab", "@label=p1 PING :x", {
        "lab": [r"^@label=p1 :%s PONG %s :x$" % (ME, ME)]}),
    ("no reply at all is an ACK", "lab", "@label=a1 PONG :x", {"lab": [r"^@label=a1 :%s ACK$" % ME]}),
    ("an error carries the label", "lab", "@label=e1 PRIVMSG nosuch :x", {
        "lab": [r"^@label=e1 :%s 401 lab nosuch :No such nick/channel$" % ME]}),
    ("an unknown command too", "lab", "@label=u1 FROB", {"lab": [r"^@label=u1 :%s 421 lab FROB " % ME]}),
    ("the echo carries the label, the message to the others does not", "lab", "@label=m1 PRIVMSG #l :hi", {
        "lab": [r"^@label=m1;%s :lab!\S+ PRIVMSG #l :hi$" % MSGID],
        "nob": [r"^@time=%s :lab!\S+ PRIVMSG #l :hi$" % TIME],
        "bare": [r"^:lab!\S+ PRIVMSG #l :hi$"]}),
    ("a labelled NOTICE nobody echoes is an ACK", "nob", "@label=n1 NOTICE bare :psst", {
        "nob": [r"^@label=n1;time=%s :%s ACK$" % (TIME, ME)],
        "bare": [r"^:nob!\S+ NOTICE bare :psst$"]}),
    ("several lines come in one batch", "lab", "@label=w1 WHOIS bare", {
        "lab": ("batch", [w % "lab" for w in WHOIS_BARE])}),
    ("the echo and the away reply in one batch", "lab", "@label=m2 PRIVMSG nob :there?", {
        "lab": ("batch", [r"^@%s :lab!\S+ PRIVMSG nob :there\?$" % MSGID, r" 301 lab nob :gone$"]),
        "nob": [r"^@time=%s :lab!\S+ PRIVMSG nob :there\?$" % TIME]}),
    ("the joiner's lines in a batch", "lab", "@label=j1 JOIN #k", {
        "lab": ("batch", [r"^:lab!\S+ JOIN #k$", r" 353 lab = #k :@lab$", r" 366 lab #k "])}),
    ("without batch every line of the reply carries the label", "nob", "@label=w2 WHOIS bare", {
        "nob": [r"^@label=w2;time=%s :%s%s" % (TIME, ME, w % "nob") for w in WHOIS_BARE]}),
    ("a client without labeled-response gets no label", "bare", "@label=x1 PING :y", {
        "bare": [r"^:%s PONG %s :y$" % (ME, ME)]}),
    ("a line without a label is answered as ever", "lab", "PING :z", {"lab": [r"^:%s PONG %s :z$" % (ME, ME)]}),
    ("an empty label is no label", "lab", "@label= PING :z", {"lab": [r"^:%s PONG %s :z$" % (ME, ME)]}),
]


def received_batch(client, label, wants, what):
    """A labeled-response batch with the label around lines matching wants, each with the batch's reference."""
    start = client.line()
    opened = re.fullmatch(r"@label=%s :%s BATCH \+(\S+) labeled-response" % (re.escape(label), ME), start)
    check(opened, "%s: want the batch's start, got %r" % (what, start))
    ref = opened.group(1)
    for want in wants:
        got = client.line()
        # The line as it would be without the batch: its other tags, if any, stay.
        inner = re.fullmatch(r"@batch=%s(?:;(\S+))? (.*)" % re.escape(ref), got)
        check(inner and re.search(want, ("@%s " % inner.group(1) if inner.group(1) else "") + inner.group(2)),
              "%s: in batch %s want %r, got %r" % (what, ref, want, got))
    end = client.line()
    check(re.fullmatch(r":%s BATCH -%s" % (ME, re.escape(ref)), end), "%s: want the batch's end, got %r" % (what, end))
    return ref


def finish(s, members):
    """The clients leave, then the server stops: it has no one to say goodbye to."""
    for client in members.values():
        client.close()
    stop_cleanly(s)


def run_rows(members, rows):
    """Each row: the sender's line, then what each client gets: a list of lines, or ("batch", lines) for a
    labeled-response batch around them with the label the line was sent with; then nothing more."""
    refs = set()
    for name, sender, line, want in rows:
        members[sender].send(line)
        label = re.match(r"@label=(\S*)", line + " ").group(1) if line.startswith("@label=") else ""
        for nick in [sender] + [n for n in members if n != sender]:
            client, lines = members[nick], want.get(nick, [])
            if isinstance(lines, tuple):
                ref = received_batch(client, label, lines[1], "%s: %s" % (name, nick))
                check(ref not in refs, "%s: the batch reference %s was used before" % (name, ref))
                refs.add(ref)
                lines = []
            for w in lines:
                got = client.line()
                check(re.search(w, got), "%s: %s wants %r, got %r" % (name, nick, w, got))
            sync(client, "after")


def test_labels():
    """The table once for each transport of each client: the batches over plain TCP and both framings."""
    transports = [transport for transport, _ in LABEL_MEMBERS.values()]
    for turn in range(len(transports)):
        with Server(BULK_LISTENS, extra=BULK) as s:
            members = join_all(s, {nick: (transports[(i + turn) % len(transports)], caps)
                                   for i, (nick, (_, caps)) in enumerate(LABEL_MEMBERS.items())}, "#l")
            members["nob"].send("AWAY :gone")
            members["nob"].expect(lambda l: " 306 " in l, "away")
            run_rows(members, LABELS)
            finish(s, members)


NAMES_MEMBERS = {
    "un": ("plain", "userhost-in-names"),
    "sn": ("text", "setname"),
    "plain": ("binary", None),
}
HOST = r"~u@127\.0\.0\.1"
FAIL_NAME = r"^:%s FAIL SETNAME INVALID_REALNAME :Realname is not valid$" % ME

NAMES_AND_SETNAME = [
    ("NAMES with userhost-in-names", "un", "NAMES #u", {
        "un": [r" 353 un = #u :@un!%s sn!%s plain!%s$" % (HOST, HOST, HOST), r" 366 un #u "]}),
    ("NAMES without it", "plain", "NAMES #u", {"plain": [r" 353 plain = #u :@un sn plain$", r" 366 plain #u "]}),
    ("the JOIN's NAMES with it", "un", "JOIN #v", {
        "un": [r"^:un!\S+ JOIN #v$", r" 353 un = #v :@un!%s$" % HOST, r" 366 un #v "]}),
    ("SETNAME goes to the clients of setname that share a channel", "plain", "SETNAME :New Name", {
        "sn": [r"^:plain!%s SETNAME :New Name$" % HOST]}),
    ("the new name is the one WHO shows", "un", "WHO plain", {"un": [r" 352 un \S+ .* :0 New Name$", r" 315 "]}),
    ("the sender of setname gets its own SETNAME", "sn", "SETNAME :Other", {"sn": [r"^:sn!%s SETNAME :Other$" % HOST]}),
    ("the longest real name", "sn", "SETNAME :" + "y" * 150, {"sn": [r"^:sn!\S+ SETNAME :y{150}$"]}),
    ("one byte more", "sn", "SETNAME :" + "y" * 151, {"sn": [FAIL_NAME]}),
    ("an empty real name", "sn", "SETNAME :", {"sn": [FAIL_NAME]}),
    ("no parameter", "sn", "SETNAME", {"sn": [r"^:%s 461 sn SETNAME :Not enough parameters$" % ME]}),
    ("a plain CAP LS leaves cap-notify off", "plain", "CAP LS", {"plain": [r"^:%s CAP plain LS :server-time " % ME]}),
    ("so CAP LIST is empty", "plain", "CAP LIST", {"plain": [r"^:%s CAP plain LIST :$" % ME]}),
    ("CAP LS 302 turns cap-notify on", "plain", "CAP LS 302", {"plain": [r"^:%s CAP plain LS :server-time " % ME]}),
    ("and CAP LIST shows it", "plain", "CAP LIST", {"plain": [r"^:%s CAP plain LIST :cap-notify$" % ME]}),
    ("a client that negotiated with 302 has it beside its own", "un", "CAP LIST", {
        "un": [r"^:%s CAP un LIST :userhost-in-names cap-notify$" % ME]}),
]


def test_names_and_setname():
    with Server(BULK_LISTENS, extra=BULK) as s:
        members = join_all(s, NAMES_MEMBERS, "#u")
        run_rows(members, NAMES_AND_SETNAME)
        finish(s, members)


def rehash(s, config, count):
    """The server rereads config; count: the rehashes done by then."""
    with open(s.conf, "w") as f:
        f.write(config)
    s.proc.send_signal(signal.SIGHUP)
    wait_for_log(s, "REHASH_DONE", count)


# The clients around a rehash: "note" sent CAP LS 302, "old" a plain CAP LS, "quiet" turned cap-notify off.
NOTIFY_MEMBERS = {
    "note": ("plain", "echo-message"),
    "old": ("text", None),
    "quiet": ("binary", "echo-message -cap-notify"),
}
BEFORE_REHASH = [
    ("a disabled capability is not offered", "note", "CAP LS 302", {
        "note": [r"^:%s CAP note LS :server-time message-tags echo-message .* cap-notify$" % ME]}),
    ("nor given", "note", "CAP REQ :setname", {"note": [r"^:%s CAP note NAK :setname$" % ME]}),
    ("a plain CAP LS turns echo-message on", "old", "CAP REQ :echo-message", {
        "old": [r"^:%s CAP old ACK :echo-message$" % ME]}),
]
AFTER_REHASH = [
    ("the new one can be turned on", "note", "CAP REQ :setname", {"note": [r"^:%s CAP note ACK :setname$" % ME]}),
    ("the one gone cannot", "note", "CAP REQ :echo-message", {"note": [r"^:%s CAP note NAK :echo-message$" % ME]}),
    ("and is off for those that had it", "note", "CAP LIST", {"note": [r"^:%s CAP note LIST :setname$" % ME]}),
    ("without cap-notify too", "old", "CAP LIST", {"old": [r"^:%s CAP old LIST :$" % ME]}),
    ("and without it since", "quiet", "CAP LIST", {"quiet": [r"^:%s CAP quiet LIST :$" % ME]}),
    ("CAP LS 302 does not turn on a cap-notify that is not offered", "quiet", "CAP LS 302", {
        "quiet": [r"^:%s CAP quiet LS :server-time message-tags multi-prefix .* setname$" % ME]}),
    ("so CAP LIST stays empty", "quiet", "CAP LIST", {"quiet": [r"^:%s CAP quiet LIST :$" % ME]}),
    ("no echo any more", "old", "PRIVMSG #n :plain now", {
        "note": [r"^:old!\S+ PRIVMSG #n :plain now$"], "quiet": [r"^:old!\S+ PRIVMSG #n :plain now$"]}),
]


def test_cap_notify():
    """A rehash that changes set::disabled-capabilities tells the clients of cap-notify with CAP DEL and CAP NEW,
    and turns what is gone off for every client."""
    with Server(BULK_LISTENS, extra=BULK + 'set { disabled-capabilities "setname"; }\n') as s:
        with open(s.conf) as f:
            config = f.read()
        members = join_all(s, NOTIFY_MEMBERS, "#n")
        run_rows(members, BEFORE_REHASH)
        rehash(s, config.replace('"setname"', '"echo-message, batch cap-notify"'), 1)
        note = members["note"]
        for want in (r"^:%s CAP note DEL :echo-message batch cap-notify$" % ME, r"^:%s CAP note NEW :setname$" % ME):
            got = note.line()
            check(re.fullmatch(want, got), "after the rehash want %r, got %r" % (want, got))
        for client in members.values():
            sync(client, "rehashed")
        run_rows(members, AFTER_REHASH)
        finish(s, members)


def test_echo_from_outside():
    """A client of echo-message that sends to a channel it is not on (one without +n) gets its copy all the same."""
    with Server(LISTENS) as s:
        inside = join_all(s, {"inside": ("plain", None)}, "#open")["inside"]
        inside.send("MODE #open -n")
        inside.expect(lambda l: l.endswith(" MODE #open -n"), "the mode change")
        outside = join_all(s, {"outside": ("text", "echo-message")}, "#other")["outside"]
        outside.send("PRIVMSG #open :from outside")
        for client, what in ((outside, "the echo"), (inside, "the message")):
            got = client.line()
            check(re.fullmatch(r":outside!\S+ PRIVMSG #open :from outside", got), "%s: got %r" % (what, got))
            sync(client, "after")
        finish(s, {"inside": inside, "outside": outside})


# Who is on #m: "op" made it and voiced itself, so it has both @ and +.
PREFIX_MEMBERS = {
    "op": ("plain", None),
    "mp": ("plain", "multi-prefix away-notify"),
    "mpws": ("text", "multi-prefix"),
    "bin": ("binary", None),
    "an": ("binary", "away-notify"),
}

# Who asks what, the reply's numeric, the line that must be among them before the end numeric.
PREFIX_QUERIES = [
    ("NAMES with every prefix", "mp", "NAMES #m", "366", r" 353 mp = #m :(.* )?@\+op( |$)"),
    ("NAMES with the highest prefix only", "bin", "NAMES #m", "366", r" 353 bin = #m :(.* )?@op( |$)"),
    ("WHO with every prefix", "mpws", "WHO #m", "315", r" 352 mpws #m \S+ \S+ \S+ op H@\+ :0 "),
    ("WHO with the highest prefix only", "an", "WHO #m", "315", r" 352 an #m \S+ \S+ \S+ op H@ :0 "),
    ("WHOIS with every prefix", "mp", "WHOIS op", "318", r" 319 mp op :@\+#m$"),
    ("WHOIS with the highest prefix only", "bin", "WHOIS op", "318", r" 319 bin op :@#m$"),
]

AWAYS = [
    ("going away is told to the clients of away-notify", "op", "AWAY :lunch", {
        "op": r" 306 op :You have been marked as being away$",
        "mp": r"^:op!\S+ AWAY :lunch$",
        "mpws": None,
        "bin": None,
        "an": r"^:op!\S+ AWAY :lunch$",
    }),
    ("a new away message is told too", "op", "AWAY :still lunch", {
        "op": r" 306 op :You have been marked as being away$",
        "mp": r"^:op!\S+ AWAY :still lunch$",
        "mpws": None,
        "bin": None,
        "an": r"^:op!\S+ AWAY :still lunch$",
    }),
    ("the same message again is no change", "op", "AWAY :still lunch", {
        "op": r" 306 op :You have been marked as being away$",
        "mp": None,
        "mpws": None,
        "bin": None,
        "an": None,
    }),
    ("coming back is told without a message", "op", "AWAY", {
        "op": r" 305 op :You are no longer marked as being away$",
        "mp": r"^:op!\S+ AWAY$",
        "mpws": None,
        "bin": None,
        "an": r"^:op!\S+ AWAY$",
    }),
    ("another member goes away", "mpws", "AWAY :brb", {
        "op": None,
        "mp": r"^:mpws!\S+ AWAY :brb$",
        "mpws": r" 306 mpws :You have been marked as being away$",
        "bin": None,
        "an": r"^:mpws!\S+ AWAY :brb$",
    }),
    ("leaving the channel", "mpws", "PART #m", {
        "op": r"^:mpws!\S+ PART #m$",
        "mp": r"^:mpws!\S+ PART #m$",
        "mpws": r"^:mpws!\S+ PART #m$",
        "bin": r"^:mpws!\S+ PART #m$",
        "an": r"^:mpws!\S+ PART #m$",
    }),
]

# An away client's JOIN: the clients of away-notify get the AWAY right after the JOIN.
AWAY_JOIN = {
    "op": [r"^:mpws!\S+ JOIN #m$"],
    "mp": [r"^:mpws!\S+ JOIN #m$", r"^:mpws!\S+ AWAY :brb$"],
    "bin": [r"^:mpws!\S+ JOIN #m$"],
    "an": [r"^:mpws!\S+ JOIN #m$", r"^:mpws!\S+ AWAY :brb$"],
}


def test_prefixes_and_away():
    with Server(LISTENS) as s:
        members = join_all(s, PREFIX_MEMBERS, "#m")
        members["op"].send("MODE #m +v op")
        for client in members.values():
            client.expect(lambda l: re.search(r"^:op!\S+ MODE #m \+v op$", l), "the voice")
        for name, who, line, end, want in PREFIX_QUERIES:
            members[who].send(line)
            got = members[who].expect(lambda l, w=want, e=end: re.search(w, l) or l.split(" ")[1] == e, want)
            check(re.search(want, got), "%s: %r before the end" % (name, got))
            members[who].expect_numeric(end)
        run_exchanges(members, AWAYS)
        joiner = members["mpws"]
        joiner.send("JOIN #m")
        joiner.expect_numeric("366")
        for nick, wants in AWAY_JOIN.items():
            for want in wants:
                got = members[nick].line()
                check(re.search(want, got), "away JOIN: %s wants %r, got %r" % (nick, want, got))
            sync(members[nick], "joined")
        finish(s, members)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
