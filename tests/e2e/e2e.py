"""End-to-end cases against a running quorvane: python3 e2e.py CASE (the names are the test_ functions)."""
import asyncio
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

from harness import (MODULES, SERVER, WAIT, Irc, RawWebSocket, Server, check_build_kind, free_port, make_certificate,
                     stop_cleanly, ws_frame)

PLAIN = ""
WS_TEXT = "options { websocket { type text; } }"
WS_BINARY = "options { websocket { type binary; } }"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def no_echo(client):
    """Nothing of our own came back: the next thing after a PING is its PONG."""
    client.send("PING :mark")
    line = client.line()
    check(" PONG " in line and line.endswith(":mark"), "expected only the PONG, got %r" % line)


def test_plain_chat():
    with Server({"irc": PLAIN}) as s:
        alice, bob = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        alice.register("alice")
        bob.register("bob")
        alice.send("JOIN #room")
        alice.expect_numeric("366")
        bob.send("JOIN #room")
        names = bob.expect_numeric("353")
        check("@alice" in names and "bob" in names, names)
        alice.expect(lambda l: " JOIN #room" in l and l.startswith(":bob!"), "bob's join")
        alice.send("PRIVMSG #room :hello bob")
        got = bob.expect(lambda l: " PRIVMSG #room " in l, "alice's message")
        check(got.startswith(":alice!") and got.endswith(" :hello bob"), got)
        no_echo(alice)
        bob.send("PRIVMSG alice :hi alice")
        got = alice.expect(lambda l: " PRIVMSG alice " in l, "bob's private message")
        check(got.endswith(":hi alice"), got)
        bob.send("NICK alice")
        bob.expect_numeric("433")
        bob.send("QUIT :gone")
        got = alice.expect(lambda l: " QUIT " in l, "bob's quit")
        check(got.startswith(":bob!") and got.endswith(":Quit: gone"), got)
        stop_cleanly(s)


async def ws_chat(port, irc_port, protocol, want_binary):
    plain = Irc(irc_port)
    plain.register("plain")
    plain.send("JOIN #web")
    plain.expect_numeric("366")
    async with websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=[protocol] if protocol else None,
                                  open_timeout=WAIT) as ws:
        check(ws.subprotocol == protocol, "subprotocol %r" % ws.subprotocol)

        async def until(pred, what):
            while True:
                msg = await asyncio.wait_for(ws.recv(), WAIT)
                check(isinstance(msg, bytes) == want_binary, "frame type of %r" % msg)
                text = msg.decode() if isinstance(msg, bytes) else msg
                check(not text.endswith("\n"), "a frame holds a line without its end: %r" % text)
                if pred(text):
                    return text

        await ws.send("NICK webby")
        await ws.send("USER w 0 * :Web user")
        await until(lambda t: t.split(" ")[1:2] == ["001"], "welcome")
        await ws.send("JOIN #web")
        await until(lambda t: t.split(" ")[1:2] == ["366"], "end of names")
        plain.expect(lambda l: l.startswith(":webby!") and " JOIN #web" in l, "the web user's join")
        await ws.send("PRIVMSG #web :from the browser \u00e9")
        got = plain.expect(lambda l: " PRIVMSG #web " in l, "the web user's message")
        check(got.endswith(":from the browser \u00e9"), got)
        plain.send("PRIVMSG #web :from irc \u20ac")
        got = await until(lambda t: " PRIVMSG #web " in t, "the plain user's message")
        check(got.startswith(":plain!") and got.endswith(":from irc \u20ac"), got)
    plain.expect(lambda l: l.startswith(":webby!") and " QUIT " in l, "the web user's quit")
    plain.close()


def websocket_case(listen, protocol, want_binary):
    with Server({"irc": PLAIN, "ws": listen}) as s:
        asyncio.run(ws_chat(s.ports["ws"], s.ports["irc"], protocol, want_binary))
        stop_cleanly(s)


def test_websocket_text():
    websocket_case(WS_BINARY, "text.ircv3.net", False)


def test_websocket_binary():
    websocket_case(WS_TEXT, "binary.ircv3.net", True)


def test_websocket_no_subprotocol():
    websocket_case(WS_TEXT, None, False)


async def ws_end(port, protocol, end, want_code, want_reason, want_error):
    """One connection ended by end(ws); python websockets must see a clean closing handshake."""
    async with websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=[protocol], open_timeout=WAIT) as ws:
        await ws.send("NICK ender")
        await ws.send("USER e 0 * :Ender")
        texts = []
        while not texts or texts[-1].split(" ")[1:2] != ["001"]:
            msg = await asyncio.wait_for(ws.recv(), WAIT)
            texts.append(msg.decode() if isinstance(msg, bytes) else msg)
        await end(ws)
        closed = None
        try:
            while True:
                msg = await asyncio.wait_for(ws.recv(), WAIT)
                texts.append(msg.decode() if isinstance(msg, bytes) else msg)
        except websockets.ConnectionClosed as e:
            closed = e
        check(isinstance(closed, websockets.ConnectionClosedOK), "an unclean close: %r" % closed)
        check((closed.rcvd.code, closed.rcvd.reason) == (want_code, want_reason),
              "closing frame %r, want %r" % (closed.rcvd, (want_code, want_reason)))
        errors = [t for t in texts if t.startswith("ERROR ")]
        check(errors == [want_error], "ERROR lines %r, want %r" % (errors, want_error))


