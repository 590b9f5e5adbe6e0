"""What the server tells its operator: -t finds what a start would refuse and says where and why, a start says the
same, an oper's REHASH answers with its outcome, and security events and rehash results reach a warning log."""
import os
import pty
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from harness import MODULES, SERVER, WAIT, Irc, Server, check_build_kind, stop_cleanly
from opers import PASSWORDS, oper_config

# The build tree's server names the source tree's certificate script.
MAKE_CERT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/make-cert.sh"))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def make_pair(d, name):
    """A self-signed certificate and key, d/name.crt and d/name.key."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", os.path.join(d, name + ".key"), "-out",
                    os.path.join(d, name + ".crt")], check=True, capture_output=True, timeout=WAIT)


def tls_listen(port, cert, key):
    return ('listen { ip 127.0.0.1; port %d; options { tls; }\n tls-options {\n  certificate "%s";\n  key "%s";\n } }\n'
            % (port, cert, key))


# name, the configuration (@DIR@: the directory it is in), the exit code of -t, the patterns of the messages
# (each a whole line of stderr, @DIR@ and @CERT@ standing for the directory and the certificate script).
TEST_CASES = (
    ("every address and one on the same port",
     "listen { ip *; port 7001; }\nlisten { ip 127.0.0.1; port 7001; }\n", 1,
     [r"\[error\] @DIR@/t\.conf:2: listen on 127\.0\.0\.1 port 7001 clashes with the listen on \* port 7001 at "
      r"@DIR@/t\.conf:1: '\*' takes the port on every IPv4 and IPv6 address; give one of them another port"]),
    ("the IPv6 wildcard and an IPv6 address",
     "listen { ip ::1; port 7001; }\nlisten { ip ::; port 7001; }\n", 1,
     [r"\[error\] @DIR@/t\.conf:2: listen on :: port 7001 clashes with the listen on ::1 port 7001 at "
      r"@DIR@/t\.conf:1: '::' takes the port on every IPv6 address; give one of them another port"]),
    ("the IPv4 and the IPv6-only wildcard share a port",
     "listen { ip 0.0.0.0; port 7001; }\nlisten { ip ::; port 7001; }\n", 0, []),
    ("a missing certificate",
     tls_listen(7002, "missing.crt", "good.key"), 1,
     [r"\[error\] @DIR@/t\.conf:3: listen::tls-options::certificate missing\.crt \(@DIR@/missing\.crt\): No such file "
      r"or directory; for a self-signed pair, @CERT@ @DIR@ makes @DIR@/server\.crt and server\.key"]),
    ("a missing key",
     tls_listen(7002, "good.crt", "@DIR@/gone.key"), 1,
     [r"\[error\] @DIR@/t\.conf:4: listen::tls-options::key @DIR@/gone\.key: No such file or directory; for a "
      r"self-signed pair, @CERT@ @DIR@ makes @DIR@/server\.crt and server\.key"]),
    ("a key of another certificate",
     tls_listen(7002, "good.crt", "other.key"), 1,
     [r"\[error\] @DIR@/t\.conf:4: listen::tls-options::key other\.key \(@DIR@/other\.key\): the key does not "
      r"belong to the certificate @DIR@/good\.crt"]),
    ("a certificate that is no certificate",
     tls_listen(7002, "t.conf", "good.key"), 1,
     [r"\[error\] @DIR@/t\.conf:3: listen::tls-options::certificate t\.conf \(@DIR@/t\.conf\): not a PEM "
      r"certificate \(.*\)"]),
    ("tls without tls-options is one error",
     "listen { ip 127.0.0.1; port 7002; options { tls; } }\n", 1,
     [r"\[error\] @DIR@/t\.conf:1: TLS listen on port 7002 needs listen::tls-options::certificate and "
      r"listen::tls-options::key"]),
    ("a missing MOTD",
     "listen { ip 127.0.0.1; port 7003; }\nset {\n motd \"motd.txt\";\n}\n", 0,
     [r"\[warning\] @DIR@/t\.conf:3: set::motd motd\.txt \(@DIR@/motd\.txt\) cannot be read: No such file or "
      r"directory; clients get no message of the day"]),
    ("a module name misspelt",
     'loadmodule "websockets";\n', 1,
     [r"\[error\] @DIR@/t\.conf:1: loadmodule websockets: no websockets\.so in @MODULES@; did you mean "
      r"'websocket'\?"]),
    ("a clear oper password is one error",
     'oper admin { password "secret"; }\n', 1,
     [r"\[error\] @DIR@/t\.conf:1: oper::password must be a hash printed by quorvane --mkpasswd, not a clear "
      r"password"]),
    ("a block that is not closed is counted",
     "listen { ip 127.0.0.1; port 7004;\n", 1,
     [r"\[error\] @DIR@/t\.conf:1: block 'listen' is not closed at end of file"]),
    ("a MOTD that is a directory",
     "listen { ip 127.0.0.1; port 7003; }\nset { motd \"@DIR@\"; }\n", 0,
     [r"\[warning\] @DIR@/t\.conf:2: set::motd @DIR@ cannot be read: Is a directory; clients get no message of "
      r"the day"]),
)


def message_lines(text):
    return [line for line in text.splitlines() if line.startswith("[")]


def run_cases(cases, args):
    """Each configuration with the server's args; yields the case, the exit code and stderr."""
    check_build_kind()
    for name, text, want_rc, patterns in cases:
        with tempfile.TemporaryDirectory(prefix="quorvane-e2e-") as d:
            make_pair(d, "good")
            make_pair(d, "other")
            conf = os.path.join(d, "t.conf")
            with open(conf, "w") as f:
                f.write(text.replace("@DIR@", d))
            done = subprocess.run([SERVER, "-c", conf, "-m", MODULES] + args, capture_output=True, text=True,
                                  timeout=WAIT, stdin=subprocess.DEVNULL)
            wanted = [p.replace("@DIR@", re.escape(d)).replace("@CERT@", re.escape(MAKE_CERT))
                      .replace("@MODULES@", re.escape(MODULES)) for p in patterns]
            yield name, want_rc, done, wanted


