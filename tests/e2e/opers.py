"""Operators end to end: hashes from quorvane --mkpasswd, OPER against oper blocks and their host masks, and the
commands a block allows: python3 opers.py CASE."""
import base64
import hashlib
import os
import re
import subprocess
import sys
import time

from harness import SERVER, SLOW_HASH_ROUNDS, WAIT, Irc, Server, WsIrc, stop_cleanly

ME = r"irc\.e2e\.test"
PASSWORDS = {"boss": "pw of the boss", "helper": "helper's pw", "remote": "far away"}


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def mkpasswd(password):
    out = subprocess.run([SERVER, "--mkpasswd"], input=password + "\n", capture_output=True, text=True,
                         timeout=WAIT, check=True)
    return out.stdout.strip()


# The fewest rounds a hash in the configuration may have: a check of it is quick even in the sanitizer build.
FEW_ROUNDS = 10000


def hash_text(password, rounds):
    """The text of an oper block's password hash with that many rounds, as --mkpasswd writes one."""
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, rounds)
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return "$pbkdf2-sha256$%d$%s$%s" % (rounds, b64(salt), b64(digest))


def oper_config():
    """The boss's hash comes from --mkpasswd, so its output is shown to log in; the others have few rounds."""
    h = {name: hash_text(pw, FEW_ROUNDS) for name, pw in PASSWORDS.items()}
    h["boss"] = mkpasswd(PASSWORDS["boss"])
    return ('oper boss { password "%s"; mask "*@127.0.0.1"; allow { kill; rehash; die; } }\n'
            'oper helper { password "%s"; }\n'
            'oper remote { password "%s"; mask "*@192.0.2.*"; mask "nobody@*"; }\n' % (h["boss"], h["helper"],
                                                                                       h["remote"]))


PROXIED = "options { websocket { type text; forward 127.0.0.1; } }"


def user_modes(client, nick):
    client.send("MODE " + nick)
    line = client.expect_numeric("221")
    return line.rsplit(" ", 1)[1]


# Who logs in how (plain, or through the proxy from an address), the OPER line, the reply, and what the log says.
LOGINS = [
    ("the right password", "plain", "OPER boss :pw of the boss",
     r"^:%s 381 \S+ :You are now an IRC operator$" % ME, r"OPER_UP \S+ \[127\.0\.0\.1\] is now an operator \(oper 'boss'\)"),
    ("a wrong password", "plain", "OPER boss :pw of the bosS",
     r"^:%s 464 \S+ :Password incorrect$" % ME, r"OPER_FAILED failed OPER attempt by \S+ \[127\.0\.0\.1\] for 'boss': wrong password"),
    ("another block's password", "plain", "OPER helper :pw of the boss",
     r"^:%s 464 \S+ :Password incorrect$" % ME, r"for 'helper': wrong password"),
    ("an unknown block", "plain", "OPER nobody :pw of the boss",
     r"^:%s 491 \S+ :No O-lines for your host$" % ME, r"\[127\.0\.0\.1\] for 'nobody': no such oper block"),
    ("a host outside the block's masks", "plain", "OPER remote :far away",
     r"^:%s 491 \S+ :No O-lines for your host$" % ME, r"\[127\.0\.0\.1\] for 'remote': host not allowed"),
    ("the forwarded address matches the mask", "192.0.2.44", "OPER remote :far away",
     r"^:%s 381 \S+ :You are now an IRC operator$" % ME, r"\[192\.0\.2\.44\] is now an operator \(oper 'remote'\)"),
    ("the forwarded address outside the mask", "198.51.100.1", "OPER remote :far away",
     r"^:%s 491 \S+ :No O-lines for your host$" % ME, r"\[198\.51\.100\.1\] for 'remote': host not allowed"),
    ("a block without masks lets any host in", "198.51.100.2", "OPER helper :helper's pw",
     r"^:%s 381 \S+ :You are now an IRC operator$" % ME, r"\[198\.51\.100\.2\] is now an operator \(oper 'helper'\)"),
    ("no password", "plain", "OPER boss", r"^:%s 461 \S+ OPER :Not enough parameters$" % ME, None),
]


def test_logins():
    with Server({"irc": "", "proxied": PROXIED}, extra=oper_config()) as s:
        for i, (name, via, line, reply, logged) in enumerate(LOGINS):
            nick = "o%d" % i
            if via == "plain":
                client = Irc(s.ports["irc"])
            else:
                client = WsIrc(s.ports["proxied"], "text.ircv3.net", 0x1, "Forwarded: for=%s\r\n" % via)
            client.register(nick)
            client.send(line)
            got = client.line()
            check(re.search(reply, got), "%s: want %r, got %r" % (name, reply, got))
            success = " 381 " in got
            if success:
                got = client.line()
                check(got == ":%s MODE %s :+o" % (nick, nick), "%s: mode change %r" % (name, got))
            check(("o" in user_modes(client, nick)) == success, "%s: +o is %s" % (name, success))
            if logged:
                check(re.search(logged, s.stderr()), "%s: no %r in the log:\n%s" % (name, logged, s.stderr()))
            client.close()
        check("pw of the boss" not in s.stderr(), "a password reached the log")
        stop_cleanly(s)


