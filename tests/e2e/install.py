"""The installed server: `cmake --install` into a temporary prefix and started from elsewhere, and the Debian
package with its contents and its systemd unit."""
import fcntl
import glob
import gzip
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import launch
from harness import WAIT, WRAPPER, Irc, RawWebSocket, Server, stop_cleanly

SOURCE = os.environ.get("QUORVANE_SOURCE_DIR", "../..")
BUILD = os.environ.get("QUORVANE_BUILD_DIR", "../../build")
CMAKE = os.environ.get("CMAKE", "cmake")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.path.dirname(CMAKE) else "cpack"
# The example configuration's listeners: name, the port it is written with.
EXAMPLE_PORTS = (("irc", 6667), ("ws", 8097), ("tls", 8443))
# A package or a build may take this long on a small machine.
BUILD_WAIT = 480


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run(cmd, cwd=None, timeout=BUILD_WAIT):
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(cmd), done.returncode, done.stdout, done.stderr))
    return done.stdout + done.stderr


class InstalledServer(Server):
    """The installed binary with the installed example configuration, its listeners moved to loopback and free
    ports, started from another directory and without -m."""

    def __init__(self, prefix, cwd):
        self.prefix = prefix
        self.example = os.path.join(prefix, "etc/quorvane/quorvane.conf")
        with open(self.example) as f:
            self.stock = f.read()
        super().__init__({name: "" for name, _ in EXAMPLE_PORTS})
        self.cwd = cwd

    def configure(self, ports=None):
        text = self.stock.replace("ip *;", "ip 127.0.0.1;")
        # Reverse lookups would ask the machine's name servers, which are not on loopback.
        text = text.replace("dns-lookups yes;", "dns-lookups no;")
        self.ports = ports or launch.pick_ports({name: "127.0.0.1" for name, _ in EXAMPLE_PORTS})
        self.probe = {name: "127.0.0.1" for name, _ in EXAMPLE_PORTS}
        for name, stock in EXAMPLE_PORTS:
            check(text.count("port %d;" % stock) == 1, "the example has no single port %d" % stock)
            text = text.replace("port %d;" % stock, "port %d;" % self.ports[name])
        self.conf = self.example
        with open(self.conf, "w") as f:
            f.write(text)

    def command(self):
        return WRAPPER + [os.path.join(self.prefix, "bin/quorvane"), "-c", self.conf]