def test_config_test_tells_why():
    """-t reports each problem once, at the directive at fault, with the file it resolved and the reason."""
    for name, want_rc, done, wanted in run_cases(TEST_CASES, ["-t"]):
        check(done.returncode == want_rc, "%s: exit %d\n%s" % (name, done.returncode, done.stderr))
        lines = message_lines(done.stderr)
        check(len(lines) == len(wanted) and all(re.fullmatch(p, l) for p, l in zip(wanted, lines)),
              "%s: the messages\n%s\nare not\n%s" % (name, "\n".join(lines), "\n".join(wanted)))
        errors = sum(1 for p in wanted if p.startswith(r"\[error\]"))
        check(done.stderr.rstrip().endswith(": %d error(s), %d warning(s)" % (errors, len(wanted) - errors)),
              "%s: the count of\n%s" % (name, done.stderr))


def test_advice_is_counted_once():
    """The module's advice on text listeners beside non-UTF-8 nick characters takes four lines and counts as one
    error, each further text listener as one more; the verdict says how the lines and the count relate."""
    text_ws = "options { websocket { type text; } }"
    conf = ('listen { ip 127.0.0.1; port 7005; %s }\nlisten { ip 127.0.0.1; port 7006; %s }\nloadmodule "websocket";\n'
            'set { allowed-nickchars latin1; }\n' % (text_ws, text_ws))
    for name, _, done, _ in run_cases([("two text listeners", conf, 1, [])], ["-t"]):
        lines = done.stderr.splitlines()
        check(len(message_lines(done.stderr)) == 5, "%s: %s" % (name, done.stderr))
        check(lines[-2:] == ["quorvane: the 5 error lines above are 2 error(s): an error may take several lines",
                             "quorvane: %s: 2 error(s), 0 warning(s)" % lines[-1].split(": ")[1]],
              "%s: the verdict\n%s" % (name, done.stderr))


# Hashing a password takes seconds in a sanitizer build on a busy machine.
HASH_WAIT = WAIT * 6