def expect_reply(client, want, what):
    got = client.line()
    check(re.search(want, got), "%s: want %r, got %r" % (what, want, got))


NOT_OPER = r" 481 %s :Permission Denied- You're not an IRC operator$"
NOT_ALLOWED = r" 481 %s :Permission Denied- Your oper block does not allow %s$"

# Who sends what, and the reply it gets; the user "victim" and the bystander "peer" share #room.
COMMANDS = [
    ("a user may not KILL", "user", "KILL victim :x", NOT_OPER % "user"),
    ("a user may not REHASH", "user", "REHASH", NOT_OPER % "user"),
    ("a user may not DIE", "user", "DIE", NOT_OPER % "user"),
    ("a user cannot give itself +o, which is ignored", "user", "MODE user +o\r\nMODE user", r" 221 user \+$"),
    ("an oper whose block does not allow KILL", "helper", "KILL victim :x", NOT_ALLOWED % ("helper", "KILL")),
    ("an oper whose block does not allow REHASH", "helper", "REHASH", NOT_ALLOWED % ("helper", "REHASH")),
    ("an oper whose block does not allow DIE", "helper", "DIE", NOT_ALLOWED % ("helper", "DIE")),
    ("KILL of no one", "boss", "KILL nosuch :x", r" 401 boss nosuch :No such nick/channel$"),
    ("KILL without a nick", "boss", "KILL", r" 461 boss KILL :Not enough parameters$"),
    ("REHASH by an allowed oper", "boss", "REHASH", r" 382 boss \S+quorvane\.conf :Rehashing$"),
    ("an oper who drops +o", "helper", "MODE helper -o", r"^:helper MODE helper :-o$"),
    ("is an oper no more", "helper", "KILL victim :x", NOT_OPER % "helper"),
]


def test_commands():
    s = Server({"irc": ""}, extra=oper_config())
    with s:
        clients = {}
        for nick in ("user", "helper", "boss", "victim", "peer"):
            clients[nick] = Irc(s.ports["irc"])
            clients[nick].register(nick)
        for nick in ("helper", "boss"):
            clients[nick].send("OPER %s :%s" % (nick, PASSWORDS[nick]))
            clients[nick].expect_numeric("381")
            clients[nick].expect(lambda l: " MODE " in l, "+o")
        for nick in ("victim", "peer"):
            clients[nick].send("JOIN #room")
            clients[nick].expect_numeric("366")
        clients["victim"].expect(lambda l: l.startswith(":peer!") and " JOIN " in l, "peer's join")
        for name, who, line, want in COMMANDS:
            clients[who].send(line)
            expect_reply(clients[who], want, name)
        for nick, oper in (("boss", True), ("helper", False)):
            clients["user"].send("WHOIS " + nick)
            got = clients["user"].expect(lambda l: l.split(" ")[1] in ("313", "318"), "313 or the end of WHOIS")
            check((got == ":irc.e2e.test 313 user %s :is an IRC operator" % nick) == oper, "WHOIS %s: %r" % (nick, got))
            if oper:
                clients["user"].expect_numeric("318")
        s_err = s.stderr()
        check("REHASH_BY_OPER boss!" in s_err, "the rehash is logged")
        check(" REHASH_DONE " in s_err, "the rehash happened:\n" + s_err)

        clients["boss"].send("KILL victim :bye now")
        victim = clients["victim"]
        expect_reply(victim, r"^:boss!\S+ KILL victim :bye now$", "the victim is told")
        expect_reply(victim, r"^ERROR :Closing Link: victim\[127\.0\.0\.1\] \(Killed \(boss \(bye now\)\)\)$",
                     "the victim's connection ends")
        expect_reply(clients["peer"], r"^:victim!\S+ QUIT :Killed \(boss \(bye now\)\)$", "the peer sees the quit")
        check(re.search(r"KILL boss!\S+ killed victim!\S+: bye now", s.stderr()), "the kill is logged")

        clients["boss"].send("DIE")
        expect_reply(clients["peer"], r"^ERROR :Closing Link: peer\[127\.0\.0\.1\] \(Server shutting down\)$",
                     "the server goes down")
        check(s.proc.wait(WAIT) == 0, "the server exits cleanly")
        check(re.search(r"DIE boss!\S+ is shutting the server down", s.stderr()), "DIE is logged")
        stop_cleanly(s)