def test_closing_handshake():
    """QUIT ends with ERROR and a closing frame of 1000 and the reason; a client's close gets its status back."""
    closing = "ERROR :Closing Link: ender[127.0.0.1] (%s)"
    cases = [
        ("QUIT, text", "text.ircv3.net", lambda ws: ws.send("QUIT :bye"), 1000, "Quit: bye", closing % "Quit: bye"),
        ("QUIT, binary", "binary.ircv3.net", lambda ws: ws.send(b"QUIT"), 1000, "Quit", closing % "Quit"),
        ("client closes with 1000", "text.ircv3.net", lambda ws: ws.close(1000, "done"), 1000, "",
         closing % "Connection closed"),
        ("client closes with 1001", "binary.ircv3.net", lambda ws: ws.close(1001), 1001, "",
         closing % "Connection closed"),
    ]
    with Server({"irc": PLAIN, "ws": WS_TEXT}) as s:
        for name, protocol, end, code, reason, error in cases:
            try:
                asyncio.run(ws_end(s.ports["ws"], protocol, end, code, reason, error))
            except AssertionError as e:
                raise AssertionError("%s: %s" % (name, e)) from None
        stop_cleanly(s)


def test_tls_secure():
    tls = "options { tls; } tls-options { certificate \"@DIR@/server.crt\"; key \"@DIR@/server.key\"; }"
    s = Server({"tls": tls, "irc": PLAIN})
    make_certificate(s)
    with s:
        secure, plain = Irc(s.ports["tls"], tls=True), Irc(s.ports["irc"])
        secure.register("sec")
        secure.expect(lambda l: l == ":sec MODE sec :+z", "+z at registration")
        secure.send("WHOIS sec")
        secure.expect_numeric("671")
        secure.expect_numeric("318")
        plain.register("clear")
        plain.send("WHOIS clear")
        got = plain.expect(lambda l: l.split(" ")[1] in ("671", "318"), "end of WHOIS")
        check(got.split(" ")[1] == "318", "a plain connection is not secure: " + got)
        plain.send("PRIVMSG sec :over tls")
        got = secure.expect(lambda l: " PRIVMSG sec " in l, "message over TLS")
        check(got.endswith(":over tls"), got)
        stop_cleanly(s)


def test_tls_burst():
    """Megabytes queued for TLS clients that read nothing meanwhile arrive whole and in order once they read, over
    TLS and over WebSocket on TLS: the queue goes out as records of several blocks, retried while the socket is
    full."""
    tls = "tls-options { certificate \"@DIR@/server.crt\"; key \"@DIR@/server.key\"; }"
    extra = "class bulk { sendq 8m; recvq 64k; pingfreq 90; flood-control no; }\n"
    s = Server({"irc": "class bulk;", "tls": "options { tls; } class bulk; " + tls,
                "wss": "options { tls; websocket { type text; } } class bulk; " + tls}, extra=extra)
    make_certificate(s)
    lines = 12000
    text = "".join(chr(0x21 + i % 90) for i in range(380))
    with s:
        sender, reader = Irc(s.ports["irc"]), Irc(s.ports["tls"], tls=True)
        web = RawWebSocket(s.ports["wss"], "text.ircv3.net", tls=True)
        sender.register("sender")
        reader.register("reader")
        web.register("web")
        # Small receive buffers, so that the server's writes block and are retried many times over.
        for sock in (reader.sock, web.sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 262144)
        burst = b"".join(b"PRIVMSG %s :%d %s\r\n" % (to, i, text.encode()) for i in range(lines)
                         for to in (b"reader", b"web"))
        sender.sock.sendall(burst + b"PING :queued\r\n")
        sender.expect(lambda l: l.endswith(":queued"), "the PONG once the burst is queued")
        for i in range(lines):
            got = reader.expect(lambda l: " PRIVMSG reader " in l, "message %d over TLS" % i)
            check(got.endswith(" :%d %s" % (i, text)), "message %d over TLS: %r" % (i, got[-60:]))
            _, opcode, payload = web.expect(lambda f, o, p: b" PRIVMSG web " in p, "message %d over wss" % i)
            check(opcode == 1 and payload.endswith(b" :%d %s" % (i, text.encode())),
                  "message %d over wss: %r" % (i, payload[-60:]))
        stop_cleanly(s)