def read_terminal(fd, shown, enough):
    """What the program on the terminal fd shows, added to shown, until enough(shown) or it exits."""
    while not enough(shown):
        ready, _, _ = select.select([fd], [], [], HASH_WAIT)
        check(ready, "the terminal shows nothing more after %r" % shown)
        try:
            chunk = os.read(fd, 1024)
        except OSError:  # the program has exited and closed the terminal
            return shown
        if not chunk:
            return shown
        shown += chunk
    return shown


def test_command_line_says_why():
    """A stray argument is named before the usage; --mkpasswd on a terminal asks without showing what is typed,
    and its hash logs the oper in."""
    done = subprocess.run([SERVER, "extra-arg"], capture_output=True, text=True, timeout=WAIT)
    check(done.returncode == 2 and done.stderr.startswith(
        "quorvane: unexpected argument 'extra-arg' (a configuration file is given with -c FILE)\nusage: quorvane "),
        done.stderr)
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(SERVER, [SERVER, "--mkpasswd"])
    shown = b""
    try:
        shown = read_terminal(fd, shown, lambda text: b"Password: " in text)
        os.write(fd, b"typed secret\n")
        shown = read_terminal(fd, shown, lambda text: False)
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    check(os.waitstatus_to_exitcode(status) == 0 and b"typed secret" not in shown, shown)
    hash_line = shown.decode().split("Password: ", 1)[1].strip().splitlines()[-1]
    server = Server({"irc": ""}, extra='oper admin { password "%s"; }\n' % hash_line)
    with server as s:
        client = Irc(s.ports["irc"])
        client.register("admin")
        client.send("OPER admin :typed secret")
        client.expect_numeric("381")
        stop_cleanly(s)


# The certificate script in a directory that holds: name, the files there before, its exit code, what it says.
MAKE_CERT_CASES = (
    ("neither file", (), 0, r"made @DIR@/server\.crt and @DIR@/server\.key\n"),
    ("both files", ("server.crt", "server.key"), 0, r""),
    ("the certificate alone", ("server.crt",), 1,
     r"make-cert\.sh: @DIR@/server\.crt exists but @DIR@/server\.key does not; not overwriting @DIR@/server\.crt: "
     r"put its other half beside it, or move it away for a new pair\n"),
    ("the key alone", ("server.key",), 1,
     r"make-cert\.sh: @DIR@/server\.key exists but @DIR@/server\.crt does not; not overwriting @DIR@/server\.key: "
     r"put its other half beside it, or move it away for a new pair\n"),
)


def test_make_cert_keeps_what_is_there():
    """The certificate script makes a pair where there is none, leaves a pair alone, and refuses to make one over
    a lone certificate or key, saying which; what was there is kept as it was."""
    for name, before, want_rc, said in MAKE_CERT_CASES:
        with tempfile.TemporaryDirectory() as d:
            for file in before:
                with open(os.path.join(d, file), "w") as f:
                    f.write("the operator's own " + file)
            done = subprocess.run(["bash", MAKE_CERT, d], capture_output=True, text=True, timeout=WAIT)
            check(done.returncode == want_rc, "%s: exit %d\n%s" % (name, done.returncode, done.stderr))
            check(re.fullmatch(said.replace("@DIR@", re.escape(d)), done.stdout + done.stderr),
                  "%s: said %r" % (name, done.stdout + done.stderr))
            for file in before:
                with open(os.path.join(d, file)) as f:
                    check(f.read() == "the operator's own " + file, "%s: %s was overwritten" % (name, file))
            present = sorted(os.listdir(d))
            check(present == (["server.crt", "server.key"] if want_rc == 0 else sorted(before)),
                  "%s: %s" % (name, present))