def test_installed():
    with tempfile.TemporaryDirectory(prefix="quorvane-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        elsewhere = os.path.join(tmp, "elsewhere")
        os.mkdir(elsewhere)
        run([CMAKE, "--install", BUILD, "--prefix", prefix])
        binary = os.path.join(prefix, "bin/quorvane")
        run([os.path.join(prefix, "share/quorvane/make-cert.sh"), os.path.join(prefix, "etc/quorvane/tls")])
        version = run([binary, "--version"], cwd=elsewhere)
        module_dir = re.search(r"^modules in (.*):$", version, re.M)
        check(module_dir and module_dir.group(1).startswith(prefix + "/bin/"), version)
        for module in ("websocket", "webredir"):
            check(re.search(r"^  %s \d+\.\d+\.\d+$" % module, version, re.M), version)
        check_prefix_paths(prefix, elsewhere)
        server = InstalledServer(prefix, elsewhere)
        tested = run([binary, "-c", server.conf, "-t"], cwd=elsewhere)
        check("0 error(s), 0 warning(s)" in tested, tested)
        with server as s:
            plain = Irc(s.ports["irc"])
            plain.register("plain")
            ws = RawWebSocket(s.ports["ws"], "text.ircv3.net")
            ws.register("web")
            # The certificate is named relative to the configuration, which is not where the server started.
            wss = RawWebSocket(s.ports["tls"], "binary.ircv3.net", tls=True)
            wss.register("secure")
            for client in (plain, ws, wss):
                client.close()
            # The example serves the web client, read from the installed module directory.
            with open(os.path.join(module_dir.group(1), "web-client.html"), "rb") as f:
                page = f.read()
            browser = socket.create_connection(("127.0.0.1", s.ports["ws"]), timeout=WAIT)
            browser.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while chunk := browser.recv(65536):
                answer += chunk
            browser.close()
            head, _, body = answer.partition(b"\r\n\r\n")
            check(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            check(b"\r\nContent-Length: %d\r\n" % len(page) in head, head)
            check(body.startswith(page), "the page differs from the installed one")
            stop_cleanly(s)


# A text WebSocket listener beside a non-UTF-8 nick character set: the module's advice names the docs page.
NON_UTF8_CONFIG = """listen { ip 127.0.0.1; port 1; options { websocket { type text; } } }
loadmodule "websocket";
set { allowed-nickchars "latin1"; }
"""
# A TLS listener without its certificate: the message names the script that makes one.
NO_CERT_CONFIG = """listen { ip 127.0.0.1; port 2; options { tls; } tls-options { certificate "tls/none.crt"; key "tls/none.key"; } }
"""


def check_prefix_paths(prefix, elsewhere):
    """What names installed paths names those of the prefix given to cmake --install, not the configured one;
    the build tree's binary names the source tree's docs."""
    docs = os.path.join(prefix, "share/doc/quorvane")
    with open(os.path.join(prefix, "lib/systemd/system/quorvane.service")) as f:
        unit = f.read()
    for line in ("ExecStart=%s/bin/quorvane -c %s/etc/quorvane/quorvane.conf" % (prefix, prefix),
                 "Documentation=man:quorvane(8) man:quorvane.conf(5) file://%s/configuration.md" % docs):
        check(re.search(r"^%s$" % re.escape(line), unit, re.M), "no %s in\n%s" % (line, unit))
    conf = os.path.join(elsewhere, "non-utf8.conf")
    with open(conf, "w") as f:
        f.write(NON_UTF8_CONFIG)
    for binary, docs_dir in ((os.path.join(prefix, "bin/quorvane"), docs),
                             (os.path.join(BUILD, "quorvane"), os.path.join(os.path.abspath(SOURCE), "docs"))):
        shown = run([binary, "--help"], cwd=elsewhere)
        page = os.path.join(docs_dir, "configuration.md")
        check(page in shown and os.path.exists(page), "%s --help names no %s:\n%s" % (binary, page, shown))
        test = subprocess.run([binary, "-c", conf, "-t"], cwd=elsewhere, capture_output=True, text=True,
                              timeout=WAIT)
        page = os.path.join(docs_dir, "websocket.md")
        check("see %s#non-utf-8-character-sets" % page in test.stderr and os.path.exists(page),
              "%s -t names no %s:\n%s" % (binary, page, test.stderr))
    no_cert = os.path.join(elsewhere, "no-cert.conf")
    with open(no_cert, "w") as f:
        f.write(NO_CERT_CONFIG)
    for binary, script in ((os.path.join(prefix, "bin/quorvane"), os.path.join(prefix, "share/quorvane/make-cert.sh")),
                           (os.path.join(BUILD, "quorvane"), os.path.join(os.path.abspath(SOURCE), "scripts/make-cert.sh"))):
        test = subprocess.run([binary, "-c", no_cert, "-t"], cwd=elsewhere, capture_output=True, text=True, timeout=WAIT)
        advice = "for a self-signed pair, %s %s/tls makes" % (script, elsewhere)
        check(advice in test.stderr and os.path.exists(script), "%s -t: no %r in\n%s" % (binary, advice, test.stderr))
    with open(os.path.join(prefix, "share/man/man8/quorvane.8.gz"), "rb") as f:
        manual = gzip.decompress(f.read()).decode()
    check(os.path.join(prefix, "etc/quorvane/quorvane.conf") in manual, "quorvane(8) names other paths")


# What the package must hold: a description and the pattern of a path in its file list.
PACKAGE_FILES = (
    ("the server", r"\./usr/bin/quorvane"),
    ("the websocket module", r"\./usr/lib/([^/]+/)?quorvane/modules/websocket\.so"),
    ("the webredir module", r"\./usr/lib/([^/]+/)?quorvane/modules/webredir\.so"),
    ("the web client page", r"\./usr/lib/([^/]+/)?quorvane/modules/web-client\.html"),
    ("the example configuration", r"\./etc/quorvane/quorvane\.conf"),
    ("the log rotation", r"\./etc/logrotate\.d/quorvane"),
    ("the systemd unit", r"\./usr/lib/systemd/system/quorvane\.service"),
    ("the WebSocket page", r"\./usr/share/doc/quorvane/websocket\.md"),
    ("the configuration reference", r"\./usr/share/doc/quorvane/configuration\.md"),
    ("the copyright file", r"\./usr/share/doc/quorvane/copyright"),
    ("the changelog", r"\./usr/share/doc/quorvane/changelog\.gz"),
    ("the server's man page", r"\./usr/share/man/man8/quorvane\.8\.gz"),
    ("the configuration's man page", r"\./usr/share/man/man5/quorvane\.conf\.5\.gz"),
    ("the certificate maker", r"\./usr/share/quorvane/make-cert\.sh"),
)
# Unit settings the service must have: a user of its own, reload by SIGHUP, the hardening.
UNIT_SETTINGS = (
    "User=quorvane",
    "ExecStart=/usr/bin/quorvane -c /etc/quorvane/quorvane.conf",
    "ExecReload=/bin/kill -HUP $MAINPID",
    "NoNewPrivileges=yes",
    "ProtectSystem=strict",
    "PrivateTmp=yes",
    "AmbientCapabilities=CAP_NET_BIND_SERVICE",
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
    "LimitNOFILE=65536",
)
# Installing the package on the machine is serialised between test runs that share it.
PACKAGE_LOCK = "/run/lock/quorvane-package-test.lock"
LOG_DIR = "/var/log/quorvane"
CONF_DIR = "/etc/quorvane"
# apt-get as an operator runs it, waiting while another apt-get or dpkg holds the lock.
APT = ["apt-get", "-y", "-qq", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300"]


def build_package(tmp):
    build = os.path.join(tmp, "build")
    run([CMAKE, "--preset", "package", "-B", build], cwd=SOURCE)
    run([CMAKE, "--build", build, "-j", "2"])
    run([CPACK, "-G", "DEB"], cwd=build)
    debs = glob.glob(os.path.join(build, "*.deb"))
    check(len(debs) == 1, debs)
    return debs[0]


def check_lintian(deb, root):
    """Lintian finds no error and no warning; an override the package ships must say why, in a comment above."""
    check(shutil.which("lintian"), "lintian is needed (scripts/setup.sh --test installs it)")
    done = subprocess.run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb],
                          capture_output=True, text=True, timeout=BUILD_WAIT)
    check(done.returncode == 0, "lintian: exit %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
    overrides = os.path.join(root, "usr/share/lintian/overrides/quorvane")
    if not os.path.exists(overrides):
        return
    with open(overrides) as f:
        lines = [line.strip() for line in f if line.strip()]
    for before, line in zip([""] + lines, lines):
        check(line.startswith("#") or before.startswith("#"), "a lintian override without a reason: " + line)


def package_state():
    done = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "quorvane"], capture_output=True,
                          text=True, timeout=WAIT)
    return done.stdout.strip() if done.returncode == 0 else "not-installed"


