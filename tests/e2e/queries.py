"""Tables of IRC exchanges for the queries and user commands of quorvane: python3 queries.py CASE (the names are the
test_ functions). Registered tables run as in channels.py; a table of a client before its registration lists, per
case, the lines one fresh connection sends and exactly the lines it must receive, the PING round trip closing each
case as there."""
import base64
import hashlib
import os
import re
import signal
import subprocess
import sys
import time

from channels import EXTRA, LISTENS, MIXED, SERVER_NAME, WsLines, compare, connect, each, joined, received, register, \
    run, until_error
from harness import SERVER, SLOW_HASH_ROUNDS, WAIT, Irc, LateResolver, Server, as_root_of_own_network, stop_cleanly, \
    untagged


def unregistered(cases, listens=None, extra=""):
    """cases: (name, [lines sent], [lines received]); a received ERROR ends the case with the connection."""
    with Server(listens or LISTENS, extra=EXTRA + extra) as server:
        transports = list((listens or LISTENS).keys())
        for i, (name, lines, want) in enumerate(cases):
            client = connect(server, transports[i % len(transports)])
            for line in lines:
                client.send(line)
            got = until_error(client) if want and want[-1].startswith("ERROR ") else received(client)
            compare(name, "*", want, got, {})
            client.close()
        stop_cleanly(server)


def test_registration_errors():
    """USER with too few parameters or an empty real name is refused with 461 and leaves the client unregistered
    (451 to a command of registered clients); a second USER, before or after registration, and PASS after it get
    462."""
    refused = [":{me} 461 ann USER :Not enough parameters", ":{me} 451 ann :You have not registered"]
    again = ":{me} 462 ann :You may not reregister"
    unregistered([
        ("empty real name", ["NICK ann", "USER u 0 * :", "LUSERS"], refused),
        ("three parameters", ["NICK ann", "USER u 0 *", "LUSERS"], refused),
        ("empty user name", ["NICK ann", "USER : 0 * :Real", "LUSERS"], refused),
        ("USER twice while CAP holds registration", ["CAP LS", "NICK ann", "USER u 0 * :Ann", "USER v 0 * :Ann"],
         [":{me} CAP * LS :{...}", again]),
    ])
    run({"ann": "plain"}, [
        ("ann", "USER u 0 * :Again", {"ann": [again]}),
        ("ann", "USER u 0 * :", {"ann": [again]}),
        ("ann", "PASS secret", {"ann": [again]}),
    ])


# Nicks of 29 bytes: 16 of them, with their commas, fill a 731 line to alice, 15 a 734 line.
LONG = ["m%02d" % i + "x" * 26 for i in range(102)]
REFUSED = ["o%02d" % i + "x" * 26 for i in range(16)]


def monitor_lines(numeric, items, per_line):
    return [":{me} %s alice :%s" % (numeric, ",".join(items[i:i + per_line])) for i in range(0, len(items), per_line)]


def test_monitor():
    """MONITOR + answers 730 with nick!user@host for those online and 731 for the rest; a watcher hears of a nick
    that goes (quit, nick change) and comes (registration, nick change) but not of a change of case; L lists, S
    shows the state, - and C take nicks off; a list past MONITOR=100 takes what fits and answers 734 for the rest."""
    run(MIXED, [
        ("alice", "MONITOR + bob,nobody,bob", {"alice": [":{me} 730 alice :{bob},{bob}", ":{me} 731 alice :nobody"]}),
        ("alice", "MONITOR L", {"alice": [":{me} 732 alice :bob,nobody", ":{me} 733 alice :End of MONITOR list"]}),
        ("bob", "NICK robert", {"bob": [":{bob} NICK :robert"], "alice": [":{me} 731 alice :bob"]}),
        ("alice", "MONITOR + ROBERT", {"alice": [":{me} 730 alice :robert!~u@127.0.0.1"]}),
        ("bob", "NICK Robert", {"bob": [":robert!~u@127.0.0.1 NICK :Robert"]}),
        ("bob", "NICK nobody", {"bob": [":Robert!~u@127.0.0.1 NICK :nobody"],
                                "alice": [":{me} 731 alice :Robert", ":{me} 730 alice :nobody!~u@127.0.0.1"]}),
        ("alice", "MONITOR S", {"alice": [":{me} 730 alice :nobody!~u@127.0.0.1", ":{me} 731 alice :bob,ROBERT"]}),
        ("alice", "MONITOR - BOB,robert", {}),
        ("alice", "MONITOR L", {"alice": [":{me} 732 alice :nobody", ":{me} 733 alice :End of MONITOR list"]}),
        ("bob", "QUIT :done", {"bob": ["ERROR :Closing Link: nobody[127.0.0.1] (Quit: done)"],
                               "alice": [":{me} 731 alice :nobody"]}),
        ("alice", "MONITOR C", {}),
        ("alice", "MONITOR + %s,dave" % ("n" * 31), {"alice": [":{me} 731 alice :%s,dave" % ("n" * 31)]}),
        ("alice", "MONITOR L", {"alice": [":{me} 732 alice :dave", ":{me} 733 alice :End of MONITOR list"]}),
        ("alice", "MONITOR C", {}),
        ("alice", "MONITOR L", {"alice": [":{me} 733 alice :End of MONITOR list"]}),
        ("alice", "MONITOR", {"alice": [":{me} 461 alice MONITOR :Not enough parameters"]}),
        ("alice", "MONITOR +", {"alice": [":{me} 461 alice MONITOR :Not enough parameters"]}),
        ("alice", "MONITOR + " + ",".join(LONG), {"alice": monitor_lines(731, LONG[:100], 16) + [
            ":{me} 734 alice 100 %s,%s :Monitor list is full." % (LONG[100], LONG[101])]}),
        ("alice", "MONITOR + carol," + LONG[0], {"alice": [":{me} 731 alice :" + LONG[0],
                                                           ":{me} 734 alice 100 carol :Monitor list is full."]}),
        ("alice", "MONITOR + " + ",".join(REFUSED), {"alice": [
            ":{me} 734 alice 100 %s :Monitor list is full." % ",".join(REFUSED[:15]),
            ":{me} 734 alice 100 %s :Monitor list is full." % REFUSED[15]]}),
        ("alice", "MONITOR S", {"alice": monitor_lines(731, LONG[:100], 16)}),
    ])