def test_forwarded_proxy():
    """Behind a trusted proxy the client's address and TLS status come from the Forwarded header."""
    tls = "tls-options { certificate \"@DIR@/server.crt\"; key \"@DIR@/server.key\"; }"
    proxied = "options { tls; websocket { type text; forward 127.0.0.1; } } " + tls
    s = Server({"proxied": proxied, "untrusted": WS_TEXT})
    make_certificate(s)
    with s:
        cases = [
            ("https reported", "for=192.0.2.7;proto=https", "192.0.2.7", True),
            ("http reported", "for=2001:db8::5;proto=http", "2001:db8::5", False),
        ]
        for i, (name, header, ip, secure) in enumerate(cases):
            ws = RawWebSocket(s.ports["proxied"], "text.ircv3.net", "Forwarded: %s\r\n" % header, tls=True)
            mask = ws.register("prox%d" % i).decode()
            check(mask.endswith("@" + ip), "%s: welcome %s" % (name, mask))
            ws.send("WHOIS prox%d" % i)
            _, _, got = ws.expect(lambda f, o, p: p.split(b" ")[1:2] == [b"378"], "378")
            check(got.decode().endswith(" " + ip), "%s: %r" % (name, got))
            _, _, end = ws.expect(lambda f, o, p: p.split(b" ")[1:2] in ([b"671"], [b"318"]), "end of WHOIS")
            check((end.split(b" ")[1] == b"671") == secure, "%s: secure is %s" % (name, secure))
            ws.close()
        refused = RawWebSocket.__new__(RawWebSocket)
        refused.sock = __import__("socket").create_connection(("127.0.0.1", s.ports["untrusted"]), timeout=WAIT)
        refused.sock.sendall(b"GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             b"Forwarded: for=192.0.2.9\r\n\r\n")
        data = b""
        while True:
            chunk = refused.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        check(b"Forwarded: no access" in data, "untrusted proxy: %r" % data)
        stop_cleanly(s)
        check("IP_CHANGE" in s.stderr(), "the IP change is logged")


def test_excess_flood():
    """Commands beyond the fake lag allowance wait in the receive queue; past its limit the client is dropped,
    unless its class switches flood control off."""
    extra = "class bulk { sendq 1m; recvq 8k; pingfreq 90; flood-control no; }\n"
    with Server({"irc": PLAIN, "bulk": "class bulk;"}, extra=extra) as s:
        flooder, bulk = Irc(s.ports["irc"]), Irc(s.ports["bulk"])
        flooder.register("flooder")
        bulk.register("bulk")
        burst = b"".join(b"PRIVMSG bulk :%d %s\r\n" % (i, b"x" * 80) for i in range(300))
        flooder.sock.sendall(burst)
        got = flooder.expect(lambda l: l.startswith("ERROR "), "the flood kill")
        check("(Excess Flood)" in got, got)
        received = [bulk.expect(lambda l: " PRIVMSG bulk " in l, "a message") for _ in range(5)]
        check(received[0].endswith(":0 " + "x" * 80), received[0])
        bulk.sock.sendall(b"".join(b"PRIVMSG bulk :%d\r\n" % i for i in range(300)) + b"PING :last\r\n")
        got = bulk.expect(lambda l: l.endswith(":last"), "the PONG after 300 messages")
        check(" PONG " in got, got)
        stop_cleanly(s)


def whois_address(client, nick):
    """The address in the 378 reply a user gets about themself."""
    client.send("WHOIS " + nick)
    line = client.expect(lambda l: " 378 " in l, "378 for " + nick)
    client.expect_numeric("318")
    return line.split()[-1]


def test_ipv6():
    """IPv6 clients connect, an IPv4 client of a dual-stack listener shows as plain IPv4, and a WebSocket
    listener on ::1 serves browsers."""
    ws_text = "options { websocket { type text; } }"
    with Server({"any": PLAIN, "ws6": ws_text}, ips={"any": "*", "ws6": "::1"}) as s:
        v4, v6 = Irc(s.ports["any"]), Irc(s.ports["any"], host="::1")
        v4.register("four")
        v6.register("six")
        check(whois_address(v4, "four") == "127.0.0.1", "IPv4 on a dual-stack listener")
        # A leading ':' would end an IRC line's parameters, so the address is shown as 0::1.
        check(whois_address(v6, "six") == "0::1", "IPv6 client")
        web = RawWebSocket(s.ports["ws6"], "text.ircv3.net", host="::1")
        web.register("web6")
        web.send("PRIVMSG six :over IPv6")
        got = v6.expect(lambda l: " PRIVMSG six " in l, "the WebSocket user's message")
        check(got.startswith(":web6!") and got.endswith(":over IPv6"), got)
        stop_cleanly(s)


def test_websocket_burst():
    """A burst of frames far larger than one frame may be, in one write, is taken frame by frame."""
    extra = "class bulk { sendq 1m; recvq 64k; pingfreq 90; flood-control no; }\n"
    ws_listen = "class bulk; options { websocket { type binary; } }"
    with Server({"irc": PLAIN, "ws": ws_listen}, extra=extra) as s:
        plain = Irc(s.ports["irc"])
        plain.register("sink")
        ws = RawWebSocket(s.ports["ws"], "binary.ircv3.net")
        ws.register("burster")
        lines = ["PRIVMSG sink :%03d %s" % (i, "y" * 90) for i in range(200)]
        burst = b"".join(RawWebSocket.masked_frame(line) for line in lines)
        check(len(burst) > 4 * 4096, "the burst spans several of the largest frames")
        ws.sock.sendall(burst)
        for i in range(200):
            got = plain.expect(lambda l: " PRIVMSG sink " in l, "message %d" % i)
            check(got.endswith(":%03d %s" % (i, "y" * 90)), got)
        ws.send("PING :still-here")
        ws.expect(lambda f, o, p: b"PONG" in p and p.endswith(b"still-here"), "the PONG after the burst")
        stop_cleanly(s)


def run_test_mode(text, modules=MODULES):
    check_build_kind()
    with tempfile.TemporaryDirectory(prefix="quorvane-e2e-") as d:
        path = os.path.join(d, "test.conf")
        with open(path, "w") as f:
            f.write(text)
        r = subprocess.run([SERVER, "-c", path, "-t", "-m", modules], capture_output=True, text=True, timeout=WAIT)
        return r.returncode, r.stderr, path


GOOD = """me { name "irc.e2e.test"; info "e2e"; }
listen { ip 127.0.0.1; port 6667; }
listen { ip 127.0.0.1; port 8097; options { websocket { type text; } } }
loadmodule "websocket";
"""


def test_config_test_good():
    rc, err, _ = run_test_mode(GOOD)
    check(rc == 0, "exit %d for a good file:\n%s" % (rc, err))
    check("[error]" not in err, err)


def test_config_test_bad():
    cases = [
        ("unknown websocket type", GOOD.replace("type text;", "type morse;"), 3),
        ("websocket block without type", GOOD.replace("{ type text; }", "{ }"), 3),
        ("syntax error", GOOD + "listen { ip 127.0.0.1; port 7000;\n", 5),
    ]
    for name, text, line in cases:
        rc, err, path = run_test_mode(text)
        check(rc == 1, "%s: exit %d\n%s" % (name, rc, err))
        check("%s:%d" % (path, line) in err, "%s: no %s:%d in\n%s" % (name, path, line, err))


def test_config_test_log_file():
    """-t checks set::log-file as a start would open it, and leaves the file system as it was."""
    cases = [
        # name, what stands there before, the log-file value, the error (None: the check passes)
        ("a new file in a writable directory", {}, "q.log", None),
        ("an existing file", {"q.log": "kept\n"}, "q.log", None),
        ("a missing directory", {}, "nodir/q.log", "cannot open: No such file or directory"),
        ("a directory", {"adir/": None}, "adir", "cannot open: Is a directory"),
    ]
    for name, before, value, error in cases:
        with tempfile.TemporaryDirectory(prefix="quorvane-e2e-") as d:
            for entry, text in before.items():
                if entry.endswith("/"):
                    os.mkdir(os.path.join(d, entry))
                    continue
                with open(os.path.join(d, entry), "w") as f:
                    f.write(text)
            path = os.path.join(d, "test.conf")
            with open(path, "w") as f:
                f.write(GOOD + 'set { log-file "%s"; }\n' % value)
            entries = sorted(os.listdir(d))
            r = subprocess.run([SERVER, "-c", path, "-t", "-m", MODULES], capture_output=True, text=True,
                               timeout=WAIT)
            if error is None:
                check(r.returncode == 0 and "[error]" not in r.stderr, "%s: exit %d\n%s" % (name, r.returncode, r.stderr))
            else:
                check(r.returncode == 1 and "set::log-file" in r.stderr and error in r.stderr,
                      "%s: exit %d\n%s" % (name, r.returncode, r.stderr))
            check(sorted(os.listdir(d)) == entries, "%s: -t changed the directory: %r" % (name, os.listdir(d)))
            for entry, text in before.items():
                if text is not None:
                    check(read_text(os.path.join(d, entry)) == text, "%s: %s was changed" % (name, entry))


def message_lines(err):
    """The configuration messages as (level, text), shown by -t as "[error] TEXT" or logged by a start."""
    out = []
    for line in err.splitlines():
        m = re.match(r"\[(error|warning)\] (.*)$", line)
        m = m or re.match(r"\S+ (error|warning) config CONFIG_(?:ERROR|WARNING) (.*)$", line)
        if m:
            out.append(m.groups())
    return out


def test_config_test_reports():
    """-t shows every message a start shows, warnings of the modules' run phase included, and its summary counts
    errors as the handlers count them: the clash of a text listener with non-UTF-8 nick characters is one error
    in four lines."""
    text_ws = "options { websocket { type text; } }"
    cases = [
        ("text listener with any channel characters", {"ws": text_ws}, "set { allowed-channelchars any; }\n",
         0, "0 error(s), 4 warning(s)"),
        ("binary listener with any channel characters", {"ws": "options { websocket { type binary; } }"},
         "set { allowed-channelchars any; }\n", 0, "0 error(s), 0 warning(s)"),
        ("a directive given twice", {"ws": text_ws}, "set { registration-timeout 30; registration-timeout 40; }\n", 0, "0 error(s), 1 warning(s)"),
        ("text listener with latin1 nick characters", {"ws": text_ws}, "set { allowed-nickchars latin1; }\n",
         1, "1 error(s), 0 warning(s)"),
        ("two text listeners with latin1 nick characters", {"ws": text_ws, "ws2": text_ws},
         "set { allowed-nickchars latin1; }\n", 1, "2 error(s), 0 warning(s)"),
        ("the clash, a bad type and a bad host setting",
         {"ws": text_ws, "morse": "options { websocket { type morse; } }"},
         "set { allowed-nickchars latin1; registration-timeout 0; }\n", 1, "3 error(s), 0 warning(s)"),
    ]
    for name, listens, extra, want_rc, summary in cases:
        server = Server(listens, extra=extra)
        try:
            r = subprocess.run([SERVER, "-c", server.conf, "-t", "-m", MODULES], capture_output=True, text=True,
                               timeout=WAIT)
            check(r.returncode == want_rc, "%s: -t exit %d\n%s" % (name, r.returncode, r.stderr))
            check(r.stderr.rstrip().endswith(": " + summary), "%s: no %r in\n%s" % (name, summary, r.stderr))
            if want_rc == 0:
                server.start()
                stop_cleanly(server)
                started = server.stderr()
            else:
                started = subprocess.run([SERVER, "-c", server.conf, "-m", MODULES], capture_output=True, text=True,
                                         timeout=WAIT).stderr
            quiet = summary == "0 error(s), 0 warning(s)"
            check(quiet == (not message_lines(started)), "%s: messages of a start:\n%s" % (name, started))
            check(message_lines(r.stderr) == message_lines(started),
                  "%s: -t shows\n%s\nbut a start shows\n%s" % (name, r.stderr, started))
        finally:
            server.stop()
            server.dir.cleanup()
def test_command_line():
    """Help and version answer on stdout with exit 0; a wrong command line gets the usage on stderr and exit 2;
    without -c the server says that it uses the built-in configuration."""
    version = re.compile(r"quorvane \d+\.\d+\.\d+ \(Quorvane-[^ ]+, module interface quorvane-\d+\)\n"
                         r"modules in [^\n]+:\n(  [a-z]+ \d+\.\d+\.\d+\n)+")
    cases = [
        # name, arguments, exit code, pattern of stdout, pattern of stderr
        ("--help", ["--help"], 0,
         r"usage: quorvane .*--version.*--mkpasswd .*oper::password, listen::password and\s+class::password.*SIGHUP",
         r""),
        ("-h", ["-h"], 0, r"usage: quorvane .*--help", r""),
        ("--version", ["--version"], 0, version.pattern, r""),
        ("-v", ["-v"], 0, version.pattern, r""),
        ("unknown option", ["--colour"], 2, r"", r"unrecognized option.*usage: quorvane "),
        ("stray argument", ["quorvane.conf"], 2, r"", r"usage: quorvane "),
        ("built-in test", ["-t"], 0, r"",
         r"Z info config BUILTIN_CONFIG no -c FILE given: using the built-in configuration .*0 error\(s\)"),
    ]
    with tempfile.TemporaryDirectory() as elsewhere:
        for name, args, want_rc, out_pattern, err_pattern in cases:
            # Started from another directory and without -m: the modules are found beside the binary.
            done = subprocess.run([os.path.abspath(SERVER)] + args, capture_output=True, text=True, timeout=WAIT,
                                  cwd=elsewhere)
            check(done.returncode == want_rc, "%s: exit %d\n%s" % (name, done.returncode, done.stderr))
            check(re.fullmatch(out_pattern + (r"(?s:.*)" if out_pattern != version.pattern else ""), done.stdout,
                               re.S) if out_pattern else done.stdout == "", "%s: stdout %r" % (name, done.stdout))
            check(re.search(err_pattern, done.stderr, re.S) if err_pattern else done.stderr == "",
                  "%s: stderr %r" % (name, done.stderr))
    check(re.search(r"^  websocket ", subprocess.run([SERVER, "-v"], capture_output=True, text=True,
                                                     timeout=WAIT).stdout, re.M), "no websocket module listed")


def test_failed_start():
    """A start that stops ends with one line saying why: which listeners failed, or that the file has errors."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", free_port()))
    taken.listen()
    port = taken.getsockname()[1]
    head = 'me { name "irc.e2e.test"; info "e2e"; }\nset { dns-lookups no; }\n'
    cases = [
        # name, configuration, the end of the last line
        ("port taken", head + "listen { ip 127.0.0.1; port %d; }\nlisten { ip 127.0.0.1; port %d; }\n"
         % (free_port(), port), "cannot listen on 127.0.0.1:%d" % port),
        ("two errors", head + "set { dns-lookups maybe; registration-timeout soon; }\n",
         "@CONF@ has 2 error(s)"),
    ]
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "q.conf")
        for name, text, why in cases:
            with open(conf, "w") as f:
                f.write(text)
            done = subprocess.run([SERVER, "-c", conf, "-m", MODULES], capture_output=True, text=True, timeout=WAIT)
            last = done.stderr.splitlines()[-1]
            check(done.returncode == 1, "%s: exit %d\n%s" % (name, done.returncode, done.stderr))
            want = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ fatal main START_FAILED not started: " + re.escape(
                why.replace("@CONF@", conf))
            check(re.fullmatch(want, last), "%s: last line %r" % (name, last))
    taken.close()


def test_module_checks():
    """A module is loaded only when its interface tag, server build and compiler are this server's own."""
    cases = [
        ("good", 0, None),
        ("bad_interface", 1, "its interface tag is not quorvane-8"),
        ("bad_version", 1, "it was built for another server build (Mod_Version)"),
        ("bad_compiler", 1, "it was built by another compiler version than this server"),
    ]
    for name, want_rc, reason in cases:
        text = 'me { name "irc.e2e.test"; info "e2e"; }\nlisten { ip 127.0.0.1; port 6667; }\n'
        text += 'loadmodule "%s";\n' % name
        rc, err, _ = run_test_mode(text, os.environ["QUORVANE_TEST_MODULES"])
        check(rc == want_rc, "%s: exit %d\n%s" % (name, rc, err))
        if reason:
            check("loadmodule %s: refused, %s" % (name, reason) in err, "%s: no refusal in\n%s" % (name, err))


def test_webredir():
    """A browser pointed at an IRC port, and a WebSocket listener's request without a key, are redirected."""
    extra = 'set { webredir-url "https://chat.example.test/"; }\n'
    ws_text = "options { websocket { type text; } }"
    with Server({"irc": PLAIN, "ws": ws_text}, extra=extra, modules=("websocket", "webredir")) as s:
        for name in ("irc", "ws"):
            sock = socket.create_connection(("127.0.0.1", s.ports[name]), timeout=WAIT)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: irc.e2e.test\r\nAccept: text/html\r\n\r\n")
            data = b""
            while chunk := sock.recv(4096):
                data += chunk
            sock.close()
            check(data.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), "%s: %r" % (name, data))
            check(b"\r\nLocation: https://chat.example.test/\r\n" in data, "%s: %r" % (name, data))
            # The answer ends with its empty body: an HTTP client takes any byte past it for a broken answer.
            check(data.endswith(b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), "%s: %r" % (name, data))
        stop_cleanly(s)
        check(s.stderr().count("disconnected: Redirected to https://chat.example.test/") == 2, s.stderr())


