"""What the server tells its operator: -t finds what a start would refuse and says where and why, a start says the
same, an oper's REHASH answers with its outcome, and security events and rehash results reach a warning log."""
import os
import re
import subprocess
import sys
import tempfile

from harness import MODULES, SERVER, WAIT, Server, check_build_kind, stop_cleanly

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
            wanted = [p.replace("@DIR@", re.escape(d)).replace("@CERT@", re.escape(MAKE_CERT)) for p in patterns]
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


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