def test_start_tells_why():
    """A start that meets the same problems says the same in its log: overlapping listeners stop it before any
    socket is bound, and a missing certificate or MOTD is named with its directive and file."""
    cases = [c for c in TEST_CASES if c[0] in ("every address and one on the same port", "a missing certificate")]
    for name, _, done, wanted in run_cases(cases, []):
        check(done.returncode == 1, "%s: exit %d\n%s" % (name, done.returncode, done.stderr))
        logged = [re.sub(r"^\S+ error config CONFIG_ERROR ", "[error] ", line) for line in done.stderr.splitlines()]
        check(all(any(re.fullmatch(p, l) for l in logged) for p in wanted), "%s: no\n%s\nin\n%s" %
              (name, "\n".join(wanted), done.stderr))
        check("Address already in use" not in done.stderr, "%s: a socket was bound:\n%s" % (name, done.stderr))
    server = Server({"irc": ""}, extra='set { motd "motd.txt"; }\n')
    with server as s:
        stop_cleanly(s)
        pattern = (r"\S+ warning config CONFIG_WARNING %s:\d+: set::motd motd\.txt \(%s\) cannot be read: No such file "
                   r"or directory; clients get no message of the day" % (re.escape(s.conf), re.escape(s.path("motd.txt"))))
        check(any(re.fullmatch(pattern, line) for line in s.stderr().splitlines()), "no MOTD warning in\n" + s.stderr())


def wait_for_line(server, pattern):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        found = [l for l in server.stderr().splitlines() if re.search(pattern, l)]
        if found:
            return found[-1]
        time.sleep(0.05)
    raise AssertionError("no %r in\n%s" % (pattern, server.stderr()))


# The last NOTICE of a rehash: whether the new configuration runs.
VERDICT = r"^\*\*\* REHASH \S+ (has \d+ error\(s\); the running configuration stays|applied.*)$"


def notices(client, until):
    """The server's NOTICE texts to client up to and with the first that matches until."""
    got = []
    while not got or not re.search(until, got[-1]):
        line = client.line()
        m = re.match(r":irc\.e2e\.test NOTICE boss :(.*)$", line)
        if m:
            got.append(m.group(1))
    return got


def test_rehash_outcome():
    """An oper's REHASH answers with each message and whether the new configuration runs; the log says who asked,
    and a log of warnings keeps every rehash's outcome and the Forwarded header of an untrusted client."""
    # The launcher waits for the info lines of the listeners; the level goes to warning with the good rehash.
    extra = oper_config() + "set { log-level info; }\n"
    server = Server({"irc": "", "ws": "options { websocket { type text; } }"}, extra=extra)
    with server as s:
        started = s.stderr().splitlines()
        loaded = [i for i, l in enumerate(started) if " MODULE_LOADED module websocket " in l]
        opened = [i for i, l in enumerate(started) if " LISTEN_OPEN " in l and "(websocket)" in l]
        check(loaded and opened and loaded[0] < opened[0], "the module is logged after its listener:\n" + s.stderr())
        boss = Irc(s.ports["irc"])
        boss.register("boss")
        boss.send("OPER boss :" + PASSWORDS["boss"])
        boss.expect_numeric("381")
        with open(s.conf) as f:
            good = f.read().replace("log-level info;", "log-level warning;")
        with open(s.conf, "a") as f:
            f.write("set { colour blue; }\nlisten { ip 127.0.0.1; port %d; options { tls; } }\n" % s.ports["irc"])
        boss.send("REHASH")
        boss.expect_numeric("382")
        told = notices(boss, VERDICT)
        conf = re.escape(s.conf)
        wanted = [r"\*\*\* REHASH \[error\] %s:\d+: unknown directive 'set::colour'" % conf,
                  r"\*\*\* REHASH \[error\] %s:\d+: TLS listen on port \d+ needs .*" % conf,
                  r"\*\*\* REHASH \[error\] %s:\d+: listen on 127\.0\.0\.1 port \d+ is already defined at .*" % conf,
                  r"\*\*\* REHASH %s has 3 error\(s\); the running configuration stays" % conf]
        check(len(told) == len(wanted) and all(re.fullmatch(w, g) for w, g in zip(wanted, told)),
              "the oper is told\n%s" % "\n".join(told))
        with open(s.conf, "w") as f:
            f.write(good)
        boss.send("REHASH")
        boss.expect_numeric("382")
        check(notices(boss, VERDICT) == ["*** REHASH %s applied" % s.conf], "the good rehash")
        asked = wait_for_line(s, r" REHASH rehashing ")
        check(re.fullmatch(r"\S+ warning config REHASH rehashing %s, asked by boss!\S+ \(oper boss\)" % conf, asked),
              asked)
        s.proc.send_signal(signal.SIGHUP)
        wait_for_line(s, r"warning config REHASH rehashing %s, asked by SIGHUP$" % conf)
        check(len(re.findall(r" warning config REHASH_DONE ", s.stderr())) == 2, "two rehashes done:\n" + s.stderr())
        check(re.search(r" error config REHASH_FAILED %s has 3 error\(s\)" % conf, s.stderr()), s.stderr())
        # A Forwarded header on a listener that trusts no proxy.
        browser = socket.create_connection(("127.0.0.1", s.ports["ws"]), timeout=WAIT)
        browser.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        b"Forwarded: for=192.0.2.1\r\n\r\n")
        while browser.recv(4096):
            pass
        browser.close()
        wait_for_line(s, r" warning websocket UNAUTHORIZED_FORWARDED_HEADER ")
        stop_cleanly(s)