def http_exchange(port, request, tls=False, cut=False):
    """Sends request (and with cut, ends our side of the connection) and reads until the server closes."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    sock.sendall(request)
    if cut:
        sock.shutdown(socket.SHUT_WR)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


def test_web_client():
    """With set::web-client every browser request on any listener gets the one page, HEAD its headers, and
    anything else nothing; each connection ends and the server goes on."""
    with open(os.path.join(MODULES, "web-client.html"), "rb") as f:
        page = f.read()
    tls = "options { tls; websocket { type text; } } tls-options { certificate \"@DIR@/server.crt\"; " \
          "key \"@DIR@/server.key\"; }"
    extra = 'set { web-client yes; webredir-url "https://chat.example.test/"; registration-timeout 2; }\n'
    long_path = b"/" + b"a" * 3000
    cases = [
        # name, listener, request, cut short, what comes back: page, head or nothing
        ("root", "irc", b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", False, "page"),
        ("other path", "irc", b"GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n", False, "page"),
        ("file name", "irc", b"GET /../../../etc/passwd HTTP/1.1\r\n\r\n", False, "page"),
        ("HEAD", "irc", b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", False, "head"),
        ("very long path", "irc", b"GET " + long_path + b" HTTP/1.1\r\n\r\n", False, "page"),
        ("NUL in the path", "irc", b"GET /a\0b HTTP/1.1\r\n\r\n", False, "page"),
        ("cut short in the request line", "irc", b"GET / HT", True, "nothing"),
        ("WebSocket listener, root", "ws", b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", False, "page"),
        ("WebSocket listener, other path", "ws", b"GET /x/y?z=1 HTTP/1.1\r\nHost: h\r\n\r\n", False, "page"),
        ("WebSocket listener, file name", "ws", b"GET /../etc/passwd HTTP/1.1\r\n\r\n", False, "page"),
        ("WebSocket listener, HEAD", "ws", b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", False, "head"),
        ("WebSocket listener, very long path", "ws", b"GET " + long_path + b" HTTP/1.1\r\n\r\n", False, "nothing"),
        ("WebSocket listener, NUL", "ws", b"GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", False, "nothing"),
        ("WebSocket listener, cut short", "ws", b"GET / HTTP/1.1\r\nHost: h", True, "nothing"),
        ("TLS listener, root", "tls", b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", False, "page"),
    ]
    s = Server({"irc": PLAIN, "ws": WS_TEXT, "tls": tls}, extra=extra, modules=("websocket", "webredir"))
    make_certificate(s)
    with s:
        watcher = Irc(s.ports["irc"])
        watcher.register("watcher")
        for name, listener, request, cut, want in cases:
            data = http_exchange(s.ports[listener], request, tls=listener == "tls", cut=cut)
            head, _, rest = data.partition(b"\r\n\r\n")
            if want == "nothing":
                check(not data.startswith(b"HTTP/"), "%s: %r" % (name, data[:200]))
                continue
            lines = head.decode().split("\r\n")
            check(lines[0] == "HTTP/1.1 200 OK", "%s: %r" % (name, lines[0]))
            headers = dict(line.split(": ", 1) for line in lines[1:])
            check(headers.get("Content-Type") == "text/html; charset=utf-8", "%s: %r" % (name, headers))
            check(headers.get("Content-Length") == str(len(page)), "%s: %r" % (name, headers))
            check(headers.get("Cache-Control") == "no-cache", "%s: %r" % (name, headers))
            body = page if want == "page" else b""
            # The answer ends with its body: an HTTP client takes any byte past it for a broken answer.
            check(rest.startswith(body), "%s: the body differs from %s" % (name, MODULES))
            check(rest[len(body):] == b"", "%s: after the body %r" % (name, rest[len(body):200 + len(body)]))
        watcher.send("PING :alive")
        watcher.expect(lambda l: l.endswith(":alive"), "the server still answering")
        stop_cleanly(s)
        answered = sum(want != "nothing" for _, _, _, _, want in cases)
        check(s.stderr().count("disconnected: Sent the web client") == answered, s.stderr())


def test_sigterm_with_clients():
    with Server({"irc": PLAIN, "ws": WS_TEXT}) as s:
        plain = Irc(s.ports["irc"])
        plain.register("stay")
        ws = RawWebSocket(s.ports["ws"], "text.ircv3.net")
        ws.register("stayweb")
        half = RawWebSocket.__new__(RawWebSocket)
        half.sock = __import__("socket").create_connection(("127.0.0.1", s.ports["ws"]), timeout=WAIT)
        half.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # a handshake left half way
        stop_cleanly(s, with_clients=True)
        got = plain.expect(lambda l: l.startswith("ERROR "), "ERROR at shutdown")
        check("Server shutting down" in got, got)
        _, opcode, payload = ws.expect(lambda f, o, p: p.startswith(b"ERROR "), "ERROR frame at shutdown")
        check(opcode == 1, "text frame for ERROR")
        # 1000 and the reason, then nothing: the server closes the connection after its closing frame.
        _, opcode, payload = ws.frame()
        check((opcode, payload) == (8, b"\x03\xe8Server shutting down"), "closing frame %r" % ((opcode, payload),))
        check(ws.buf == b"" and ws.sock.recv(1) == b"", "nothing after the closing frame")


def test_utf8_line_of_512_bytes():
    """A relayed line of exactly 512 bytes with CR LF reaches plain and WebSocket clients whole."""
    with Server({"irc": PLAIN, "text": WS_TEXT, "binary": WS_BINARY}) as s:
        sender, plain = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        mask = sender.register("sender")
        plain.register("plainrx")
        text_ws = RawWebSocket(s.ports["text"], "text.ircv3.net")
        text_ws.register("textrx")
        bin_ws = RawWebSocket(s.ports["binary"], "binary.ircv3.net")
        bin_ws.register("binrx")
        for c in (sender, plain):
            c.send("JOIN #u")
            c.expect_numeric("366")
        for w in (text_ws, bin_ws):
            w.send("JOIN #u")
            w.expect(lambda f, o, p: p.split(b" ")[1:2] == [b"366"], "end of names")

        head = (":%s PRIVMSG #u :" % mask).encode()
        room = 510 - len(head)
        # Two-, three- and four-byte characters, then ASCII to fill the rest exactly.
        body = ("\u00e9\u20ac\U0001F600" * (room // 9)).encode()
        body += b"x" * (room - len(body))
        check(len(head) + len(body) == 510, "line size")
        sender.send(b"PRIVMSG #u :" + body)

        want = head + body
        got = plain.expect(lambda l: " PRIVMSG #u " in l, "the long line")
        check(got.encode() == want, "plain client got %d bytes" % len(got.encode()))
        for w, opcode in ((text_ws, 1), (bin_ws, 2)):
            fin, op, payload = w.expect(lambda f, o, p: b" PRIVMSG #u " in p, "the long line as a frame")
            check(fin and op == opcode, "one final frame of opcode %d, got fin=%s op=%d" % (opcode, fin, op))
            check(len(payload) == 510 and payload == want, "frame of %d bytes" % len(payload))
        stop_cleanly(s)


def test_bare_line_ends():
    """A lone CR or LF ends a line as CR LF does, so no relayed line carries one for a client to split on."""
    with Server({"irc": PLAIN}) as s:
        sender, reader = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        mask = sender.register("sender")
        reader.register("reader")
        for c in (sender, reader):
            c.send("JOIN #cr")
            c.expect_numeric("366")
        sender.send(b"PRIVMSG #cr :one\r:admin!a@b PRIVMSG #cr :two\nPRIVMSG #cr :three")
        for text in ("one", "two", "three"):
            line = reader.raw_line()
            check(line == (":%s PRIVMSG #cr :%s\r\n" % (mask, text)).encode(), "got %r" % line)
        stop_cleanly(s)


def wait_for_log(server, mark, count):
    """Waits until the server's log holds mark count times."""
    deadline = time.time() + WAIT
    while server.stderr().count(mark) < count:
        check(time.time() < deadline, "no %s (%d) in the log:\n%s" % (mark, count, server.stderr()))
        time.sleep(0.05)