def registered(server, nick):
    """A plain client registered as nick, with nothing left to read."""
    client = connect(server, "plain")
    register(client, nick)
    received(client)
    return client


def test_monitor_registration():
    """A monitored nick that registers is announced with 730; an unregistered connection holding it is not."""
    with Server(LISTENS, extra=EXTRA) as server:
        alice = registered(server, "alice")
        alice.send("MONITOR + dave")
        compare("MONITOR + dave", "alice", [":{me} 731 alice :dave"], received(alice), {})
        dave = connect(server, "text")
        dave.send("NICK dave")
        received(dave)
        compare("NICK before USER", "alice", [], received(alice), {})
        dave.send("USER u 0 * :Real dave")
        received(dave)
        compare("registration", "alice", [":{me} 730 alice :dave!~u@127.0.0.1"], received(alice), {})
        for client in (alice, dave):
            client.close()
        stop_cleanly(server)


def test_extended_monitor():
    """A watcher with extended-monitor and away-notify (or setname) hears a monitored nick's AWAY (or SETNAME) as
    if sharing a channel, once when it does share one; without extended-monitor it hears nothing."""
    run(MIXED, [
        ("carol", "CAP REQ :away-notify extended-monitor setname",
         {"carol": [":{me} CAP carol ACK :away-notify extended-monitor setname"]}),
        ("alice", "CAP REQ :away-notify setname", {"alice": [":{me} CAP alice ACK :away-notify setname"]}),
        ("carol", "MONITOR + bob", {"carol": [":{me} 730 carol :{bob}"]}),
        ("alice", "MONITOR + bob", {"alice": [":{me} 730 alice :{bob}"]}),
        ("bob", "AWAY :gone", {"bob": [":{me} 306 bob :You have been marked as being away"],
                               "carol": [":{bob} AWAY :gone"]}),
        ("bob", "SETNAME :Robert", {"carol": [":{bob} SETNAME :Robert"]}),
        ("bob", "JOIN #m", joined("bob", "#m", "@bob")),
        ("carol", "JOIN #m", {"carol": [":{carol} JOIN #m", ":{me} 353 carol = #m :@bob carol",
                                        ":{me} 366 carol #m :End of /NAMES list"], "bob": [":{carol} JOIN #m"]}),
        ("bob", "AWAY", {"bob": [":{me} 305 bob :You are no longer marked as being away"],
                         "carol": [":{bob} AWAY"]}),
        ("bob", "SETNAME :Bob", {"carol": [":{bob} SETNAME :Bob"]}),
        ("carol", "CAP REQ :-extended-monitor", {"carol": [":{me} CAP carol ACK :-extended-monitor"]}),
        ("carol", "PART #m", each(":{carol} PART #m", ("bob", "carol"))),
        ("bob", "AWAY :again", {"bob": [":{me} 306 bob :You have been marked as being away"]}),
        ("bob", "SETNAME :Bobby", {}),
    ])


def oper_block(name, password):
    """An oper block for a password, hashed as the server's own --mkpasswd hashes it."""
    hashed = subprocess.run([SERVER, "--mkpasswd"], input=password + "\n", capture_output=True, text=True,
                            timeout=WAIT, check=True).stdout.strip()
    return 'oper %s { password "%s"; }\n' % (name, hashed)


def test_whox():
    """WHO MASK %FIELDS[,TOKEN] answers 354 with the asked fields in the fixed order t c u i h s n f d l a o r; the
    address is real only to the client itself and to operators; a token is up to three digits, else 0."""
    ip_hidden = "255.255.255.255"
    run(MIXED, [
        ("alice", "JOIN #w", joined("alice", "#w", "@alice")),
        ("bob", "JOIN #w", joined("bob", "#w", "@alice bob", ["alice"])),
        ("alice", "MODE #w +v bob", each(":{alice} MODE #w +v bob")),
        ("carol", "WHO #w %tcuihsnfdlaor,42", {"carol": [
            ":{me} 354 carol 42 #w ~u %s 127.0.0.1 {me} alice H@ 0 {ts} 0 n/a :Real alice" % ip_hidden,
            ":{me} 354 carol 42 #w ~u %s 127.0.0.1 {me} bob H+ 0 {ts} 0 n/a :Real bob" % ip_hidden,
            ":{me} 315 carol #w :End of /WHO list"]}),
        ("carol", "WHO bob %rfnhu", {"carol": [":{me} 354 carol ~u 127.0.0.1 bob H :Real bob",
                                              ":{me} 315 carol bob :End of /WHO list"]}),
        ("bob", "WHO bob %in", {"bob": [":{me} 354 bob 127.0.0.1 bob", ":{me} 315 bob bob :End of /WHO list"]}),
        ("carol", "WHO a* %tn", {"carol": [":{me} 354 carol 0 alice", ":{me} 315 carol a* :End of /WHO list"]}),
        ("carol", "WHO a* %tn,1234", {"carol": [":{me} 354 carol 0 alice", ":{me} 315 carol a* :End of /WHO list"]}),
        ("carol", "WHO a* %tn,7x", {"carol": [":{me} 354 carol 0 alice", ":{me} 315 carol a* :End of /WHO list"]}),
        ("carol", "WHO a* %zn,007", {"carol": [":{me} 354 carol alice", ":{me} 315 carol a* :End of /WHO list"]}),
        ("carol", "WHO a* n", {"carol": [":{me} 352 carol * ~u 127.0.0.1 {me} alice H :0 Real alice",
                                         ":{me} 315 carol a* :End of /WHO list"]}),
        ("carol", "WHO nobody %n", {"carol": [":{me} 315 carol nobody :End of /WHO list"]}),
        ("carol", "WHO irc.e2e.* %n", {"carol": [":{me} 354 carol alice", ":{me} 354 carol bob", ":{me} 354 carol carol",
                                                 ":{me} 315 carol irc.e2e.* :End of /WHO list"]}),
        ("carol", "WHO *Real?b* %n", {"carol": [":{me} 354 carol bob", ":{me} 315 carol *Real?b* :End of /WHO list"]}),
        ("carol", "OPER boss :oper pw", {"carol": [":{me} 381 carol :You are now an IRC operator",
                                                   ":carol MODE carol :+o"]}),
        ("carol", "WHO alice %nif", {"carol": [":{me} 354 carol 127.0.0.1 alice H",
                                             ":{me} 315 carol alice :End of /WHO list"]}),
        ("alice", "WHO carol %nf", {"alice": [":{me} 354 alice carol H*", ":{me} 315 alice carol :End of /WHO list"]}),
    ], extra=oper_block("boss", "oper pw"))