def verifying_client(port, source):
    """A client that checks the certificate against the system's store, as a browser does, and refuses it."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0))
    try:
        ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
        raise AssertionError("the self-signed certificate was trusted")
    except ssl.SSLCertVerificationError:
        pass
    finally:
        raw.close()


def plain_client(port, source):
    """A client that speaks IRC to the TLS port."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0)) as raw:
        raw.sendall(b"NICK plain\r\nUSER plain 0 * :plain\r\n")
        try:
            while raw.recv(4096):
                pass
        except ConnectionResetError:
            pass  # the server closes with the client's line unread


def test_refused_certificate_is_explained():
    """A TLS client that refuses the listener's certificate is logged with what the operator can do about it; other
    failed handshakes are not."""
    hint = "the client does not trust this listener's certificate"
    cases = [
        # name, the client, its address (which tells its end from the launcher's probes), whether its end names the
        # refused certificate
        ("a verifying client", verifying_client, "127.0.0.2", True),
        ("a plain client", plain_client, "127.0.0.3", False),
    ]
    server = Server({"tls": "options { tls; } tls-options { certificate server.crt; key server.key; }"})
    make_pair(server.dir.name, "server")
    with server as s:
        for name, client, source, hinted in cases:
            client(s.ports["tls"], source)
            line = wait_for_line(s, r" CLIENT_DISCONNECTED \*\[%s\] " % re.escape(source))
            check(re.search(r": SSL handshake failed: ", line), "%s: %s" % (name, line))
            check((hint in line) == hinted, "%s: %s" % (name, line))
        stop_cleanly(s)


def test_debug_connection_life():
    """log-level debug follows a connection through its reverse lookup and TLS handshake, beside the info lines of
    its arrival, registration and end."""
    server = Server({"tls": "options { tls; } tls-options { certificate server.crt; key server.key; }"},
                    extra="set { log-level debug; dns-lookups yes; }\n")
    make_pair(server.dir.name, "server")
    with server as s:
        client = Irc(s.ports["tls"], tls=True)
        client.register("traced")
        client.send("QUIT :done")
        client.expect(lambda l: l.startswith("ERROR "), "the end")
        client.close()
        wait_for_line(s, r" CLIENT_DISCONNECTED ")
        stop_cleanly(s)
        lines = s.stderr().splitlines()
        wanted = [r"info connect CLIENT_CONNECTING .*127\.0\.0\.1",
                  r"debug connect HOSTNAME_LOOKUP \S*\[127\.0\.0\.1\]: reverse lookup: \S+",
                  r"debug connect TLS_ESTABLISHED \*\[127\.0\.0\.1\]: TLS handshake done: TLSv1\.[23] \S+",
                  r"info connect LOCAL_CLIENT_CONNECT .*traced",
                  r"info connect CLIENT_DISCONNECTED .*traced"]
        at = 0
        for pattern in wanted:
            found = [i for i, l in enumerate(lines) if i >= at and re.search(pattern, l)]
            check(found, "no %r after line %d of\n%s" % (pattern, at, "\n".join(lines)))
            at = found[0]


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