def test_rehash():
    """SIGHUP keeps the running configuration when the file has errors and applies it, a new listener too, when
    it is good; a connected client stays through both."""
    with Server({"irc": PLAIN}) as s:
        with open(s.conf) as f:
            good = f.read()
        client = Irc(s.ports["irc"])
        client.register("stays")
        with open(s.conf, "w") as f:
            f.write(good + "listen { port 0; }\n")
        s.proc.send_signal(signal.SIGHUP)
        wait_for_log(s, "REHASH_FAILED", 1)
        client.send("PING :after-bad")
        client.expect(lambda l: l.endswith(":after-bad"), "the PONG after a refused rehash")
        port = free_port()
        with open(s.conf, "w") as f:
            f.write(good + "listen { ip 127.0.0.1; port %d; }\n" % port)
        s.proc.send_signal(signal.SIGHUP)
        wait_for_log(s, "REHASH_DONE", 1)
        Irc(port).register("newport")
        client.send("PING :after-good")
        client.expect(lambda l: l.endswith(":after-good"), "the PONG after a rehash")
        stop_cleanly(s)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def test_log_file():
    """set::log-file, named relative to the configuration, is appended to and opened again on SIGHUP, so that a
    file logrotate moved away keeps the old lines and a new one gets the later ones."""
    s = Server({"irc": PLAIN}, extra='set { log-file "logs/quorvane.log"; }\n')
    os.mkdir(s.path("logs"))
    log = s.path("logs/quorvane.log")
    with open(log, "w") as f:
        f.write("a line from before\n")
    with s:
        Irc(s.ports["irc"]).register("logged")
        first = read_text(log)
        check(first.startswith("a line from before\n"), "the file is appended to: %r" % first[:200])
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        check(re.search(r"^%s info listen LISTEN_OPEN .*:%d$" % (stamp, s.ports["irc"]), first, re.M), first)
        os.rename(log, log + ".1")
        s.proc.send_signal(signal.SIGHUP)
        wait_for_log(s, "REHASH_DONE", 1)
        stop_cleanly(s)
        rotated, fresh = read_text(log + ".1"), read_text(log)
        check("REHASH " not in rotated, "the moved file gets nothing after the SIGHUP:\n" + rotated)
        for event in ("REHASH", "REHASH_DONE", "SHUTDOWN", "STOPPED"):
            check(re.search(r"^%s \w+ \w+ %s " % (stamp, event), fresh, re.M), "no %s in the new file:\n%s" % (event, fresh))
        # Everything the server wrote to stderr since the file was opened is in one of the two files.
        logged = [l for l in s.stderr().splitlines() if " LISTEN_OPEN " in l or " REHASH_DONE " in l]
        check(logged and all(l in rotated + fresh for l in logged), "stderr and the files differ")