def test_bot_mode():
    """+B marks a bot: B in WHO's flags (plain and WHOX), 335 in WHOIS, and the bot tag on its PRIVMSG, NOTICE and
    TAGMSG for the clients of message-tags only; -B takes all of it away."""
    run(MIXED, [
        ("bob", "MODE bob +B", {"bob": [":bob MODE bob :+B"]}),
        ("bob", "MODE bob", {"bob": [":{me} 221 bob +B"]}),
        ("alice", "CAP REQ :message-tags", {"alice": [":{me} CAP alice ACK :message-tags"]}),
        ("bob", "PRIVMSG alice :beep", {"alice": ["@bot;msgid={*} :{bob} PRIVMSG alice :beep"]}),
        ("bob", "@+x=1 NOTICE alice :boop", {"alice": ["@bot;msgid={*};+x=1 :{bob} NOTICE alice :boop"]}),
        ("bob", "@+typing=active TAGMSG alice", {"alice": ["@bot;msgid={*};+typing=active :{bob} TAGMSG alice"]}),
        ("bob", "PRIVMSG carol :beep", {"carol": [":{bob} PRIVMSG carol :beep"]}),
        ("bob", "JOIN #bots", joined("bob", "#bots", "@bob")),
        ("alice", "JOIN #bots", {"alice": [":{alice} JOIN #bots", ":{me} 353 alice = #bots :@bob alice",
                                           ":{me} 366 alice #bots :End of /NAMES list"], "bob": [":{alice} JOIN #bots"]}),
        ("bob", "PRIVMSG #bots :all", {"alice": ["@bot;msgid={*} :{bob} PRIVMSG #bots :all"]}),
        ("carol", "WHO #bots", {"carol": [":{me} 352 carol #bots ~u 127.0.0.1 {me} bob HB@ :0 Real bob",
                                          ":{me} 352 carol #bots ~u 127.0.0.1 {me} alice H :0 Real alice",
                                          ":{me} 315 carol #bots :End of /WHO list"]}),
        ("carol", "WHO bob %nf", {"carol": [":{me} 354 carol bob HB", ":{me} 315 carol bob :End of /WHO list"]}),
        ("carol", "WHOIS bob", {"carol": [":{me} 311 carol bob ~u 127.0.0.1 * :Real bob",
                                          ":{me} 319 carol bob :@#bots", ":{me} 312 carol bob {me} :e2e",
                                          ":{me} 335 carol bob :is a bot",
                                          ":{me} 317 carol bob {ts} {ts} :seconds idle, signon time",
                                          ":{me} 318 carol bob :End of /WHOIS list"]}),
        ("bob", "MODE bob -B", {"bob": [":bob MODE bob :-B"]}),
        ("bob", "PRIVMSG alice :human", {"alice": ["@msgid={*} :{bob} PRIVMSG alice :human"]}),
        ("carol", "WHO bob %nf", {"carol": [":{me} 354 carol bob H", ":{me} 315 carol bob :End of /WHO list"]}),
    ])


def help_reply(nick, subject, lines):
    return ([":{me} 704 %s %s :** %s **" % (nick, subject, subject)] +
            [":{me} 705 %s %s :%s" % (nick, subject, line) for line in lines] +
            [":{me} 706 %s %s :End of /HELP" % (nick, subject)])