# Texts far past a line, of two-byte characters, so that a cut inside one would show; the client that ends and the
# oper have the longest nicks. (name, who sends, the line, the reason it ends with around the cut text, whether the
# victim is told by a KILL line first)
LONG = "\u00e9" * 600
LONGEST_NICKS = {"boss": "b" * 30, "leaver": "l" * 30, "victim": "v" * 30}
LONG_REASONS = [
    ("a long QUIT", "leaver", "QUIT :" + LONG, "Quit: %s", False),
    ("a long KILL", "boss", "KILL %s :%s" % (LONGEST_NICKS["victim"], LONG), "Killed (%s (%%s))" % LONGEST_NICKS["boss"],
     True),
]


def fitting_line(client, pattern, what):
    """The next line, its bytes within 512 with CR LF and whole characters, matching pattern: its text group."""
    raw = client.raw_line()
    line = raw.decode("utf-8").rstrip("\r\n")
    got = re.fullmatch(pattern, line)
    check(len(raw) <= 512 and got, "%s: want %r in 512 bytes, got %d bytes: %r" % (what, pattern, len(raw), line))
    return got.group(1)


def test_long_reasons():
    """A QUIT or KILL whose text passes a line ends its client with the text cut, between characters, so that the
    ERROR line it is told, the KILL it gets and the QUIT its channels see each keep their end within 512 bytes."""
    with Server({"irc": ""}, extra=oper_config()) as s:
        clients = {}
        for who, nick in list(LONGEST_NICKS.items()) + [("peer", "peer")]:
            clients[who] = Irc(s.ports["irc"])
            clients[who].register(nick)
            clients[who].send("JOIN #room")
            clients[who].expect_numeric("366")
        clients["boss"].send("OPER boss :%s" % PASSWORDS["boss"])
        clients["boss"].expect_numeric("381")
        peer = clients["peer"]
        for name, sender, line, reason, told in LONG_REASONS:
            for client in clients.values():
                client.send("PING :synced")
                client.expect(lambda l: l.endswith(":synced"), "the PONG after the others' joins and quits")
            ender = "victim" if told else sender
            nick = re.escape(LONGEST_NICKS[ender])
            cut = "(\u00e9+)"
            clients[sender].send(line)
            wrapped = re.escape(reason).replace("%s", cut)
            if told:
                fitting_line(clients[ender], r":%s!\S+ KILL %s :%s" % (re.escape(LONGEST_NICKS[sender]), nick, cut),
                             name + ", the victim's KILL")
            texts = [fitting_line(clients[ender], r"ERROR :Closing Link: %s\[127\.0\.0\.1\] \(%s\)" % (nick, wrapped),
                                  name + ", the ERROR line"),
                     fitting_line(peer, r":%s!\S+ QUIT :%s" % (nick, wrapped), name + ", the peer's QUIT")]
            check(texts[0] == texts[1], "%s: the ERROR line and the QUIT cut the text alike: %r" % (name, texts))
            clients.pop(ender).close()
        stop_cleanly(s)


def slow_hash(password):
    """An oper block's password hash with SLOW_HASH_ROUNDS rounds."""
    return hash_text(password, SLOW_HASH_ROUNDS)


def test_hash_off_the_loop():
    """A password check does not hold up other clients; the checking client's later commands wait for its answer;
    a client gone before its answer is forgotten, and the next check still gets its own."""
    extra = 'oper slow { password "%s"; }\n' % slow_hash("the right one")
    with Server({"irc": ""}, extra=extra) as s:
        checker, bystander = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        checker.register("checker")
        bystander.register("bystander")
        checker.send("OPER slow :a wrong one")
        checker.send("PING :after the oper")
        time.sleep(0.05)  # the server is into the check when the bystander speaks
        bystander.send("PING :meanwhile")
        bystander.expect(lambda l: l.endswith(" :meanwhile"), "the bystander's PONG")
        early = checker.unread()
        check(early == b"", "the checker's answer came with the bystander's PONG: %r" % early)
        expect_reply(checker, r"^:%s 464 checker :Password incorrect$" % ME, "the check's answer")
        expect_reply(checker, r" PONG .* :after the oper$", "the command behind the OPER, after its answer")
        stop_cleanly(s)

    hashes = (slow_hash("slow's"), hash_text("fast's", FEW_ROUNDS))
    extra = 'oper slow { password "%s"; }\noper fast { password "%s"; }\n' % hashes
    with Server({"irc": ""}, extra=extra) as s:
        leaver, next_one = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        leaver.register("leaver")
        next_one.register("next")
        leaver.send("OPER slow :a wrong one")
        leaver.close()
        # Checks run one after another: this answer comes after the leaver's check has finished.
        next_one.send("OPER fast :fast's")
        next_one.expect_numeric("381")
        check("for 'slow'" not in s.stderr(), "the gone client's check was answered:\n" + s.stderr())
        stop_cleanly(s)


