"""The installed server: `cmake --install` into a temporary prefix and started from elsewhere, and the Debian
package with its contents and its systemd unit."""
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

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


# What the package must hold: a description and the pattern of a path in its file list.
PACKAGE_FILES = (
    ("the server", r"\./usr/bin/quorvane"),
    ("the websocket module", r"\./usr/lib/([^/]+/)?quorvane/modules/websocket\.so"),
    ("the webredir module", r"\./usr/lib/([^/]+/)?quorvane/modules/webredir\.so"),
    ("the web client page", r"\./usr/lib/([^/]+/)?quorvane/modules/web-client\.html"),
    ("the example configuration", r"\./etc/quorvane/quorvane\.conf"),
    ("the systemd unit", r"\./usr/lib/systemd/system/quorvane\.service"),
    ("the WebSocket page", r"\./usr/share/doc/quorvane/websocket\.md"),
    ("the configuration reference", r"\./usr/share/doc/quorvane/configuration\.md"),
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


def test_package():
    with tempfile.TemporaryDirectory(prefix="quorvane-package-") as tmp:
        build = os.path.join(tmp, "build")
        run([CMAKE, "--preset", "package", "-B", build], cwd=SOURCE)
        run([CMAKE, "--build", build, "-j", "2"])
        run([CPACK, "-G", "DEB"], cwd=build)
        debs = glob.glob(os.path.join(build, "*.deb"))
        check(len(debs) == 1, debs)
        listing = run(["dpkg-deb", "-c", debs[0]])
        paths = [line.split()[-1] for line in listing.splitlines()]
        for what, pattern in PACKAGE_FILES:
            check(any(re.fullmatch(pattern, p) for p in paths), "no %s in\n%s" % (what, listing))
        outside = [p for p in paths if not re.match(r"\./(usr|etc)(/|$)|\./$", p)]
        check(not outside, "outside /usr and /etc: %r" % outside)
        control = run(["dpkg-deb", "-I", debs[0]])
        for dep in ("libssl3", "libc-ares2", "adduser"):
            check(re.search(r"^ Depends:.*\b%s\b" % dep, control, re.M), control)
        conffiles = run(["dpkg-deb", "-I", debs[0], "conffiles"])
        check(conffiles.split() == ["/etc/quorvane/quorvane.conf"], conffiles)

        root = os.path.join(tmp, "root")
        run(["dpkg-deb", "-x", debs[0], root])
        # Unpacked anywhere, the server finds the modules beside it.
        version = run([os.path.join(root, "usr/bin/quorvane"), "--version"], cwd=tmp)
        check(re.search(r"^  websocket \d", version, re.M), version)
        unit_path = os.path.join(root, "usr/lib/systemd/system/quorvane.service")
        with open(unit_path) as f:
            unit = f.read()
        for setting in UNIT_SETTINGS:
            check(re.search(r"^%s$" % re.escape(setting), unit, re.M), "no %s in\n%s" % (setting, unit))
        if not shutil.which("systemd-analyze"):
            print("systemd-analyze not found: the unit is not verified")
            return
        # verify wants the unit's programs to exist: the unpacked server stands in for /usr/bin/quorvane.
        checked = os.path.join(tmp, "quorvane.service")
        with open(checked, "w") as f:
            f.write(unit.replace("/usr/bin/quorvane", os.path.join(root, "usr/bin/quorvane")))
        verify = subprocess.run(["systemd-analyze", "verify", checked], capture_output=True, text=True, timeout=WAIT * 6)
        check(verify.returncode == 0 and "quorvane.service" not in verify.stderr,
              "systemd-analyze verify: exit %d\n%s%s" % (verify.returncode, verify.stdout, verify.stderr))


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