def account_exists(kind, name="quorvane"):
    return subprocess.run(["getent", kind, name], capture_output=True, timeout=WAIT).returncode == 0


def systemd_runs():
    return os.path.isdir("/run/systemd/system")


class PackagedServer(InstalledServer):
    """The installed package's server as the service runs it: as the user quorvane, with its configuration in
    /etc/quorvane (listeners moved to loopback and free ports) and its log in /var/log/quorvane."""

    def __init__(self):
        self.log = os.path.join(LOG_DIR, "quorvane.log")
        super().__init__("/", "/")

    def configure(self, ports=None):
        super().configure(ports)
        with open(self.conf, "a") as f:
            f.write('set { log-file "%s"; }\n' % self.log)

    def command(self):
        return ["/usr/bin/quorvane", "-c", self.conf]

    def start(self):
        user = pwd.getpwnam("quorvane")

        def as_service():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

        ips = {name: "127.0.0.1" for name, _ in EXAMPLE_PORTS}
        self.proc, _ = launch.start(self.command(), self.path("stderr.log"), ips, self.configure, WAIT * 3,
                                    ports=self.ports, preexec_fn=as_service, cwd="/")


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(pred, what):
    deadline = time.monotonic() + WAIT
    while not pred():
        check(time.monotonic() < deadline, what)
        time.sleep(0.05)