def test_help_info_links():
    """HELP and HELPOP tell what a command does from the operators' command table (704-706, 524 for an unknown
    one); INFO answers 371 and 374, LINKS this server alone (364, 365); INFO, LINKS, VERSION, TIME and MOTD
    asked of another server answer 402."""
    ping = ["answered with PONG", "It works before registration too."]
    run({"alice": "plain", "bob": "text"}, [
        ("alice", "HELP PING", {"alice": help_reply("alice", "PING", ping)}),
        ("bob", "helpop ping", {"bob": help_reply("bob", "PING", ping)}),
        ("alice", "HELP LINKS", {"alice": help_reply("alice", "LINKS", [
            "LINKS [[SERVER] MASK]: the servers of the network (364, 365): this one alone,",
            "which links to no other"])}),
        ("alice", "HELP nosuch", {"alice": [":{me} 524 alice nosuch :No help available on this topic"]}),
        ("alice", "INFO", {"alice": [":{me} 371 alice :Quorvane-{*} {...}", ":{me} 371 alice :Build: Quorvane-{...}",
                                     ":{me} 371 alice :On {me}: e2e", ":{me} 371 alice :Started: {...}",
                                     ":{me} 374 alice :End of /INFO list"]}),
        ("alice", "LINKS", {"alice": [":{me} 364 alice {me} {me} :0 e2e", ":{me} 365 alice * :End of /LINKS list"]}),
        ("alice", "LINKS *.e2e.*", {"alice": [":{me} 364 alice {me} {me} :0 e2e",
                                              ":{me} 365 alice *.e2e.* :End of /LINKS list"]}),
        ("alice", "LINKS elsewhere.*", {"alice": [":{me} 365 alice elsewhere.* :End of /LINKS list"]}),
        ("alice", "LINKS %s *" % SERVER_NAME, {"alice": [":{me} 364 alice {me} {me} :0 e2e",
                                             ":{me} 365 alice * :End of /LINKS list"]}),
        ("alice", "LINKS elsewhere.example *", {"alice": [":{me} 402 alice elsewhere.example :No such server"]}),
        ("alice", "INFO elsewhere.example", {"alice": [":{me} 402 alice elsewhere.example :No such server"]}),
        ("alice", "INFO *.e2e.test", {"alice": [":{me} 371 alice :{...}"] * 4 + [":{me} 374 alice :End of /INFO list"]}),
        ("alice", "VERSION elsewhere.*", {"alice": [":{me} 402 alice elsewhere.* :No such server"]}),
        ("alice", "TIME elsewhere.*", {"alice": [":{me} 402 alice elsewhere.* :No such server"]}),
        ("alice", "TIME bob", {"alice": [":{me} 391 alice {me} :{...}"]}),
        ("alice", "MOTD elsewhere.*", {"alice": [":{me} 402 alice elsewhere.* :No such server"]}),
        ("alice", "MOTD " + SERVER_NAME, {"alice": [":{me} 422 alice :MOTD File is missing"]}),
    ])


def test_help_index():
    """HELP alone lists every command the server knows, in lines within the width of a terminal."""
    with Server(LISTENS, extra=EXTRA) as server:
        client = registered(server, "alice")
        client.send("HELP")
        got = received(client)
        head = ":%s 705 alice * :" % SERVER_NAME
        if (got[0] != ":%s 704 alice * :** Help for %s **" % (SERVER_NAME, SERVER_NAME) or
                got[-1] != ":%s 706 alice * :End of /HELP" % SERVER_NAME or
                not all(line.startswith(head) and len(line) - len(head) <= 80 for line in got[1:-1])):
            raise AssertionError("HELP: %r" % got)
        listed = " ".join(line[len(head):] for line in got[2:-1]).split(" ")
        for command in ("CAP", "HELP", "HELPOP", "INFO", "LINKS", "MONITOR", "PRIVMSG", "WALLOPS", "WHO"):
            if command not in listed:
                raise AssertionError("HELP lists no %s: %r" % (command, listed))
        client.close()
        stop_cleanly(server)


def test_wallops():
    """WALLOPS is for operators (481 for others) and reaches every client with +w, the sender only with +w."""
    run(MIXED, [
        ("alice", "WALLOPS :hello", {"alice": [":{me} 481 alice :Permission Denied- You're not an IRC operator"]}),
        ("carol", "MODE carol +w", {"carol": [":carol MODE carol :+w"]}),
        ("alice", "MODE alice +iw", {"alice": [":alice MODE alice :+iw"]}),
        ("bob", "OPER boss :oper pw", {"bob": [":{me} 381 bob :You are now an IRC operator", ":bob MODE bob :+o"]}),
        ("bob", "WALLOPS", {"bob": [":{me} 461 bob WALLOPS :Not enough parameters"]}),
        ("bob", "WALLOPS :hear ye", {"alice": [":{bob} WALLOPS :hear ye"], "carol": [":{bob} WALLOPS :hear ye"]}),
        ("bob", "MODE bob +w", {"bob": [":bob MODE bob :+w"]}),
        ("carol", "MODE carol -w", {"carol": [":carol MODE carol :-w"]}),
        ("bob", "WALLOPS :again", {"alice": [":{bob} WALLOPS :again"], "bob": [":{bob} WALLOPS :again"]}),
    ], extra=oper_block("boss", "oper pw"))


def cheap_hash(password, salt, rounds=10000):
    """A password hash in the form --mkpasswd prints, by default with the fewest rounds the server takes, so that
    the many checks of a test stay quick."""
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, rounds)
    return "$pbkdf2-sha256$%d$%s$%s" % (rounds, base64.b64encode(salt).decode(), base64.b64encode(digest).decode())