def test_log_level():
    """set::log-level leaves out the lines below it, on stderr and in the file, from the configuration on."""
    levels = ["debug", "info", "warning", "error", "fatal"]
    taken = socket.socket()
    taken.bind(("127.0.0.1", free_port()))
    taken.listen()
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "q.conf")
        for level in levels:
            with open(conf, "w") as f:
                f.write('me { name "irc.e2e.test"; info "e2e"; }\nset { dns-lookups no; log-level %s; log-file "q.log"; }\n'
                        "listen { ip 127.0.0.1; port %d; }\nlisten { ip 127.0.0.1; port %d; }\n"
                        % (level, free_port(), taken.getsockname()[1]))
            done = subprocess.run([SERVER, "-c", conf, "-m", MODULES], capture_output=True, text=True, timeout=WAIT)
            check(done.returncode == 1, "%s: exit %d" % (level, done.returncode))
            lines = done.stderr.splitlines()
            seen = [l.split(" ")[1] for l in lines]
            check(all(levels.index(v) >= levels.index(level) for v in seen), "%s: %r" % (level, lines))
            check(lines[-1].split(" ")[1:4] == ["fatal", "main", "START_FAILED"], "%s: %r" % (level, lines))
            # info and below see the other listener open; error and below see the refused one.
            check(any(" LISTEN_OPEN " in l for l in lines) == (levels.index(level) <= 1), "%s: %r" % (level, lines))
            check(any(" LISTEN_FAILED " in l for l in lines) == (levels.index(level) <= 3), "%s: %r" % (level, lines))
            in_file = read_text(os.path.join(d, "q.log")).splitlines()
            check(in_file[-len(lines):] == lines, "%s: the file has other lines than stderr" % level)
    taken.close()