def run_installed():
    """The installed server answers a client, logs to its file and, after logrotate moved that file and the
    server got SIGHUP, logs to a new one."""
    if not os.path.isdir(LOG_DIR):
        # What the unit's LogsDirectory= makes when systemd starts the service.
        os.mkdir(LOG_DIR, 0o755)
        shutil.chown(LOG_DIR, "quorvane", "quorvane")
    server = PackagedServer()
    tested = run(["/usr/bin/quorvane", "-c", server.conf, "-t"])
    check("0 error(s), 0 warning(s)" in tested, tested)
    with server as s:
        client = Irc(s.ports["irc"])
        client.register("packaged")
        client.close()
        wait_for(lambda: os.path.exists(s.log) and "LISTEN_OPEN" in read_text(s.log), "no log file " + s.log)
        if not shutil.which("logrotate"):
            print("logrotate not found: the log rotation is not tried")
        else:
            state = s.path("logrotate.state")
            run(["logrotate", "--force", "--state", state, "/etc/logrotate.d/quorvane"])
            check(os.path.exists(s.log + ".1"), "logrotate did not move %s: %r" % (s.log, os.listdir(LOG_DIR)))
            if not systemd_runs():
                # What the postrotate script has systemd do.
                s.proc.send_signal(signal.SIGHUP)
            wait_for(lambda: os.path.exists(s.log) and "REHASH" in read_text(s.log),
                     "no new log file after the rotation: %r" % os.listdir(LOG_DIR))
        stop_cleanly(s)


def start_service():
    """With systemd, the service as an operator starts it: its removal must stop it."""
    run(["systemctl", "start", "quorvane.service"])
    active = subprocess.run(["systemctl", "is-active", "quorvane.service"], capture_output=True, text=True,
                            timeout=WAIT)
    check(active.stdout.strip() == "active", "the service did not start: " + active.stdout)


def left_paths(paths):
    """What of the package, its certificate, its log and its service's enabling is on the machine."""
    left = [p for p in paths if "quorvane" in p and os.path.lexists(p)]
    left += [p for p in (CONF_DIR, LOG_DIR, "/etc/systemd/system/multi-user.target.wants/quorvane.service")
             if os.path.lexists(p)]
    return left


def leftovers(paths):
    """What of the package, its certificate, its log and its user is still on the machine."""
    return left_paths(paths) + ["the %s quorvane" % kind for kind in ("passwd", "group") if account_exists(kind)]


def clean_up(paths):
    """Takes away what a run that failed left behind, all of which it made (the machine had none of it before), so
    that the next run finds the machine as this one did."""
    if package_state() != "not-installed":
        subprocess.run(["dpkg", "--purge", "quorvane"], capture_output=True, timeout=BUILD_WAIT)
    for path in sorted(left_paths(paths), key=len, reverse=True):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.unlink(path)
    for kind, remove in (("passwd", "userdel"), ("group", "groupdel")):
        if account_exists(kind):
            subprocess.run([remove, "quorvane"], capture_output=True, timeout=WAIT)


def install_run_remove_purge(deb, paths):
    check(package_state() == "not-installed", "quorvane is installed on this machine: the test would remove it")
    check(not account_exists("passwd"), "a user quorvane exists on this machine: the test would remove it")
    check(not account_exists("group"), "a group quorvane exists on this machine: the test would remove it")
    found = left_paths(paths)
    check(not found, "quorvane's files are on this machine: the test would remove them: %r" % found)
    try:
        run(APT + ["install", deb])
        check(account_exists("passwd") and account_exists("group"), "no user and group quorvane")
        key = os.path.join(CONF_DIR, "tls/server.key")
        st = os.stat(key)
        check(st.st_mode & 0o077 == 0 and st.st_uid == pwd.getpwnam("quorvane").pw_uid, "%s: mode %o, owner %d" %
              (key, st.st_mode & 0o777, st.st_uid))
        run_installed()
        if systemd_runs():
            start_service()
        run(APT + ["remove", "quorvane"])
        check(package_state() == "config-files", "removed: " + package_state())
        check(not os.path.exists("/usr/bin/quorvane"), "the server is left after removal")
        if systemd_runs():
            active = subprocess.run(["systemctl", "is-active", "quorvane.service"], capture_output=True,
                                    text=True, timeout=WAIT)
            check(active.stdout.strip() != "active", "the service still runs after removal")
        # A removal keeps what the operator may want back: the edited configuration, the certificate, the logs.
        kept = (os.path.join(CONF_DIR, "quorvane.conf"), key, os.path.join(LOG_DIR, "quorvane.log"))
        for path in kept:
            check(os.path.exists(path), "removal took %s" % path)
        check("log-file" in read_text(kept[0]), "removal replaced the edited configuration")
        check(account_exists("passwd"), "removal took the user quorvane")
        run(APT + ["purge", "quorvane"])
        check(package_state() == "not-installed", "purged: " + package_state())
        left = leftovers(paths)
        check(not left, "left after the purge: %r" % left)
    finally:
        clean_up(paths)