def test_connection_password():
    """A listener's password, else its class's, must come with PASS before registration: a wrong or missing one
    is answered 464 and the connection closed with an ERROR, and logged; the right one registers; a listener asking
    none ignores PASS; the same over WebSocket."""
    listen_hash = cheap_hash("open sesame", b"0123456789abcdef")
    class_hash = cheap_hash("class pw", b"fedcba9876543210")
    listens = {
        "open": "class bulk;",
        "locked": 'class bulk; password "%s";' % listen_hash,
        "locked_text": 'class bulk; password "%s"; options { websocket { type text; } }' % listen_hash,
        "classed": "class guarded;",
        "both": 'class guarded; password "%s";' % listen_hash,
    }
    extra = 'class guarded { sendq 1m; recvq 8k; pingfreq 90; flood-control no; password "%s"; }\n' % class_hash
    refused = [":{me} 464 ann :Password incorrect", "ERROR :Closing Link: ann[127.0.0.1] (Bad password)"]
    welcome = None
    cases = [
        ("no PASS", "locked", ["NICK ann", "USER u 0 * :Ann"], refused),
        ("a wrong PASS", "locked", ["PASS wrong", "NICK ann", "USER u 0 * :Ann"], refused),
        ("the right PASS", "locked", ["PASS :open sesame", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("the right PASS again, remembered", "locked", ["PASS :open sesame", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("the last PASS counts", "locked", ["PASS :open sesame", "PASS other", "NICK ann", "USER u 0 * :Ann"],
         refused),
        ("over WebSocket, wrong", "locked_text", ["PASS wrong", "NICK ann", "USER u 0 * :Ann"], refused),
        ("over WebSocket, right", "locked_text", ["PASS :open sesame", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("an open listener ignores PASS", "open", ["PASS anything", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("the class's password", "classed", ["PASS :class pw", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("not the listener's in that class", "classed", ["PASS :open sesame", "NICK ann", "USER u 0 * :Ann"],
         refused),
        ("the listener's before its class's", "both", ["PASS :open sesame", "NICK ann", "USER u 0 * :Ann"], welcome),
        ("not the class's under a listener's", "both", ["PASS :class pw", "NICK ann", "USER u 0 * :Ann"], refused),
        ("PASS without a password", "locked", ["PASS", "NICK ann", "USER u 0 * :Ann"],
         [":{me} 461 * PASS :Not enough parameters"] + refused),
    ]
    with Server(listens, extra=EXTRA + extra) as server:
        for name, listener, lines, want in cases:
            if listener == "locked_text":
                client = WsLines(server.ports[listener], 1)
            else:
                client = Irc(server.ports[listener])
            for line in lines:
                client.send(line)
            if want is welcome:
                first = client.line()
                if not first.startswith(":%s 001 ann " % SERVER_NAME):
                    raise AssertionError("%s: want the welcome, got %r" % (name, first))
                client.send("QUIT")
                until_error(client)
                continue
            compare(name, "*", want, until_error(client), {})
        stop_cleanly(server)
        log = server.stderr()
        for why in ("no password", "wrong password"):
            line = "CONNECT_PASSWORD_REFUSED refused ann [127.0.0.1] on port %d: %s" % (server.ports["locked"], why)
            if line not in log:
                raise AssertionError("no log line %r in:\n%s" % (line, log))


def test_password_off_the_loop():
    """A connection password's check does not hold up other clients: a bystander's PING is answered while three
    checks wait their turn; each checked client's later lines wait for its answer, then it registers or gets 464;
    a client gone before its answer is forgotten; a password changed by a rehash during a check is checked
    instead."""
    listens = {"open": "class bulk;", "locked": 'class bulk; password "%s";'
               % cheap_hash("open sesame", os.urandom(16), SLOW_HASH_ROUNDS)}
    register = ["NICK {nick}", "USER u 0 * :Ann", "PING :after {nick}"]
    with Server(listens, extra=EXTRA) as server:
        bystander = Irc(server.ports["open"])
        bystander.register("bystander")
        leaver, wrong, right = (Irc(server.ports["locked"]) for _ in range(3))
        for client, nick, password in ((leaver, "leaver", "wrong"), (wrong, "wrong", "wrong"),
                                       (right, "right", ":open sesame")):
            for line in ["PASS " + password] + register:
                client.send(line.format(nick=nick))
        leaver.close()
        time.sleep(0.05)  # the server is into the first check when the bystander speaks
        bystander.send("PING :meanwhile")
        bystander.expect(lambda l: l.endswith(" :meanwhile"), "the bystander's PONG")
        for client, nick in ((wrong, "wrong"), (right, "right")):
            early = client.unread()
            if early:
                raise AssertionError("%s's answer came before the bystander's PONG: %r" % (nick, early))
        compare("wrong", "*", [":{me} 464 wrong :Password incorrect",
                               "ERROR :Closing Link: wrong[127.0.0.1] (Bad password)"], until_error(wrong), {})
        first = right.line()
        if not first.startswith(":%s 001 right " % SERVER_NAME):
            raise AssertionError("want the welcome first, got %r" % first)
        right.expect(lambda l: l.endswith(" :after right"), "the PING behind the registration, after its welcome")
        right.close()
        # A rehash that changes the password while a check runs: the client is checked against the new one.
        renewed = Irc(server.ports["locked"])
        for line in ["PASS :new pw"] + register:
            renewed.send(line.format(nick="renewed"))
        time.sleep(0.05)  # the server is into the check when the configuration changes
        server.listens["locked"] = 'class bulk; password "%s";' % cheap_hash("new pw", os.urandom(16))
        server.configure(ports=server.ports)
        server.proc.send_signal(signal.SIGHUP)
        first = renewed.line()
        if not first.startswith(":%s 001 renewed " % SERVER_NAME):
            raise AssertionError("want the welcome after the rehash, got %r" % first)
        renewed.close()
        bystander.close()
        stop_cleanly(server)
        log = server.stderr()
        refused = "CONNECT_PASSWORD_REFUSED refused %s [127.0.0.1] on port %d: wrong password"
        for nick, logged in (("wrong", True), ("leaver", False)):
            if (refused % (nick, server.ports["locked"]) in log) != logged:
                raise AssertionError("%s's refusal %s logged:\n%s" % (nick, "was not" if logged else "was", log))


def labelled_welcome(client, label, batched):
    """The welcome, after the CAP ACK, as the reply to a command with label: in one labeled-response batch, or
    each line with the label, up to the end of the MOTD; nothing after it."""
    client.line()  # the ACK of CAP REQ
    tag = "@label=%s " % label
    if batched:
        start = client.line()
        opened = re.fullmatch(r"@label=%s :%s BATCH \+(\S+) labeled-response" % (label, SERVER_NAME), start)
        if not opened:
            raise AssertionError("want the batch labelled %s, got %r" % (label, start))
        tag = "@batch=%s " % opened.group(1)
    lines = [client.line()]
    while untagged(lines[-1]).split(" ")[1] not in ("376", "422"):
        lines.append(client.line())
    if " 001 ann " not in lines[0] or not all(line.startswith(tag) for line in lines):
        raise AssertionError("want the welcome with %r, got %r" % (tag, lines))
    after = received(client)
    if after != ([":%s BATCH -%s" % (SERVER_NAME, tag[7:-1])] if batched else []):
        raise AssertionError("want %s after the welcome, got %r" % ("the batch's end" if batched else "nothing", after))


def welcomed_with_label(name, client, label, batched):
    """The case's client gets the labelled welcome (labelled_welcome) and closes; a failure names the case."""
    try:
        labelled_welcome(client, label, batched)
    except AssertionError as e:
        raise AssertionError("%s: %s" % (name, e))
    client.close()


def test_labelled_password():
    """A labelled command that completes the registration of a client of labeled-response on a listener with a
    password is answered, after the password's check, with its label: the welcome in one batch or each line
    labelled, or the 464 before the ERROR; there is no ACK before it, whether the check runs off the loop or a
    remembered password or none given settles it at once."""
    listen_hash = cheap_hash("open sesame", os.urandom(16))
    listens = {"locked": 'class bulk; password "%s";' % listen_hash,
               "locked_text": 'class bulk; password "%s"; options { websocket { type text; } }' % listen_hash}
    register = ["NICK ann", "USER u 0 * :Ann"]
    refused = ["@label={label} :{me} 464 ann :Password incorrect", "ERROR :Closing Link: ann[127.0.0.1] (Bad password)"]
    cases = [
        ("the right password checked, the welcome in a batch", "locked", "batch labeled-response",
         ["PASS :open sesame"] + register + ["@label=r1 CAP END"], "r1", True),
        ("the right password remembered, the welcome in a batch", "locked", "batch labeled-response",
         ["PASS :open sesame"] + register + ["@label=r2 CAP END"], "r2", True),
        ("without batch, each line of the welcome labelled", "locked", "labeled-response",
         ["PASS :open sesame"] + register + ["@label=r3 CAP END"], "r3", False),
        ("over WebSocket, the label on the welcome's lines", "locked_text", "labeled-response",
         ["PASS :open sesame", "NICK ann", "CAP END", "@label=r4 USER u 0 * :Ann"], "r4", False),
        ("a wrong password checked", "locked", "labeled-response",
         ["PASS wrong", "NICK ann", "CAP END", "@label=w1 USER u 0 * :Ann"], "w1", refused),
        ("no password, refused at once", "locked", "labeled-response",
         ["NICK ann", "CAP END", "@label=n1 USER u 0 * :Ann"], "n1", refused),
        ("over WebSocket, a wrong password", "locked_text", "batch labeled-response",
         ["PASS wrong"] + register + ["@label=w2 CAP END"], "w2", refused),
    ]
    with Server(listens, extra=EXTRA) as server:
        for name, listener, caps, lines, label, want in cases:
            client = WsLines(server.ports[listener], 1) if listener == "locked_text" else Irc(server.ports[listener])
            for line in ["CAP REQ :" + caps] + lines:
                client.send(line)
            if want is refused:
                got = until_error(client)
                compare(name, "*", [":{me} CAP * ACK :" + caps] + [w.replace("{label}", label) for w in want], got,
                        {})
                continue
            welcomed_with_label(name, client, label, want)
        stop_cleanly(server)


def test_labelled_registration_during_lookup():
    """A labelled command that completes a registration while the client's reverse lookup is pending is answered,
    once the lookup ends, with its label: the welcome in one batch or each line labelled, after a password check
    too; there is no ACK before it."""
    if not as_root_of_own_network():
        return
    listen_hash = cheap_hash("open sesame", os.urandom(16))
    listens = dict(LISTENS, locked='class bulk; password "%s";' % listen_hash)
    register = ["NICK ann", "USER u 0 * :Ann"]
    cases = [
        ("USER completes it, each line of the welcome labelled", "plain", "labeled-response",
         ["NICK ann", "CAP END", "@label=d1 USER u 0 * :Ann"], "d1", False),
        ("CAP END completes it, the welcome in a batch", "plain", "batch labeled-response",
         register + ["@label=d2 CAP END"], "d2", True),
        ("over WebSocket, the label on the welcome's lines", "text", "labeled-response",
         register + ["@label=d3 CAP END"], "d3", False),
        ("the password checked after the lookup, the welcome in a batch", "locked", "batch labeled-response",
         ["PASS :open sesame"] + register + ["@label=d4 CAP END"], "d4", True),
    ]
    server = Server(listens, extra=EXTRA + "set { dns-lookups yes; }\n")
    resolver = LateResolver(server.dir.name, 0.5)
    plain = server.command
    server.command = lambda: resolver.command(plain())
    try:
        with server:
            for name, listener, caps, lines, label, batched in cases:
                client = WsLines(server.ports[listener], 1) if listener == "text" else Irc(server.ports[listener])
                for line in ["CAP REQ :" + caps] + lines:
                    client.send(line)
                welcomed_with_label(name, client, label, batched)
            stop_cleanly(server)
    finally:
        resolver.close()


def idle_seconds(asker, nick):
    """The idle seconds of nick by WHOIS (317) and by WHOX's l field, as asker sees them."""
    asker.send("WHOIS " + nick)
    asker.send("WHO %s %%nl" % nick)
    idle = {}
    for line in received(asker):
        words = line.split(" ")
        if words[1] == "317":
            idle["WHOIS"] = int(words[4])
        elif words[1] == "354":
            idle["WHOX"] = int(words[4])
    if len(idle) != 2:
        raise AssertionError("no idle time of %s in both replies: %r" % (nick, idle))
    return idle


def test_idle_time():
    """The idle seconds of WHOIS and WHOX count from the user's last PRIVMSG or NOTICE: the pings a client sends to
    keep its connection or measure its lag, and its other commands, leave them running."""
    quiet = 2  # seconds bob says nothing
    with Server(LISTENS, extra=EXTRA) as server:
        alice, bob = registered(server, "alice"), registered(server, "bob")
        bob.send("PRIVMSG alice :before the pause")
        received(bob)
        time.sleep(quiet)
        for line in ("PING :lag check", "PONG :%s" % SERVER_NAME, "ISON alice", "MODE bob", "AWAY", "WHO alice",
                     "TAGMSG alice"):
            bob.send(line)
        received(bob)
        for how, idle in idle_seconds(alice, "bob").items():
            if idle < quiet:
                raise AssertionError("%s: bob idle %d s after %d s without a message" % (how, idle, quiet))
        bob.send("NOTICE alice :after it")
        received(bob)
        for how, idle in idle_seconds(alice, "bob").items():
            if idle >= quiet:
                raise AssertionError("%s: bob idle %d s just after a NOTICE" % (how, idle))
        for client in (alice, bob):
            client.close()
        stop_cleanly(server)


def test_echoed_words():
    """A word a reply echoes as a middle parameter comes back as * when it would break the reply's parameters:
    empty, with a space or with a leading ':'."""
    run({"alice": "plain", "bob": "binary"}, [
        ("alice", "WHOIS :a b", {"alice": [":{me} 401 alice * :No such nick/channel",
                                          ":{me} 318 alice * :End of /WHOIS list"]}),
        ("alice", "WHOIS ::a", {"alice": [":{me} 401 alice * :No such nick/channel",
                                         ":{me} 318 alice * :End of /WHOIS list"]}),
        ("alice", "WHO :a b", {"alice": [":{me} 315 alice * :End of /WHO list"]}),
        ("alice", "WHOWAS :a b", {"alice": [":{me} 406 alice * :There was no such nickname",
                                           ":{me} 369 alice * :End of WHOWAS"]}),
        ("alice", "HELP :a b", {"alice": [":{me} 524 alice * :No help available on this topic"]}),
        ("alice", "TIME :a b", {"alice": [":{me} 402 alice * :No such server"]}),
        ("alice", "LINKS :a b", {"alice": [":{me} 365 alice * :End of /LINKS list"]}),
        ("alice", "NICK :a b", {"alice": [":{me} 432 alice * :Erroneous Nickname"]}),
        ("alice", "MONITOR + :a b,::c", {"alice": [":{me} 731 alice :a b,::c"]}),
        ("alice", "MONITOR L", {"alice": [":{me} 733 alice :End of MONITOR list"]}),
        ("bob", "WHOIS nobody", {"bob": [":{me} 401 bob nobody :No such nick/channel",
                                         ":{me} 318 bob nobody :End of /WHOIS list"]}),
    ])


# A word of 600 bytes (two-byte characters, so that a cut must fall between them) in each command that echoes it
# in a middle parameter, and the replies' numerics and trailing texts, in order.
LONG_WORD = "\u00fc" * 300
LONG_ECHOES = [
    ("PRIVMSG to a nick", "PRIVMSG {w} :hi", [("401", "No such nick/channel")]),
    ("PRIVMSG to a channel", "PRIVMSG #{w} :hi", [("403", "No such channel")]),
    ("TAGMSG", "TAGMSG {w}", [("401", "No such nick/channel")]),
    ("MODE of a nick", "MODE {w}", [("401", "No such nick/channel")]),
    ("MODE of a channel", "MODE #{w}", [("403", "No such channel")]),
    ("MODE +o", "MODE #c +o {w}", [("401", "No such nick/channel")]),
    ("KICK of a nick", "KICK #c {w}", [("441", "They aren't on that channel")]),
    ("KICK on a channel", "KICK #{w} bob", [("403", "No such channel")]),
    ("PART", "PART #{w}", [("403", "No such channel")]),
    ("JOIN", "JOIN #{w}", [("479", "Illegal channel name")]),
    ("NAMES", "NAMES #{w}", [("366", "End of /NAMES list")]),
    ("TOPIC", "TOPIC #{w}", [("403", "No such channel")]),
    ("INVITE of a nick", "INVITE {w} #c", [("401", "No such nick/channel")]),
    ("INVITE to a channel", "INVITE bob #{w}", [("403", "No such channel")]),
    ("WHOIS", "WHOIS {w}", [("401", "No such nick/channel"), ("318", "End of /WHOIS list")]),
    ("WHO", "WHO {w}", [("315", "End of /WHO list")]),
    ("WHOWAS", "WHOWAS {w}", [("406", "There was no such nickname"), ("369", "End of WHOWAS")]),
    ("HELP", "HELP {w}", [("524", "No help available on this topic")]),
    ("LINKS", "LINKS {w}", [("365", "End of /LINKS list")]),
    ("TIME", "TIME {w}", [("402", "No such server")]),
    ("VERSION", "VERSION {w}", [("402", "No such server")]),
    ("MOTD", "MOTD {w}", [("402", "No such server")]),
    ("INFO", "INFO {w}", [("402", "No such server")]),
    ("CAP", "CAP {w}", [("410", "Invalid CAP command")]),
    ("an unknown command", "X{w}", [("421", "Unknown command")]),
]


def test_long_words():
    """A reply echoing a client's word of 600 bytes keeps its trailing text within a line of 512 bytes with CR LF:
    the word is cut, between characters, to what the line has room for beside the longest nick. USER's real name
    is cut to the NAMELEN the welcome announces, as SETNAME's limit."""
    nick = "n" * 30
    realname = "Real " + "\u00fc" * 100
    with Server(LISTENS, extra=EXTRA) as server:
        client = connect(server, "plain")
        client.send("NICK " + nick)
        client.send("USER u 0 * :" + realname)
        welcome = [client.line()]
        while welcome[-1].split(" ")[1] not in ("376", "422"):
            welcome.append(client.line())
        namelen = int(re.search(r" NAMELEN=(\d+) ", " ".join(welcome)).group(1))
        bob = registered(server, "bob")
        client.send("JOIN #c")
        received(client)
        client.send("WHOIS " + nick)
        cut = realname.encode()[:namelen].decode("utf-8", "ignore")
        if ":{0} 311 {1} {1} ~u 127.0.0.1 * :{2}".format(SERVER_NAME, nick, cut) not in received(client):
            raise AssertionError("want the real name cut to %d bytes, %r" % (namelen, cut))
        for name, line, replies in LONG_ECHOES:
            sent = line.format(w=LONG_WORD)
            client.send(sent)
            got = []
            for _ in replies:
                got.append(client.raw_line())
            word = next(part for part in sent.split(" ") if LONG_WORD in part)
            for raw, (numeric, text) in zip(got, replies):
                reply = raw.decode("utf-8")  # a cut inside a character would not decode
                echoed = re.fullmatch(r":%s %s %s (\S+)(?: #c)? :%s\r\n" % (
                    re.escape(SERVER_NAME), numeric, nick, re.escape(text)), reply)
                if len(raw) > 512 or not echoed or not word.upper().startswith(echoed.group(1).upper()):
                    raise AssertionError("%s: want %s ending with %r in 512 bytes, the word cut; got %d bytes: %r"
                                         % (name, numeric, text, len(raw), reply))
            if received(client):
                raise AssertionError("%s: more replies than %r" % (name, replies))
        for c in (client, bob):
            c.close()
        stop_cleanly(server)


def lusers_lines(users, invisible, opers, unknown, channels, most):
    """What asker's LUSERS answers for these figures: 252, 253 and 254 only when not zero."""
    lines = [":{me} 251 asker :There are %d users and %d invisible on 1 servers" % (users - invisible, invisible)]
    if opers:
        lines.append(":{me} 252 asker %d :operator(s) online" % opers)
    if unknown:
        lines.append(":{me} 253 asker %d :unknown connection(s)" % unknown)
    if channels:
        lines.append(":{me} 254 asker %d :channels formed" % channels)
    return lines + [":{me} 255 asker :I have %d clients and 0 servers" % users,
                    ":{me} 265 asker %d %d :Current local users %d, max %d" % (users, most, users, most),
                    ":{me} 266 asker %d %d :Current global users %d, max %d" % (users, most, users, most)]


# (name, nick, transport of its connection when the line is its first, line, (users, invisible, opers, unknown,
# channels, max) that LUSERS then reports)
LUSERS_CHANGES = [
    ("the asker alone", "asker", None, "PING :x", (1, 0, 0, 0, 0, 1)),
    ("a connection without USER", "dan", "text", "NICK dan", (1, 0, 0, 1, 0, 1)),
    ("its registration", "dan", None, "USER u 0 * :Real dan", (2, 0, 0, 0, 0, 2)),
    ("+i", "dan", None, "MODE dan +i", (2, 1, 0, 0, 0, 2)),
    ("+i once more", "dan", None, "MODE dan +i", (2, 1, 0, 0, 0, 2)),
    ("an operator", "dan", None, "OPER boss :oper pw", (2, 1, 1, 0, 0, 2)),
    ("-o", "dan", None, "MODE dan -o", (2, 1, 0, 0, 0, 2)),
    ("-i with +w", "dan", None, "MODE dan -i+w", (2, 0, 0, 0, 0, 2)),
    ("a channel", "dan", None, "JOIN #x", (2, 0, 0, 0, 1, 2)),
    ("another unregistered connection", "eve", "binary", "NICK eve", (2, 0, 0, 1, 1, 2)),
    ("a third user", "fay", "plain", "NICK fay", (2, 0, 0, 2, 1, 2)),
    ("its registration, a new most", "fay", None, "USER u 0 * :Real fay", (3, 0, 0, 1, 1, 3)),
    ("an operator again", "dan", None, "OPER boss :oper pw", (3, 0, 1, 1, 1, 3)),
    ("and invisible", "dan", None, "MODE dan +i", (3, 1, 1, 1, 1, 3)),
    ("quits with its channel", "dan", None, "QUIT :bye", (2, 0, 0, 1, 0, 3)),
    ("an unregistered connection quits", "eve", None, "QUIT", (2, 0, 0, 0, 0, 3)),
    ("an invisible user", "fay", None, "MODE fay +i", (2, 1, 0, 0, 0, 3)),
    ("and quits", "fay", None, "QUIT", (1, 0, 0, 0, 0, 3)),
]


def test_lusers_counts():
    """LUSERS' figures follow clients as they connect, register, turn +i, -i and +o, stop being operators, form and
    end channels and quit, registered or not."""
    with Server(LISTENS, extra=EXTRA + oper_block("boss", "oper pw")) as server:
        asker = connect(server, "plain")
        register(asker, "asker")
        received(asker)
        conns = {"asker": asker}
        for name, nick, transport, line, figures in LUSERS_CHANGES:
            if transport:
                conns[nick] = connect(server, transport)
            conns[nick].send(line)
            if line.startswith("QUIT"):
                until_error(conns.pop(nick))
            else:
                received(conns[nick])
            asker.send("LUSERS")
            compare(name, "asker", lusers_lines(*figures), received(asker), {})
        for conn in conns.values():
            conn.close()
        stop_cleanly(server)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