def test_config_hints():
    """Messages point at the likely fix: the nearest known name, the loadmodule line an option needs; a running
    server writes them as log lines, a test (-t) as "[error] TEXT"."""
    head = 'me { name "irc.e2e.test"; info "e2e"; }\n'
    cases = [
        ("misspelt directive", head + "listen { ip 127.0.0.1; prot 6667; }\n",
         "unknown directive 'listen::prot'; did you mean 'port'?"),
        ("misspelt set directive", head + "set { dns-lookup no; }\n",
         "unknown directive 'set::dns-lookup'; did you mean 'dns-lookups'?"),
        ("misspelt block", head + "lisen { ip 127.0.0.1; port 6667; }\n",
         "unknown block 'lisen'; did you mean 'listen'?"),
        ("nothing near", head + "set { colour blue; }\n", "unknown directive 'set::colour'"),
        ("module option without its module", head + "listen { ip 127.0.0.1; port 6667; options { websocket "
         "{ type text; } } }\n", 'unknown option listen::options::websocket; it belongs to the websocket module: '
         'add loadmodule "websocket";'),
        ("misspelt module option", head + "listen { ip 127.0.0.1; port 6667; options { websockets { type text; } } }"
         '\nloadmodule "websocket";\n', "unknown option listen::options::websockets; did you mean 'websocket'?"),
    ]
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
    for name, text, message in cases:
        rc, err, path = run_test_mode(text)
        check(rc == 1, "%s: exit %d" % (name, rc))
        line = next((l for l in err.splitlines() if path + ":" in l), "")
        check(re.fullmatch(r"\[error\] %s:\d+: %s" % (re.escape(path), re.escape(message)), line),
              "%s: %r" % (name, err))
        with tempfile.TemporaryDirectory() as d:
            conf = os.path.join(d, "q.conf")
            with open(conf, "w") as f:
                f.write(text)
            done = subprocess.run([SERVER, "-c", conf, "-m", MODULES], capture_output=True, text=True, timeout=WAIT)
        check(done.returncode == 1, "%s: exit %d" % (name, done.returncode))
        check(re.search(r"^%s error config CONFIG_ERROR %s:\d+: %s$" % (stamp, re.escape(conf), re.escape(message)),
                        done.stderr, re.M), "%s: running: %r" % (name, done.stderr))
        check("[error]" not in done.stderr, "%s: %r" % (name, done.stderr))