# A client that sends its lines and hangs up at once: the lines it sent, and how the channel sees it go.
HANG_UPS = [
    ("held by its OPER, its QUIT last", ["OPER slow :a wrong one", "PRIVMSG #x :after oper", "QUIT :my reason"],
     "Quit: my reason"),
    ("held by its OPER, no QUIT", ["OPER slow :a wrong one", "PRIVMSG #x :after oper"], "Connection closed"),
    ("without a hold", ["PRIVMSG #x :after oper", "QUIT :my reason"], "Quit: my reason"),
]


def test_hang_up_while_held():
    """A client that hangs up while its lines wait for its OPER's answer still has them run, its QUIT too."""
    extra = 'oper slow { password "%s"; }\n' % slow_hash("the right one")
    with Server({"irc": ""}, extra=extra) as s:
        peer = Irc(s.ports["irc"])
        peer.register("peer")
        peer.send("JOIN #x")
        peer.expect(lambda l: l.startswith(":peer!") and " JOIN " in l, "the peer's JOIN")
        peer.send("PING :joined")
        peer.expect(lambda l: l.endswith(" :joined"), "the peer's PONG")
        for i, (name, lines, reason) in enumerate(HANG_UPS):
            nick = "h%d" % i
            leaver = Irc(s.ports["irc"])
            leaver.register(nick)
            leaver.send("JOIN #x")
            expect_reply(peer, r"^:%s!\S+ JOIN :?#x$" % nick, name + ": the JOIN")
            # Nothing left unread when it closes: its hang-up is a plain end, not a reset.
            leaver.send("PING :joined")
            leaver.expect(lambda l: l.endswith(" :joined"), name + ": the PONG")
            leaver.send("\r\n".join(lines))
            leaver.close()
            expect_reply(peer, r"^:%s!\S+ PRIVMSG #x :after oper$" % nick, name + ": the line after the OPER")
            expect_reply(peer, r"^:%s!\S+ QUIT :%s$" % (nick, re.escape(reason)), name + ": the QUIT")
        stop_cleanly(s)


# A labelled OPER, its password checked off the loop, and the lines its client gets: the answer carries the label
# (a batch around two lines for a client of batch), with no ACK before it.
LABELLED = [
    ("the right password, each line labelled", "labeled-response", "@label=a1 OPER helper :helper's pw", [
        r"^@label=a1 :%s 381 \S+ :You are now an IRC operator$" % ME, r"^@label=a1 :(\S+) MODE \1 :\+o$"]),
    ("a wrong password", "labeled-response", "@label=a2 OPER helper :not it", [
        r"^@label=a2 :%s 464 \S+ :Password incorrect$" % ME]),
    ("the right password, in a batch", "batch labeled-response", "@label=a3 OPER helper :helper's pw", [
        r"^@label=a3 :%s BATCH \+(\S+) labeled-response$" % ME,
        r"^@batch=\S+ :%s 381 \S+ :You are now an IRC operator$" % ME, r"^@batch=\S+ :(\S+) MODE \1 :\+o$",
        r"^:%s BATCH -\S+$" % ME]),
]


def test_labelled():
    with Server({"irc": ""}, extra=oper_config()) as s:
        for i, (name, caps, line, want) in enumerate(LABELLED):
            client = Irc(s.ports["irc"])
            client.register("l%d" % i)
            client.send("CAP REQ :" + caps)
            expect_reply(client, r" CAP \S+ ACK :%s$" % caps, name)
            client.send(line)
            client.send("PING :after")
            for pattern in want:
                expect_reply(client, pattern, name)
            expect_reply(client, r" PONG \S+ :after$", name + ": the next command's answer")
            client.close()
        stop_cleanly(s)


def test_held_input_bounded():
    """The lines behind an OPER wait for its answer within the class's recvq, also in a class without flood control."""
    extra = ('class bulk { sendq 1m; recvq 8k; pingfreq 90; flood-control no; }\n'
             'oper slow { password "%s"; }\n' % slow_hash("the right one"))
    with Server({"irc": "class bulk;"}, extra=extra) as s:
        client = Irc(s.ports["irc"])
        client.register("flooder")
        # 64 KiB of lines behind the OPER, eight times the class's recvq, sent before its answer can come.
        client.send("OPER slow :a wrong one\r\n" + "PING :%s\r\n" % ("x" * 250) * 256)
        client.expect(lambda l: l.startswith("ERROR ") and "(Excess Flood)" in l, "the end of the flood")
        client.close()
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