def test_package():
    with tempfile.TemporaryDirectory(prefix="quorvane-package-") as tmp:
        deb = build_package(tmp)
        arch = run(["dpkg", "--print-architecture"]).strip()
        check(re.fullmatch(r"quorvane_\d+\.\d+\.\d+_%s\.deb" % arch, os.path.basename(deb)), deb)
        listing = run(["dpkg-deb", "-c", deb])
        paths = [line.split()[-1] for line in listing.splitlines()]
        for what, pattern in PACKAGE_FILES:
            check(any(re.fullmatch(pattern, p) for p in paths), "no %s in\n%s" % (what, listing))
        outside = [p for p in paths if not re.match(r"\./(usr|etc)(/|$)|\./$", p)]
        check(not outside, "outside /usr and /etc: %r" % outside)
        control = run(["dpkg-deb", "-I", deb])
        for dep in ("libssl3", "libc-ares2", "adduser"):
            check(re.search(r"^ Depends:.*\b%s\b" % dep, control, re.M), control)
        conffiles = run(["dpkg-deb", "-I", deb, "conffiles"])
        check(sorted(conffiles.split()) == ["/etc/logrotate.d/quorvane", "/etc/quorvane/quorvane.conf"], conffiles)
        print("package %s: %d bytes" % (os.path.basename(deb), os.path.getsize(deb)))

        root = os.path.join(tmp, "root")
        run(["dpkg-deb", "-x", deb, root])
        check_lintian(deb, root)
        print("server binary: %d bytes" % os.path.getsize(os.path.join(root, "usr/bin/quorvane")))
        # Unpacked anywhere, the server finds the modules beside it.
        version = run([os.path.join(root, "usr/bin/quorvane"), "--version"], cwd=tmp)
        check(re.search(r"^  websocket \d", version, re.M), version)
        unit_path = os.path.join(root, "usr/lib/systemd/system/quorvane.service")
        with open(unit_path) as f:
            unit = f.read()
        for setting in UNIT_SETTINGS:
            check(re.search(r"^%s$" % re.escape(setting), unit, re.M), "no %s in\n%s" % (setting, unit))
        verify_unit(tmp, root, unit)
        if os.geteuid() != 0:
            print("not root: the package is not installed, run, removed and purged")
            return
        installed = [p[1:] for p in paths]
        with open(PACKAGE_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            install_run_remove_purge(deb, installed)


def verify_unit(tmp, root, unit):
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze not found: the unit is not verified")
        return
    # verify wants the unit's programs to exist: the unpacked server stands in for /usr/bin/quorvane.
    checked = os.path.join(tmp, "quorvane.service")
    with open(checked, "w") as f:
        f.write(unit.replace("/usr/bin/quorvane", os.path.join(root, "usr/bin/quorvane")))
    # It also opens the unit's man pages, which are found in the unpacked package.
    env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
    verify = subprocess.run(["systemd-analyze", "verify", checked], capture_output=True, text=True, timeout=WAIT * 6,
                            env=env)
    check(verify.returncode == 0 and "quorvane.service" not in verify.stderr,
          "systemd-analyze verify: exit %d\n%s%s" % (verify.returncode, verify.stdout, verify.stderr))


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