def test_no_leaks():
    """Every kind of connection alive or half-done at exit; the sanitizer build's leak check sees the exit."""
    with Server({"irc": PLAIN, "ws": WS_TEXT}) as s:
        a, b = Irc(s.ports["irc"]), Irc(s.ports["irc"])
        a.register("leaka")
        b.register("leakb")
        for c in (a, b):
            c.send("JOIN #l,#m")
            c.expect(lambda l: " 366 " in l and "#m" in l, "joined")
        a.send("TOPIC #l :a topic")
        a.send("PART #m :bye")
        a.send("NICK leakc")
        b.expect(lambda l: " NICK " in l, "nick change")
        ws = RawWebSocket(s.ports["ws"], "binary.ircv3.net")
        ws.register("leakw")
        ws.send("JOIN #l")
        gone = RawWebSocket(s.ports["ws"])
        gone.register("leakgone")
        gone.send("QUIT :done")
        gone.expect(lambda f, o, p: p.startswith(b"ERROR "), "ERROR after QUIT")
        unregistered = Irc(s.ports["irc"])
        unregistered.send("NICK half")
        stop_cleanly(s, with_clients=True)


def test_mixed_session():
    """Plain and WebSocket clients talk, hostile frames and cut-off handshakes come and go, then SIGTERM: small
    enough to run with the server under valgrind as well."""
    with Server({"irc": PLAIN, "text": WS_TEXT, "binary": WS_BINARY}) as s:
        plain = Irc(s.ports["irc"])
        plain.register("plainv")
        text_ws, bin_ws = RawWebSocket(s.ports["text"], "text.ircv3.net"), RawWebSocket(s.ports["binary"])
        text_ws.register("textv")
        bin_ws.register("binv")
        for c in (plain,):
            c.send("JOIN #v")
            c.expect_numeric("366")
        for w in (text_ws, bin_ws):
            w.send("JOIN #v")
            w.expect(lambda f, o, p: p.split(b" ")[1:2] == [b"366"], "end of names")
        plain.send(b"PRIVMSG #v :caf\xc3\xa9 \xff")  # the last byte is no UTF-8
        _, op, payload = text_ws.expect(lambda f, o, p: b" PRIVMSG #v " in p, "the message as text")
        check(op == 1 and b":caf\xc3\xa9 " in payload and b"\xff" not in payload, payload)
        payload.decode("utf-8")
        _, op, payload = bin_ws.expect(lambda f, o, p: b" PRIVMSG #v " in p, "the message as binary")
        check(op == 2 and payload.endswith(b":caf\xc3\xa9 \xff"), payload)
        # 0x89 0x83 with a key: a masked ping of "abc"; a pong frame of the same payload must come back
        text_ws.sock.sendall(ws_frame(0x89, b"abc"))
        text_ws.expect(lambda f, o, p: o == 0xA and p == b"abc", "the pong")
        # A frame sent in two reads, the first part kept by the server in between.
        frame = ws_frame(0x81, b"PRIVMSG #v :in two parts")
        bin_ws.sock.sendall(frame[:5])
        plain.send("PING :between")
        plain.expect(lambda l: l.endswith(":between"), "PONG")
        bin_ws.sock.sendall(frame[5:])
        got = plain.expect(lambda l: " PRIVMSG #v " in l, "the frame in two parts")
        check(got.endswith(":in two parts"), got)
        bad = RawWebSocket(s.ports["text"])
        bad.sock.sendall(bytes.fromhex("8102") + b"no")  # 0x81 0x02 "no": an unmasked text frame
        _, _, payload = bad.expect(lambda f, o, p: p.startswith(b"ERROR "), "the kill")
        check(payload.endswith(b"(WebSocket packet not masked)"), payload)
        half = socket.create_connection(("127.0.0.1", s.ports["text"]), timeout=WAIT)
        half.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Ke")
        cut = RawWebSocket(s.ports["binary"])
        cut.sock.sendall(ws_frame(0x82, b"PRIVMSG #v :" + b"z" * 300)[:100])
        cut.close()
        plain.send("PING :end")
        plain.expect(lambda l: l.endswith(":end"), "PONG at the end")
        stop_cleanly(s, with_clients=True)
        half.close()


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
